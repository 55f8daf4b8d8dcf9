# SPDX-License-Identifier: MIT
"""The package as installed: the calls against the library's own output."""

import errno
import os
import pickle
import re
import subprocess
import sys
import threading
import time
import tracemalloc
import zipfile
from pathlib import Path

import numpy as np
import pytest

import quorbel
from quorbel import _errors

from conftest import SPEECH, noise, read_wav, speech_samples, wav_bytes, write_wav


def test_imported_from_the_installation_not_the_source_tree():
    assert Path(quorbel.__file__).resolve().is_relative_to(Path(sys.prefix).resolve())
    assert quorbel.__version__.count(".") >= 2


def test_dir_shows_the_package_own_names_only():
    names = dir(quorbel)
    assert set(quorbel.__all__) <= set(names)
    for imported in ("np", "os", "threading", "warnings", "Any", "Optional", "Union"):
        assert imported not in names


def test_wheel_holds_the_module_stubs_and_marker_only():
    wheel = os.environ.get("QUORBEL_WHEEL")
    if not wheel:
        pytest.skip("no wheel given")
    names = zipfile.ZipFile(wheel).namelist()
    package = sorted(n for n in names if n.startswith("quorbel/"))
    assert "quorbel/py.typed" in package and "quorbel/_core.pyi" in package
    assert any(n.startswith("quorbel/_core.") and n.endswith(".so") for n in package)
    assert not any(n.endswith((".cpp", ".h", ".txt", ".map")) for n in package), package


FILE_CALLS = {"process_file": quorbel.process_file, "library_call": quorbel.library_call}


# --- int16: the library's samples ----------------------------------------------

INT16_CASES = {
    "mono": noise(5000),
    "mono-empty": np.zeros(0, np.int16),
    "mono-one-frame": np.array([12345], np.int16),
    "mono-one-refresh": noise(513, seed=2),
    "mono-extremes": np.tile(np.array([-32768, 32767, 0, -1], np.int16), 900),
    "one-channel-2d": noise(2100, seed=3).reshape(-1, 1),
    "stereo": noise(3000, 2, seed=4),
    "stereo-empty": np.zeros((0, 2), np.int16),
    "three-channels": noise(1700, 3, seed=5),
    "six-channels": noise(999, 6, seed=6),
}


@pytest.mark.parametrize("name", sorted(INT16_CASES))
def test_int16_equals_the_library_sample_for_sample(name, library, tmp_path):
    samples = INT16_CASES[name]
    got = quorbel.process(samples)
    want = library.samples(samples, tmp_path)
    assert got.dtype == np.int16 and got.shape == samples.shape
    np.testing.assert_array_equal(got, want.reshape(samples.shape))


def test_int16_speech_equals_the_library_and_stereo_takes_the_first_channel(library, tmp_path):
    speech = speech_samples()
    np.testing.assert_array_equal(quorbel.process(speech), library.samples(speech, tmp_path))
    stereo = np.stack([speech, speech[::-1]], axis=1)
    out = quorbel.process(stereo)
    np.testing.assert_array_equal(out, library.samples(stereo, tmp_path))
    np.testing.assert_array_equal(out[:, 0], quorbel.process(speech))
    np.testing.assert_array_equal(out[:, 1], out[:, 0])


def test_int16_layouts_are_read_alike(library, tmp_path):
    samples = noise(4000, 2, seed=7)
    want = quorbel.process(samples)
    fortran = np.asfortranarray(samples)
    big_endian = samples.astype(">i2")
    read_only = samples.copy()
    read_only.flags.writeable = False
    for variant in (fortran, big_endian, read_only, samples.tolist() and np.array(samples.tolist(), np.int16)):
        np.testing.assert_array_equal(quorbel.process(variant), want)
    mono = noise(9000, seed=8)
    np.testing.assert_array_equal(quorbel.process(mono[::3]), library.samples(mono[::3].copy(), tmp_path))
    np.testing.assert_array_equal(quorbel.process(memoryview(mono)), quorbel.process(mono))


