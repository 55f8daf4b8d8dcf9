# SPDX-License-Identifier: MIT
"""The plugins' controls in the package: pitch, mix, gain, the pitch in hertz
and the stereo channel against the LV2 plugin run by lilv (lv2apply), and
the warnings for clipping and a silent channel."""

import os
import re
import shutil
import subprocess
import warnings
from pathlib import Path

import numpy as np
import pytest

import quorbel

from conftest import noise, read_wav, speech_samples, write_wav

# One table of control sets, as keywords of the package and as lv2apply's
# control symbols.
CONTROL_SETS = {
    "defaults": {},
    "pitch+12": {"pitch": 12},
    "pitch-7": {"pitch": -7},
    "mix0": {"mix": 0},
    "mix0.5": {"mix": 0.5},
    "gain-6": {"gain": -6},
    "gain+6": {"gain": 6},
}


# The speech's loudest moments clip at the higher rates; the tests of
# clipping catch the warning themselves.
pytestmark = pytest.mark.filterwarnings("ignore::quorbel.ClippingWarning")


def speech_at(rate: int) -> np.ndarray:
    """The speech sample (22050 Hz) taken to `rate` by linear interpolation."""
    speech = speech_samples().astype(np.float64)
    if rate == 22050:
        return speech.astype(np.int16)
    t = np.arange(int(len(speech) * rate / 22050)) * (22050 / rate)
    return np.round(np.interp(t, np.arange(len(speech)), speech)).astype(np.int16)


def stereo_of(first: np.ndarray, second: np.ndarray) -> np.ndarray:
    return np.stack([first, second], axis=1)


@pytest.fixture(scope="session")
def lv2(tmp_path_factory):
    """lv2apply over this build's LV2 bundle: (mono float32 samples, rate,
    controls) to the plugin's float32 output."""
    sf = pytest.importorskip("soundfile")
    bundles = Path(os.environ.get("QUORBEL_LIBRARY", "/nonexistent")).resolve().parent / "plugins" / "lv2"
    if not (bundles / "quorbel.lv2").is_dir() or shutil.which("lv2apply") is None:
        pytest.skip("the LV2 plugin or lv2apply (lilv-utils) is missing")
    folder = tmp_path_factory.mktemp("lv2")

    def run(samples: np.ndarray, rate: int, controls: dict) -> np.ndarray:
        inp, out = folder / "in.wav", folder / "out.wav"
        sf.write(inp, samples, rate, subtype="FLOAT")
        command = ["lv2apply", "-i", str(inp), "-o", str(out)]
        for symbol, value in controls.items():
            command += ["-c", symbol, str(value)]
        subprocess.run(command + ["urn:quorbel:robot-voice"], check=True, env={**os.environ, "LV2_PATH": str(bundles)})
        got, _ = sf.read(out, dtype="float32")
        return got

    return run


def at_16_bits(floats: np.ndarray) -> np.ndarray:
    return np.clip(floats.astype(np.float64) * 32768.0, -32768, 32767)


INPUTS = {
    "mono": (lambda: speech_at(22050), 22050),
    "stereo": (lambda: stereo_of(speech_at(22050), noise(len(speech_at(22050)), seed=9, level=3000)), 22050),
    "mono-48k": (lambda: speech_at(48000), 48000),
}


@pytest.mark.parametrize("name", sorted(INPUTS))
def test_every_control_set_equals_the_lv2_plugin(name, lv2, tmp_path):
    """int16 arrays and files within one 16-bit step of the plugin, floats
    exactly the plugin's, for each control set."""
    make, rate = INPUTS[name]
    samples = make()
    first = samples if samples.ndim == 1 else samples[:, 0]
    inp = write_wav(tmp_path / "in.wav", samples, rate)
    for label, controls in CONTROL_SETS.items():
        want = lv2((first / 32768.0).astype(np.float32), rate, controls)
        got16 = quorbel.process(samples, **controls)
        quorbel.process_file(inp, tmp_path / "out.wav", **controls)
        from_file = read_wav(tmp_path / "out.wav")
        np.testing.assert_array_equal(from_file, got16, err_msg=label)
        for channel in range(1 if samples.ndim == 1 else 2):
            column = got16 if samples.ndim == 1 else got16[:, channel]
            worst = np.max(np.abs(column.astype(np.float64) - at_16_bits(want)))
            assert worst <= 1.0, f"{name} {label} channel {channel}: {worst} steps from the plugin"
        got_float = quorbel.process((samples / 32768.0).astype(np.float32), **controls)
        np.testing.assert_array_equal(got_float if samples.ndim == 1 else got_float[:, 0], want, err_msg=label)


