# SPDX-License-Identifier: MIT
"""process_many: a list of arrays, several at a time, each as process gives it."""

import warnings

import numpy as np
import pytest

import quorbel

from conftest import noise, speech_samples


def loud(frames, channels=1, seed=1):
    return noise(frames, channels, seed=seed, level=30000.0)


def silent_first(frames, seed=1):
    out = noise(frames, 2, seed=seed)
    out[:, 0] = 0
    return out


# Lengths on the edges of the engine's blocks and refreshes, every channel
# layout, loud arrays (held at full scale), a silent chosen channel, and a
# float array among the int16 ones.
def arrays():
    speech = speech_samples()
    return [
        noise(5000), np.zeros(0, np.int16), np.array([12345], np.int16), noise(513, seed=2), noise(512, seed=3),
        noise(1024, seed=4), loud(3001, seed=5), speech, np.stack([speech, speech[::-1]], axis=1),
        noise(3000, 2, seed=6), np.zeros((0, 2), np.int16), noise(1700, 3, seed=7), noise(999, 6, seed=8),
        silent_first(2500, seed=9), loud(7777, 2, seed=10), noise(2000, seed=11).astype(np.float32) / 32768.0,
        noise(40000, seed=12), noise(1025, seed=13).reshape(-1, 1),
    ]


def said(call):
    """What call() returns and the warnings it gave, in order."""
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always")
        result = call()
    return result, [(type(w.message), str(w.message)) for w in caught]


@pytest.mark.parametrize("controls", [
    {}, {"pulse_period": 77}, {"pitch": 12.0}, {"pitch_hz": 200.0, "sample_rate": 22050},
    {"channel": "second"}, {"channel": "mix"}, {"mix": 0.5}, {"gain": 9.0},
], ids=lambda c: ",".join(f"{k}={v}" for k, v in c.items()) or "defaults")
def test_each_result_and_warning_is_that_of_process(controls):
    inputs = arrays()
    got, got_said = said(lambda: quorbel.process_many(inputs, **controls))
    want, want_said = [], []
    for array in inputs:
        out, each = said(lambda: quorbel.process(array, **controls))
        want.append(out)
        want_said.extend(each)
    assert len(got) == len(want)
    for i, (g, w) in enumerate(zip(got, want)):
        assert g.dtype == w.dtype and g.shape == w.shape, i
        np.testing.assert_array_equal(g, w, err_msg=f"array {i}")
    assert got_said == want_said
    if not controls:
        assert any(kind is quorbel.ClippingWarning for kind, _ in got_said)
        assert any(kind is quorbel.SilentChannelWarning for kind, _ in got_said)


def test_more_arrays_than_lanes_in_place_of_one_call_each():
    inputs = [noise(int(n), seed=int(n)) for n in np.random.default_rng(3).integers(0, 9000, 37)]
    for got, array in zip(quorbel.process_many(inputs), inputs):
        np.testing.assert_array_equal(got, quorbel.process(array))
    assert quorbel.process_many([]) == []


def test_refusals_come_before_anything_runs():
    with pytest.raises(TypeError, match="list of arrays"):
        quorbel.process_many(noise(100))
    with pytest.raises(TypeError, match="int16, float32 or float64"):
        quorbel.process_many([noise(100), np.zeros(10, np.int32)])
    with pytest.raises(ValueError, match="pulse_period"):
        quorbel.process_many([noise(100)], pulse_period=5)
    with pytest.raises(ValueError, match="more channels than frames"):
        quorbel.process_many([noise(100), np.zeros((2, 5), np.int16)])