def test_contiguous_input_is_read_in_place_and_other_layouts_copied_once():
    frames = 2_000_000
    samples = noise(frames, seed=9)
    strided = noise(2 * frames, seed=9)[::2]
    quorbel.process(samples[:10])  # imports and first-call allocations outside the trace
    for array, copies in ((samples, 0), (strided, 1)):
        tracemalloc.start()
        out = quorbel.process(array)
        peak = tracemalloc.get_traced_memory()[1]
        tracemalloc.stop()
        del out
        nbytes = 2 * frames
        # the output itself, plus one copy of the input where it is needed
        assert (1 + copies) * nbytes <= peak < (1.25 + copies) * nbytes, (copies, peak)


# --- float: the plugins' semantics ----------------------------------------------

@pytest.mark.parametrize("channels", [1, 2, 3])
@pytest.mark.parametrize("dtype", [np.float32, np.float64])
def test_float_is_within_one_step_of_int16(channels, dtype):
    samples = speech_samples()[:20000] if channels == 1 else noise(7000, channels, seed=channels)
    want = quorbel.process(samples).astype(np.float64)
    got = quorbel.process(samples.astype(dtype) / dtype(32768))
    assert got.dtype == np.float32 and got.shape == samples.shape
    assert np.max(np.abs(got.astype(np.float64) * 32768 - want)) <= 1.0
    assert np.any(got != 0)


def test_float_non_finite_samples_are_silence():
    samples = (noise(3000, seed=10) / 32768.0).astype(np.float32)
    poisoned = samples.copy()
    zeroed = samples.copy()
    where = [5, 700, 701, 2000]
    poisoned[where] = [np.nan, np.inf, -np.inf, np.nan]
    zeroed[where] = 0.0
    out = quorbel.process(poisoned)
    assert np.all(np.isfinite(out))
    np.testing.assert_array_equal(out, quorbel.process(zeroed))


def test_float_equals_the_ladspa_plugin(library):
    """The float path is the plugins' own code: one LADSPA instance over the
    same samples gives the same floats (where the plugin is built)."""
    import ctypes

    module = Path(os.environ["QUORBEL_LIBRARY"]).resolve().parent / "plugins" / "ladspa" / "quorbel.so"
    if not module.exists():
        pytest.skip("LADSPA plugin not built")
    lib = ctypes.CDLL(str(module))

    class Descriptor(ctypes.Structure):
        _fields_ = [("UniqueID", ctypes.c_ulong), ("Label", ctypes.c_char_p), ("Properties", ctypes.c_int),
                    ("Name", ctypes.c_char_p), ("Maker", ctypes.c_char_p), ("Copyright", ctypes.c_char_p),
                    ("PortCount", ctypes.c_ulong), ("PortDescriptors", ctypes.c_void_p),
                    ("PortNames", ctypes.c_void_p), ("PortRangeHints", ctypes.c_void_p),
                    ("ImplementationData", ctypes.c_void_p),
                    ("instantiate", ctypes.CFUNCTYPE(ctypes.c_void_p, ctypes.c_void_p, ctypes.c_ulong)),
                    ("connect_port", ctypes.CFUNCTYPE(None, ctypes.c_void_p, ctypes.c_ulong, ctypes.c_void_p)),
                    ("activate", ctypes.CFUNCTYPE(None, ctypes.c_void_p)),
                    ("run", ctypes.CFUNCTYPE(None, ctypes.c_void_p, ctypes.c_ulong))]

    lib.ladspa_descriptor.restype = ctypes.POINTER(Descriptor)
    d = lib.ladspa_descriptor(0).contents
    period = 100
    pitch = ctypes.c_float(-12.0 * np.log2(period / 128.0))  # the plugins' control: semitones
    samples = (speech_samples()[:12000] / 32768.0).astype(np.float32)
    out = np.zeros_like(samples)
    handle = d.instantiate(ctypes.addressof(d), 16000)
    d.connect_port(handle, 0, samples.ctypes.data)
    d.connect_port(handle, 1, out.ctypes.data)
    d.connect_port(handle, 2, ctypes.addressof(pitch))
    if d.activate:
        d.activate(handle)
    for start in range(0, len(samples), 1000):
        d.connect_port(handle, 0, samples[start:].ctypes.data)
        d.connect_port(handle, 1, out[start:].ctypes.data)
        d.run(handle, min(1000, len(samples) - start))
    np.testing.assert_array_equal(quorbel.process(samples, pulse_period=period), out)


# --- what is refused --------------------------------------------------------------