def test_the_defaults_give_the_library_bytes_on_every_path(library, tmp_path):
    samples = stereo_of(speech_at(22050), noise(len(speech_at(22050)), seed=3))
    want = library.samples(samples, tmp_path)  # from a file at 16000 Hz
    inp = write_wav(tmp_path / "in.wav", samples, 16000)
    explicit = {"pitch": 0, "mix": 1, "gain": 0, "channel": "first"}
    np.testing.assert_array_equal(quorbel.process(samples, **explicit), want)
    quorbel.process_file(inp, tmp_path / "out.wav", **explicit)
    assert (tmp_path / "out.wav").read_bytes() == (tmp_path / "lib-out.wav").read_bytes()


@pytest.mark.parametrize("rate", [16000, 48000])
def test_pitch_hz_sets_the_period_at_the_rate(rate, tmp_path):
    samples = speech_at(rate)
    period = round(rate / 150)
    want = quorbel.process(samples, pulse_period=period)
    np.testing.assert_array_equal(quorbel.process(samples, pitch_hz=150, sample_rate=rate), want)
    inp = write_wav(tmp_path / "in.wav", samples, rate)
    quorbel.process_file(inp, tmp_path / "out.wav", pitch_hz=150)
    np.testing.assert_array_equal(read_wav(tmp_path / "out.wav"), want)
    stream = quorbel.Stream(pitch_hz=150, sample_rate=rate)
    assert stream.pulse_period == period
    np.testing.assert_array_equal(np.concatenate([stream.process(samples[:1000]), stream.process(samples[1000:])]),
                                  want)


def test_channel_second_and_mix_are_the_voice_of_that_channel():
    first, second = speech_at(22050), noise(len(speech_at(22050)), seed=5, level=4000)
    stereo = stereo_of(first, second)
    mean = ((first.astype(np.int32) + second.astype(np.int32)) / 2).astype(np.int16)  # toward zero
    for channel, mono in (("first", first), ("second", second), ("mix", mean)):
        want = quorbel.process(mono)
        got = quorbel.process(stereo, channel=channel)
        np.testing.assert_array_equal(got, stereo_of(want, want), err_msg=channel)
    floats = (stereo / 32768.0).astype(np.float32)
    got = quorbel.process(floats, channel="mix")
    np.testing.assert_array_equal(got[:, 1], quorbel.process(floats[:, 0] * 0.5 + floats[:, 1] * 0.5))


@pytest.mark.parametrize("kwargs, error, text", [
    ({"pitch": 36.5}, ValueError, "pitch must be -36..36 semitones, not 36.5"),
    ({"pitch": float("nan")}, ValueError, "pitch must be -36..36 semitones"),
    ({"mix": -0.1}, ValueError, "mix must be 0..1, not -0.1"),
    ({"gain": 25}, ValueError, "gain must be -24..24 dB, not 25"),
    ({"pitch_hz": 5000, "sample_rate": 22050}, ValueError, "pitch_hz must be 21.533203125..1378.125 Hz at 22050 Hz"),
    ({"pitch_hz": 20, "sample_rate": 48000}, ValueError, "pitch_hz must be 46.875..3000 Hz at 48000 Hz"),
    # The ends taken are the ends printed: 46.875 is taken, 3000.5 is not.
    ({"pitch_hz": 3000.5, "sample_rate": 48000}, ValueError, "pitch_hz must be 46.875..3000 Hz at 48000 Hz (rate"),
    ({"pitch_hz": 0.07, "sample_rate": 1}, ValueError, "pitch_hz must be 0.0009765625..0.0625 Hz at 1 Hz"),
    ({"pitch_hz": 100}, TypeError, "pitch_hz needs sample_rate"),
    ({"pitch_hz": -1, "sample_rate": 8000}, ValueError, "pitch_hz must be positive"),
    ({"pitch": 2, "pulse_period": 100}, ValueError, "give one of pulse_period, pitch and pitch_hz"),
    ({"channel": "left"}, ValueError, "channel must be 'first', 'second' or 'mix', not 'left'"),
    ({"gain": "6"}, TypeError, "gain must be a number, not str"),
])
def test_controls_out_of_range_are_refused_with_the_range(kwargs, error, text):
    with pytest.raises(error, match=re.escape(text)):
        quorbel.process(np.zeros(100, np.int16), **kwargs)
    with pytest.raises(error):
        quorbel.Stream(**kwargs)


def test_pitch_hz_out_of_range_for_a_file_names_the_file_and_its_rate(tmp_path):
    inp = write_wav(tmp_path / "phone.wav", speech_at(8000)[:4000], 8000)
    with pytest.raises(ValueError, match=r"phone.wav': pitch_hz must be 7.8125..500 Hz at 8000 Hz"):
        quorbel.process_file(inp, tmp_path / "out.wav", pitch_hz=600)
    assert not (tmp_path / "out.wav").exists()


