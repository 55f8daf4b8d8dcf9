# SPDX-License-Identifier: MIT
# The extension module under the quorbel package (internal: use quorbel).
from typing import Any, Optional, Tuple

PULSE_PERIOD: int
PULSE_PERIOD_MIN: int
PULSE_PERIOD_MAX: int
ANALYSIS_INTERVAL: int
LPC_ORDER: int
CONVERT_ERR_FORMAT: int
CONVERT_ERR_NOT_AUDIO: int
CONVERT_ERR_LAYOUT: int
CONVERT_ERR_TEMPORARY: int
CONVERT_ERR_STOPPED: int
TEMP_PREFIX: str
TEMP_SUFFIX: str
TEMP_NAME_LENGTH: int

def result_text(code: int) -> str: ...
def quoted(name: bytes) -> str: ...
PITCH_MIN: float
PITCH_MAX: float
MIX_MIN: float
MIX_MAX: float
GAIN_MIN: float
GAIN_MAX: float
LEVEL_LOOKAHEAD: int

# The calls with controls return their tally: (samples, samples at full
# scale, the gain in dB below full scale, the channel that held the sound
# when the chosen one was silent, or None, whether a channel other than the
# first was chosen for an input of another count than two channels).
def hertz_period(hertz: float, sample_rate: float) -> int: ...
def pitch_period(semitones: float) -> int: ...
def hertz_range_text(hertz: float, sample_rate: float) -> str: ...
def library_call(input: bytes, output: bytes, reports: bool, input_name: Any, output_name: Any) -> None: ...
def convert(input: bytes, output: bytes, format: str, reports: bool, input_name: Any, output_name: Any, *,
            pulse_period: int, pitch: float, mix: float, gain: float, channel: int,
            pitch_hz: float, level: int) -> Tuple[str, Tuple[int, int, float, Optional[str], bool]]: ...
def process_int16(samples: Any, out: Any, channels: int, *, pulse_period: int, pitch: float, mix: float,
                  gain: float, channel: int, level: int) -> Tuple[int, int, float, Optional[str], bool]: ...
def process_float32(samples: Any, out: Any, channels: int, *, pulse_period: int, pitch: float, mix: float,
                    gain: float, channel: int, level: int) -> Tuple[int, int, float, Optional[str], bool]: ...

class Stream:
    def __init__(self, *, pulse_period: int, pitch: float, mix: float, gain: float, channel: int,
                 level: int) -> None: ...
    @property
    def latency(self) -> int: ...
    def process_int16(self, samples: Any, out: Any, channels: int) -> Tuple[int, int, float, Optional[str], bool]: ...
    def process_float32(self, samples: Any, out: Any, channels: int) -> Tuple[int, int, float, Optional[str], bool]: ...
    def finish_int16(self, out: Any, channels: int) -> int: ...
    def finish_float32(self, out: Any, channels: int) -> int: ...
    def reset(self) -> None: ...