@pytest.mark.parametrize("bad", [np.zeros(8, np.int32), np.zeros(8, np.uint16), np.zeros(8, np.float16),
                                 np.zeros(8, np.complex64), np.zeros(8, np.uint8), [1, 2, 3],
                                 np.array(["a"])])
def test_other_dtypes_raise_type_error_naming_the_accepted(bad):
    with pytest.raises(TypeError, match="int16, float32 or float64"):
        quorbel.process(bad)


def test_wider_integers_are_refused_saying_how_to_pass_them():
    with pytest.raises(TypeError, match=re.escape("not int32: the effect's samples are 16-bit (int16), or floats "
                                                  "with s / 32768 for a 16-bit s; for 32-bit integers at full scale "
                                                  "pass (x / 2**31).astype(np.float32)")):
        quorbel.process(np.zeros(8, np.int32))


@pytest.mark.parametrize("bad, kind", [(np.zeros((2, 2, 2), np.int16), ValueError),
                                       (np.zeros((5, 0), np.int16), ValueError),
                                       (np.int16(3), ValueError)])
def test_bad_shapes_raise_value_error(bad, kind):
    with pytest.raises(kind):
        quorbel.process(bad)


LAYOUT_CASES = {
    "torchaudio-stereo": (np.zeros((2, 310616), np.int16), "more channels than frames"),
    "torchaudio-mono": (np.zeros((1, 5000), np.float32), "more channels than frames"),
    "one-frame-stereo": (np.zeros((1, 2), np.int16), "more channels than frames"),
    # no memory behind it: refused before any copy
    "65536-channels": (np.broadcast_to(np.int16(0), (65536, 65536)), "at most 65535"),
}


@pytest.mark.parametrize("name", sorted(LAYOUT_CASES))
def test_an_array_that_looks_transposed_is_refused_naming_the_layout(name):
    bad, reason = LAYOUT_CASES[name]
    with pytest.raises(ValueError, match=reason) as info:
        quorbel.process(bad)
    if "frames" in reason:
        assert "(frames, channels)" in str(info.value) and "x.T" in str(info.value)
    with pytest.raises(ValueError, match=reason):
        quorbel.Stream().process(bad)


def test_short_blocks_of_a_stream_whose_channels_are_known_are_taken():
    samples = noise(3000, 3, seed=23)
    stream = quorbel.Stream()
    parts = [stream.process(samples[:100]), stream.process(samples[100:101]), stream.process(samples[101:])]
    np.testing.assert_array_equal(np.concatenate(parts), quorbel.process(samples))
    for empty in (np.zeros((0, 2), np.int16), np.zeros((0, 6), np.float32)):
        assert quorbel.process(empty).shape == empty.shape


@pytest.mark.parametrize("period, kind", [(15, ValueError), (1025, ValueError), (True, TypeError),
                                          (128.0, TypeError), ("128", TypeError)])
def test_pulse_period_is_a_whole_number_of_frames_in_range(period, kind):
    with pytest.raises(kind):
        quorbel.process(np.zeros(10, np.int16), pulse_period=period)
    with pytest.raises(kind):
        quorbel.Stream(period)


def test_every_pulse_period_in_range_is_taken():
    for period in range(quorbel.PULSE_PERIOD_MIN, quorbel.PULSE_PERIOD_MAX + 1):
        quorbel.Stream(period)


def test_pulse_period_moves_the_pulses():
    silence_then_noise = np.concatenate([np.zeros(512, np.int16), noise(4096, seed=11)])
    for period in (17, 100, 128, 1024):
        out = quorbel.process(silence_then_noise, pulse_period=period)
        f = quorbel.process(silence_then_noise / 32768.0, pulse_period=period)
        assert np.max(np.abs(f * 32768.0 - out)) <= 1.0
        assert not np.array_equal(out, quorbel.process(silence_then_noise, pulse_period=period - 1))


# --- Stream ---------------------------------------------------------------------

def random_splits(n, seed):
    rng = np.random.default_rng(seed)
    cuts = np.sort(rng.integers(0, n + 1, size=12))
    return [0, 0, 1] + list(cuts) + [n, n]