def test_clipping_is_said_with_the_gain_that_avoids_it(tmp_path):
    loud = speech_at(48000)
    inp = write_wav(tmp_path / "loud.wav", loud, 48000)
    with pytest.warns(quorbel.ClippingWarning) as caught:
        quorbel.process_file(inp, tmp_path / "out.wav")
    assert len(caught) == 1
    message = str(caught[0].message)
    # The tool's words: the file quoted, its options.
    assert message.startswith(f"'{inp}': ") and "were held at full scale; --gain " in message
    assert message.endswith(" or --level auto would have kept them below it")
    gain = float(message.split("--gain ")[1].split()[0])
    assert -24 <= gain < 0
    held = int(message.split("': ")[1].split()[0])
    out = read_wav(tmp_path / "out.wav")
    assert held == np.count_nonzero((out == 32767) | (out == -32768)) > 0
    # The gain it names keeps the whole output below full scale.
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        quiet = quorbel.process(loud, gain=gain)
    assert np.max(np.abs(quiet.astype(np.int32))) < 32767
    # Floats warn alike; a stream once, at the first block that clips.
    with pytest.warns(quorbel.ClippingWarning):
        quorbel.process((loud / 32768.0).astype(np.float32))
    stream = quorbel.Stream()
    with pytest.warns(quorbel.ClippingWarning) as caught:
        for start in range(0, len(loud), 48000):
            stream.process(loud[start:start + 48000])
    assert len(caught) == 1