@pytest.mark.parametrize("channels", [1, 2, 3])
@pytest.mark.parametrize("kind", ["int16", "float32", "float64"])
def test_stream_any_split_gives_one_call(channels, kind):
    samples = noise(6000, channels, seed=12)
    if kind != "int16":
        samples = (samples / 32768.0).astype(kind)
    want = quorbel.process(samples, pulse_period=96)
    stream = quorbel.Stream(pulse_period=96)
    for seed in (1, 2):
        edges = sorted(random_splits(len(samples), seed))
        parts = [stream.process(samples[a:b]) for a, b in zip(edges, edges[1:])]
        np.testing.assert_array_equal(np.concatenate(parts), want)
        stream.reset()


def test_stream_refuses_another_channel_count_until_reset():
    stream = quorbel.Stream()
    stream.process(noise(100, 2))
    with pytest.raises(ValueError, match="channels"):
        stream.process(noise(100, 1))
    stream.reset()
    np.testing.assert_array_equal(stream.process(noise(100, 1)), quorbel.process(noise(100, 1)))


def test_stream_used_by_two_threads_at_once_is_refused_not_corrupted():
    block = noise(6_000_000, seed=13)
    stream = quorbel.Stream()
    want = quorbel.process(block)
    for _ in range(5):
        stream.reset()
        barrier = threading.Barrier(2)
        results, errors = [], []

        def run():
            barrier.wait()
            try:
                results.append(stream.process(block))
            except quorbel.StreamBusyError as e:
                errors.append(e)

        threads = [threading.Thread(target=run) for _ in range(2)]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        if errors:
            assert len(results) == 1 and len(errors) == 1
            assert errors[0].errno == errno.EBUSY and isinstance(errors[0], RuntimeError)
            np.testing.assert_array_equal(results[0], want)
            return
    pytest.fail("the two calls never overlapped")


@pytest.mark.parametrize("kind", ["int16", "float32", "process_file", "library_call"])
def test_calls_run_with_the_gil_released(kind, tmp_path):
    samples = noise(15_000_000, seed=14)
    if kind == "float32":
        samples = (samples / 32768.0).astype(np.float32)
    if kind in FILE_CALLS:
        # A file decoded (FLAC) or read as it is (WAVE), written as WAVE.
        source = write_wav(tmp_path / "long.wav", samples)
        if kind == "process_file":
            subprocess.run(["sox", str(source), str(tmp_path / "long.flac")], check=True)
            source = tmp_path / "long.flac"
    done = threading.Event()
    ticks = []

    def work():
        if kind in FILE_CALLS:
            FILE_CALLS[kind](source, tmp_path / "robot.wav")
        else:
            quorbel.process(samples)
        done.set()

    t = threading.Thread(target=work)
    start = time.monotonic()
    t.start()
    while not done.is_set():
        ticks.append(time.monotonic())
        time.sleep(0.005)
    t.join()
    took = time.monotonic() - start
    gaps = np.diff([start] + ticks + [time.monotonic()])
    # Holding the GIL, the call would stop this thread for all of its run.
    assert len(ticks) >= 5 and gaps.max() < 0.5 * took, (took, gaps.max())


# --- process_file and library_call -----------------------------------------------

@pytest.mark.parametrize("call", sorted(FILE_CALLS))
def test_a_canonical_file_gives_the_library_bytes_through_either_call(call, library, tmp_path):
    lib_out = tmp_path / "lib.wav"
    assert library.call(SPEECH, lib_out) == 999
    for i, (inp, out) in enumerate([(str(SPEECH), str(tmp_path / "a.wav")),
                                    (os.fsencode(SPEECH), os.fsencode(tmp_path / "b.wav")),
                                    (SPEECH, tmp_path / "c.wav")]):
        assert FILE_CALLS[call](inp, out) is None
        assert Path(os.fsdecode(out)).read_bytes() == lib_out.read_bytes()
    np.testing.assert_array_equal(read_wav(lib_out), quorbel.process(speech_samples()))


@pytest.mark.parametrize("call", sorted(FILE_CALLS))
def test_in_place_and_names_that_are_not_utf8(call, library, tmp_path):
    raw_dir = os.fsencode(tmp_path)
    name = raw_dir + b"/caf\xe9 \xff.wav"  # Latin-1, not UTF-8
    Path(os.fsdecode(name)).write_bytes(SPEECH.read_bytes())
    out = os.fsdecode(raw_dir + b"/r\xe9sultat.wav")  # a str with lone surrogates
    FILE_CALLS[call](name, out)
    assert library.call(SPEECH, tmp_path / "lib.wav") == 999
    assert Path(out).read_bytes() == (tmp_path / "lib.wav").read_bytes()
    FILE_CALLS[call](out, out)  # in place: the robot voice of the robot voice
    assert library.call(tmp_path / "lib.wav", tmp_path / "lib2.wav") == 999
    assert Path(out).read_bytes() == (tmp_path / "lib2.wav").read_bytes()
    assert sorted(os.listdir(raw_dir)) == sorted([b"caf\xe9 \xff.wav", b"r\xe9sultat.wav", b"lib.wav", b"lib2.wav"])


@pytest.mark.parametrize("call", sorted(FILE_CALLS))
def test_the_reports_are_printed_only_when_asked(call, capfd, tmp_path, tool):

    FILE_CALLS[call](SPEECH, tmp_path / "quiet.wav")
    if call == "process_file":  # an encoder too: FFmpeg's own log is not printed either
        quorbel.process_file(SPEECH, tmp_path / "quiet.m4a")
    assert capfd.readouterr() == ("", "")
    FILE_CALLS[call](SPEECH, tmp_path / "loud.wav", reports=True)
    printed = capfd.readouterr().out
    expected = subprocess.run([tool, str(SPEECH), str(tmp_path / "tool.wav")], capture_output=True, text=True)
    assert printed and printed == expected.stdout
    assert (tmp_path / "tool.wav").read_bytes() == (tmp_path / "loud.wav").read_bytes()


def test_process_file_writes_the_format_asked_for_as_the_tool_s_format_option(tmp_path, tool):
    subprocess.run([tool, "-q", "--format", "flac", "-o", str(tmp_path / "tool"), str(SPEECH)], check=True)
    quorbel.process_file(SPEECH, tmp_path / "robot", format="flac")
    assert (tmp_path / "robot").read_bytes() == (tmp_path / "tool" / "speech.flac").read_bytes()
    with pytest.raises(quorbel.OutputFormatError, match="does not know the format 'xyz'"):
        quorbel.process_file(SPEECH, tmp_path / "robot.wav", format="xyz")
    assert sorted(os.listdir(tmp_path)) == ["robot", "tool"]


def process_file_failures(tmp_path):
    """(input, output, class, errno, the file it names): each a refusal or a
    failure of the tool, whose line process_file's exception says."""
    short = tmp_path / "short.wav"
    short.write_bytes(b"RIFF" + bytes(20))
    no_channels = tmp_path / "no-channels.wav"
    no_channels.write_bytes(wav_bytes(noise(100))[:22] + bytes(2) + wav_bytes(noise(100))[24:])
    text = tmp_path / "notes.wav"
    text.write_text("not a recording\n" * 10)
    (tmp_path / "folder").mkdir()
    out = tmp_path / "o.wav"
    return [
        (tmp_path / "missing.wav", out, quorbel.InputOpenError, errno.ENOENT, "input"),
        (tmp_path / "folder", out, quorbel.InputOpenError, errno.EISDIR, "input"),
        ("/proc/self/mem", out, quorbel.InputReadError, errno.EIO, "input"),  # fails on its first read
        (short, out, quorbel.NotAudioError, 0, "input"),
        (text, out, quorbel.NotAudioError, 0, "input"),
        (no_channels, out, quorbel.InputLayoutError, 0, "input"),
        (SPEECH, tmp_path / "no" / "such" / "o.wav", quorbel.OutputOpenError, errno.ENOENT, "output"),
        (SPEECH, "/dev/full", quorbel.OutputWriteError, errno.ENOSPC, "output"),
        (SPEECH, tmp_path / "o.xyz", quorbel.OutputFormatError, 0, "output"),
    ]


def test_process_file_raises_the_tool_s_refusal_and_leaves_nothing(tmp_path, tool):

    for inp, out, cls, err, which in process_file_failures(tmp_path):
        before = sorted(os.listdir(tmp_path))
        with pytest.raises(cls) as info:
            quorbel.process_file(inp, out)
        e = info.value
        said = subprocess.run([tool, "-q", str(inp), str(out)], capture_output=True, text=True).stderr
        assert "quorbel: " + str(e) + "\n" == said, cls
        assert isinstance(e, quorbel.QuorbelError) and e.code == cls.code and e.errno == err, (cls, e.errno)
        assert e.filename == (inp if which == "input" else out), cls
        assert sorted(os.listdir(tmp_path)) == before
        back = pickle.loads(pickle.dumps(e))
        assert type(back) is cls and (back.code, back.errno, back.filename, str(back)) == (
            e.code, e.errno, e.filename, str(e))
    assert issubclass(quorbel.NotAudioError, quorbel.InputFormatError)
    assert issubclass(quorbel.InputReadError, OSError) and issubclass(quorbel.OutputFormatError, ValueError)