def test_a_stereo_files_clipping_says_its_frames_as_the_tool_does(tmp_path, tool):
    """The reports count frames: a stereo file's clipping line says the
    frames its samples make, in the tool's words."""
    speech = speech_at(22050)
    inp = write_wav(tmp_path / "both.wav", stereo_of(speech, speech // 2), 22050)
    with pytest.warns(quorbel.ClippingWarning) as caught:
        quorbel.process_file(inp, tmp_path / "py.wav")
    message = str(caught[0].message)
    assert " samples (" in message and f"), in {len(speech)} frames of 2 channels, were held" in message
    said = subprocess.run([tool, "-q", str(inp), str(tmp_path / "tool.wav")], capture_output=True, text=True)
    assert said.stderr == f"quorbel: warning: {message}\n"


@pytest.mark.parametrize("channels", [1, 3])
def test_a_channel_for_an_input_without_two_is_said(channels, tmp_path):
    voice = speech_at(22050)[:6000] // 2
    samples = voice if channels == 1 else np.stack([voice] * channels, 1)
    with pytest.warns(quorbel.ChannelWarning, match="^the input is not two channels: --channel takes the voice from one channel"):
        got = quorbel.process(samples, channel="second")
    np.testing.assert_array_equal(got, quorbel.process(samples))
    inp = write_wav(tmp_path / "in.wav", samples, 22050)
    with pytest.warns(quorbel.ChannelWarning, match="in.wav' is not two channels: --channel "):
        quorbel.process_file(inp, tmp_path / "out.wav", channel="mix")


def test_a_silent_first_channel_is_said_and_quiet_files_say_nothing(tmp_path):
    voice = speech_at(22050) // 2  # loud enough to hear, too quiet to clip
    interview = stereo_of(np.zeros_like(voice), voice)
    with pytest.warns(quorbel.SilentChannelWarning, match="the first channel is silent and the second is not; "
                                                          "--channel second"):
        quorbel.process(interview)
    inp = write_wav(tmp_path / "interview.wav", interview, 22050)
    with pytest.warns(quorbel.SilentChannelWarning, match="interview.wav': "):
        quorbel.process_file(inp, tmp_path / "out.wav")
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        quorbel.process(interview, channel="second")
        quorbel.process(interview, channel="mix")
        quiet = write_wav(tmp_path / "quiet.wav", (speech_at(16000) // 8).astype(np.int16), 16000)
        quorbel.process_file(quiet, tmp_path / "quiet-out.wav")
        quorbel.process(stereo_of(np.zeros(5000, np.int16), np.zeros(5000, np.int16)))


def test_batches_take_the_controls_and_keep_the_warnings(tmp_path, capsys):
    from quorbel import dask as qdask
    from quorbel import shard

    loud = write_wav(tmp_path / "loud.wav", speech_at(48000), 48000)
    quiet = write_wav(tmp_path / "quiet.wav", speech_at(16000) // 8, 16000)
    quorbel.process_file(quiet, tmp_path / "alone.wav", pitch=5, gain=-3)
    results = qdask.process_batch([(str(loud), str(tmp_path / "a.wav")), (str(quiet), str(tmp_path / "b.wav"))],
                                  controls={"pitch": 5, "gain": -3})
    assert [r.status for r in results] == ["written", "written"]
    assert (tmp_path / "b.wav").read_bytes() == (tmp_path / "alone.wav").read_bytes()
    assert results[0].warning is not None and "\n" not in results[0].warning
    assert "were held at full scale; --gain " in results[0].warning
    assert results[1].warning is None
    with pytest.raises(ValueError, match=re.escape("gain must be -24..24 dB, not -30")):
        qdask.check_controls({"gain": -30})
    with pytest.raises(TypeError, match="unexpected keyword 'pich'"):
        qdask.check_controls({"pich": 3})

    listing = tmp_path / "list.txt"
    listing.write_text(f"{loud}\n{quiet}\n")
    assert shard.main([str(listing), str(tmp_path / "out"), "--shard", "0", "--shards", "1", "--gain", "-30"]) == 2
    assert "gain must be -24..24 dB" in capsys.readouterr().err
    assert shard.main([str(listing), str(tmp_path / "out"), "--shard", "0", "--shards", "1", "--pitch", "5",
                       "--gain", "-3"]) == 0
    assert (tmp_path / "out" / "quiet.wav").read_bytes() == (tmp_path / "alone.wav").read_bytes()
    assert "were held at full scale; --gain " in capsys.readouterr().err


@pytest.mark.parametrize("rate", [8000, 44100, 48000])
def test_level_auto_is_the_plugins_and_the_tools(rate, tmp_path, lv2, tool):
    """level="auto": the LV2 plugin's at level 1 within one step (its output
    31 frames late), the tool's --level auto byte for byte in files and
    arrays, a Stream's blocks and flush the same samples; nothing held at
    full scale, so no warning."""
    speech = speech_at(rate)
    lookahead = 31
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        out = quorbel.process(speech, level="auto", gain=-3)
        floats = quorbel.process((speech / 32768.0).astype(np.float32), level="auto", gain=-3)
    assert out.shape == speech.shape and np.max(np.abs(out.astype(np.int32))) < 32767
    plugin = lv2((speech / 32768.0).astype(np.float32), rate, {"level": 1, "gain": -3})
    end = len(speech) - 2 * lookahead
    assert np.max(np.abs(out[:end] - at_16_bits(plugin[lookahead:lookahead + end]))) <= 1.0
    assert np.max(np.abs(floats.astype(np.float64) * 32768.0 - out)) <= 1.0

    inp = write_wav(tmp_path / "in.wav", speech, rate)
    subprocess.run([tool, "-q", "--level", "auto", "--gain", "-3", str(inp), str(tmp_path / "tool.wav")], check=True)
    quorbel.process_file(inp, tmp_path / "py.wav", level="auto", gain=-3)
    assert (tmp_path / "py.wav").read_bytes() == (tmp_path / "tool.wav").read_bytes()
    assert np.array_equal(read_wav(tmp_path / "tool.wav"), out)
    # Several arrays, and a batch of files, several at a time: the same.
    assert all(np.array_equal(o, out) for o in quorbel.process_many([speech, speech], level="auto", gain=-3))
    from quorbel import dask as qdask
    copy = write_wav(tmp_path / "copy.wav", speech, rate)
    results = qdask.process_batch([(str(inp), str(tmp_path / "b1.wav")), (str(copy), str(tmp_path / "b2.wav"))],
                                  controls={"level": "auto", "gain": -3})
    assert [r.status for r in results] == ["written", "written"] and results[0].warning is None
    for name in ("b1.wav", "b2.wav"):
        assert (tmp_path / name).read_bytes() == (tmp_path / "tool.wav").read_bytes()
    # The journal tells the levels apart.
    assert qdask.output_done(inp, tmp_path / "b1.wav", level="auto", gain=-3)
    assert not qdask.output_done(inp, tmp_path / "b1.wav", gain=-3)

    stream = quorbel.Stream(level="auto", gain=-3)
    assert stream.latency == lookahead
    blocks = [stream.process(speech[i:i + 1000]) for i in range(0, len(speech), 1000)]
    tail = stream.flush()
    assert len(tail) == lookahead
    assert np.array_equal(np.concatenate(blocks + [tail])[lookahead:], out)
    assert quorbel.Stream().latency == 0 and len(quorbel.Stream().flush()) == 0


def test_no_gain_in_range_names_the_level(tmp_path):
    loud = np.clip(speech_at(96000).astype(np.float64) * 1.5, -32768, 32767).astype(np.int16)
    with pytest.warns(quorbel.ClippingWarning,
                      match=r"were held at full scale; even --gain -24 would not have kept them below it; "
                            r"--level auto would$"):
        quorbel.process(loud, pitch=36)
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        quorbel.process(loud, pitch=36, level="auto")
    with pytest.raises(ValueError, match="level must be 'exact' or 'auto', not 'loud'"):
        quorbel.process(loud, level="loud")