def library_call_failures(tmp_path):
    short = tmp_path / "short.wav"
    short.write_bytes(b"RIFF" + bytes(20))
    zero_channels = tmp_path / "zero.wav"
    zero_channels.write_bytes(bytes(44) + bytes(100))
    (tmp_path / "folder").mkdir()
    return [
        (tmp_path / "missing.wav", tmp_path / "o.wav", quorbel.InputOpenError, errno.ENOENT, "input"),
        (tmp_path / "folder", tmp_path / "o.wav", quorbel.InputOpenError, errno.EISDIR, "input"),
        (short, tmp_path / "o.wav", quorbel.InputFormatError, errno.EINVAL, "input"),
        (zero_channels, tmp_path / "o.wav", quorbel.InputFormatError, errno.EINVAL, "input"),
        (SPEECH, tmp_path / "no" / "such" / "o.wav", quorbel.OutputOpenError, errno.ENOENT, "output"),
        (SPEECH, "/dev/full", quorbel.OutputWriteError, errno.ENOSPC, "output"),  # written directly: a device
    ]


def test_library_call_failures_raise_per_result_and_leave_nothing(tmp_path):
    for inp, out, cls, err, which in library_call_failures(tmp_path):
        before = sorted(os.listdir(tmp_path))
        with pytest.raises(cls) as info:
            quorbel.library_call(inp, out)
        e = info.value
        assert type(e) is cls and e.code == cls.code and e.errno == err, (cls, e.errno)
        assert e.filename == (inp if which == "input" else out)
        assert sorted(os.listdir(tmp_path)) == before
        back = pickle.loads(pickle.dumps(e))
        assert type(back) is cls and back.code == e.code and back.errno == e.errno and str(back) == str(e)


def test_library_call_reads_any_file_at_the_fixed_offsets(library, tmp_path):
    """What the library does with a WAVE file in another layout, exactly."""
    listed = tmp_path / "listed.wav"
    data = wav_bytes(noise(3000, seed=24))
    listed.write_bytes(data[:36] + b"LIST\x04\x00\x00\x00INFO" + data[36:])
    quorbel.library_call(listed, tmp_path / "robot.wav")
    assert library.call(listed, tmp_path / "lib.wav") == 999
    assert (tmp_path / "robot.wav").read_bytes() == (tmp_path / "lib.wav").read_bytes()


@pytest.mark.parametrize("call", sorted(FILE_CALLS))
def test_bad_paths_are_refused_before_any_call(call):
    with pytest.raises(quorbel.NullPathError) as info:
        FILE_CALLS[call](None, "out.wav")
    assert info.value.code == 1 and isinstance(info.value, TypeError)
    for bad in ("in\0.wav", b"in\0.wav"):
        with pytest.raises(quorbel.PathEncodingError) as info:
            FILE_CALLS[call](bad, "out.wav")
        assert info.value.code == 2 and isinstance(info.value, ValueError)
    with pytest.raises(TypeError):
        FILE_CALLS[call](3, "out.wav")


@pytest.mark.parametrize("code", sorted(_errors.ERROR_CLASSES))
def test_every_result_has_its_class_and_pickles(code):
    e = _errors.error_for_result(code, errno.EIO, "in.wav", "out.wav")
    assert type(e) is _errors.ERROR_CLASSES[code] and e.code == code
    assert e.errno == errno.EIO
    # The file the result is about: the input's open, format and read, the
    # output's open and write.
    about = {quorbel.InputOpenError: "in.wav", quorbel.InputFormatError: "in.wav", quorbel.InputReadError: "in.wav",
             quorbel.OutputOpenError: "out.wav", quorbel.OutputWriteError: "out.wav"}
    assert e.filename == about.get(type(e)), type(e)
    back = pickle.loads(pickle.dumps(e))
    assert type(back) is type(e) and (back.code, back.errno, back.filename, str(back)) == (
        e.code, e.errno, e.filename, str(e))
    if isinstance(e, OSError):
        assert back.strerror == os.strerror(errno.EIO)


def test_the_readme_soundfile_lines(library, tmp_path):
    sf = pytest.importorskip("soundfile")
    data, rate = sf.read(str(SPEECH), dtype="int16")
    sf.write(str(tmp_path / "robot.wav"), quorbel.process(data), rate, subtype="PCM_16")
    assert library.call(SPEECH, tmp_path / "lib.wav") == 999
    np.testing.assert_array_equal(sf.read(str(tmp_path / "robot.wav"), dtype="int16")[0], read_wav(tmp_path / "lib.wav"))
    floats, _ = sf.read(str(SPEECH))  # float64, s / 32768
    assert np.max(np.abs(quorbel.process(floats) * 32768.0 - read_wav(tmp_path / "lib.wav"))) <= 1.0


def test_the_readme_librosa_line(library, tmp_path):
    librosa = pytest.importorskip("librosa")
    y, sr = librosa.load(str(SPEECH), sr=None)
    robot = quorbel.process(y)
    assert library.call(SPEECH, tmp_path / "lib.wav") == 999
    assert robot.dtype == np.float32 and robot.shape == y.shape
    assert np.max(np.abs(robot * 32768.0 - read_wav(tmp_path / "lib.wav"))) <= 1.0


def test_the_readme_torch_lines():
    torch = pytest.importorskip("torch")
    mono = speech_samples()[:6000]
    stereo = np.stack([mono, noise(6000, seed=9)], 1)
    tensor = torch.from_numpy(mono.copy())
    robot = torch.from_numpy(quorbel.process(tensor.numpy()))
    assert robot.dtype == torch.int16
    np.testing.assert_array_equal(robot.numpy(), quorbel.process(mono))
    floats = torch.from_numpy(mono.astype(np.float32) / 32768.0)
    robot = torch.from_numpy(quorbel.process(floats.numpy()))
    assert robot.dtype == torch.float32
    assert np.max(np.abs(robot.numpy() * 32768.0 - quorbel.process(mono))) <= 1.0
    wave = torch.from_numpy(stereo.T.copy())  # torchaudio's (channels, frames)
    robot = torch.from_numpy(quorbel.process(wave.T.numpy()).T)
    assert tuple(robot.shape) == tuple(wave.shape)
    np.testing.assert_array_equal(robot.numpy(), quorbel.process(stereo).T)


def test_stubs_match_the_module_and_type_check_a_caller(tmp_path):
    pytest.importorskip("mypy")

    # pybind11's classes have a metaclass of their own, which a stub cannot name.
    allow = tmp_path / "allow.txt"
    allow.write_text("quorbel._core.Stream\nquorbel._core.Journal\n")
    # What distributed imports for serializers the package never uses (torch,
    # and sympy through it) is not followed: it is most of the check's time.
    (tmp_path / "mypy.ini").write_text("[mypy]\n[mypy-torch.*,sympy.*]\nfollow_imports = skip\n")
    stubtest = subprocess.run([sys.executable, "-m", "mypy.stubtest", "quorbel._core", "--allowlist", str(allow)],
                              capture_output=True, text=True, cwd=tmp_path)
    assert stubtest.returncode == 0, stubtest.stdout + stubtest.stderr
    package = subprocess.run([sys.executable, "-m", "mypy", "--no-incremental", "-p", "quorbel"],
                             capture_output=True, text=True, cwd=tmp_path)
    assert package.returncode == 0, package.stdout
    caller = tmp_path / "caller.py"
    caller.write_text("import numpy as np\nimport quorbel\n"
                      "ok: np.ndarray = quorbel.process(np.zeros(4, np.int16), pulse_period=100)\n"
                      "quorbel.process_file(b'a.wav', 'b.wav')\n"
                      "quorbel.Stream(pulse_period='64')\n"
                      "quorbel.process_file(1, 'b.wav')\n")
    # Incremental: on what the package's check has just analysed.
    checked = subprocess.run([sys.executable, "-m", "mypy", str(caller)],
                             capture_output=True, text=True, cwd=tmp_path)
    errors = [line for line in checked.stdout.splitlines() if ": error:" in line]
    assert [line.split(":")[1] for line in errors] == ["5", "6"], checked.stdout
