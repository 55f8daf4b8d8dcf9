#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# The robot-voice microphone of examples/pipewire in a private PipeWire
# daemon started here (no session manager, no dbus, no sound card: a
# timer-driven dummy driver): speech played into the chain with pw-cat,
# the chain's source recorded with pw-cat, linked with pw-link, and the
# recording compared, after aligning the start, with what the library writes
# for the same samples.  Only processes started here are stopped, by PID.
#   pipewire_chain_test.sh CONF LV2_DIR HOST LIBRARY SPEECH [RATE...]
#     CONF     the filter-chain configuration (examples/pipewire/...)
#     LV2_DIR  the folder holding quorbel.lv2
#     HOST     the minimal host program (host LIBRARY IN OUT runs Quorbel)
#     LIBRARY  libquorbel.so
#     SPEECH   a 16-bit mono speech file
#     RATE     graph rates to try (default 48000 24000)
#   LADSPA_MODULE=PATH  runs the chain with the LADSPA plugin at PATH in place
#                       of the configuration's LV2 node
set -euo pipefail
export LC_ALL=C
conf=$1 lv2_dir=$(readlink -f "$2") host=$3 library=$4 speech=$5
shift 5
rates=("$@")
[ ${#rates[@]} -gt 0 ] || rates=(48000 24000)
# Without real-time priority a 4096-frame quantum (at 48 kHz) drops nothing.
# The graph runs the chain on silence until the player is linked: that is a
# whole number of quanta, and 4096 frames (2048 at 24 kHz) are whole pulse
# periods and analysis intervals, so the engine meets the speech in phase.
quantum=4096

work=$(mktemp -d /tmp/quorbel-pipewire.XXXXXX)
mkdir -m 700 "$work/run" "$work/conf" "$work/conf/pipewire.conf.d"
pids=()
cleanup() {
  local p
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  for p in "${pids[@]}"; do wait "$p" 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT
fail() { echo "pipewire_chain_test: $*" >&2; cat "$work"/*.log >&2 2>/dev/null || true; exit 1; }

# The streams of a filter-chain get ports from a session manager; here their
# port configuration is set in the chain's own props.
portconfig() {
  echo "node.param.PortConfig = { direction = $1 mode = dsp monitor = false control = false
        format = { mediaType = audio mediaSubtype = raw format = F32P rate = 48000 channels = 1 position = [ MONO ] } }"
}
ladspa_node=()
if [ -n "${LADSPA_MODULE:-}" ]; then
  ladspa_node=(-e 's|type *= lv2|type = ladspa|'
               -e "s|plugin *= \"urn:quorbel:robot-voice\"|plugin = \"$(readlink -f "$LADSPA_MODULE")\" label = quorbel|"
               -e 's|control = { pitch = \([-0-9.]*\) mix = \([0-9.]*\) gain = \([-0-9.]*\) }|control = { "Pitch (semitones)" = \1 "Mix" = \2 "Gain (dB)" = \3 }|')
fi
sed -e "s|capture.props = {|capture.props = { $(portconfig Input | tr '\n' ' ')|" \
    -e "s|playback.props = {|playback.props = { $(portconfig Output | tr '\n' ' ')|" \
    "${ladspa_node[@]}" "$conf" > "$work/conf/pipewire.conf.d/chain.conf"
if [ -n "${LADSPA_MODULE:-}" ]; then
  grep -q 'type = ladspa' "$work/conf/pipewire.conf.d/chain.conf" || fail "no LV2 node to replace in $conf"
  grep -q '"Pitch (semitones)" = ' "$work/conf/pipewire.conf.d/chain.conf" || fail "no controls to replace in $conf"
fi
grep -q 'direction = Input' "$work/conf/pipewire.conf.d/chain.conf" || fail "no capture.props in $conf"
grep -q 'direction = Output' "$work/conf/pipewire.conf.d/chain.conf" || fail "no playback.props in $conf"

rt='{ name = libpipewire-module-rt args = { nice.level = -11 } flags = [ ifexists nofail ] }'
spa_libs='context.spa-libs = {
    audio.convert.* = audioconvert/libspa-audioconvert
    support.*       = support/libspa-support
}'
write_daemon_conf() {  # allowed rates
  cat > "$work/conf/pipewire.conf" <<CONF
context.properties = {
    core.daemon = true
    core.name = pipewire-0
    support.dbus = false
    link.max-buffers = 16
    default.clock.rate = 48000
    default.clock.allowed-rates = [ $* ]
    default.clock.quantum = $quantum
    default.clock.min-quantum = $quantum
    default.clock.max-quantum = $quantum
    log.level = 2
}
$spa_libs
context.modules = [
    $rt
    { name = libpipewire-module-protocol-native }
    { name = libpipewire-module-metadata }
    { name = libpipewire-module-spa-node-factory }
    { name = libpipewire-module-client-node }
    { name = libpipewire-module-access }
    { name = libpipewire-module-adapter }
    { name = libpipewire-module-link-factory }
]
context.objects = [
    { factory = metadata args = { metadata.name = default } }
    { factory = spa-node-factory
        args = { factory.name = support.node.driver node.name = Dummy-Driver
                 node.group = pipewire.dummy priority.driver = 20000 } }
]
CONF
}
for c in client.conf client-rt.conf; do cat > "$work/conf/$c" <<CONF
context.properties = { support.dbus = false log.level = 2 }
$spa_libs
context.modules = [
    $rt
    { name = libpipewire-module-protocol-native }
    { name = libpipewire-module-client-node }
    { name = libpipewire-module-adapter }
    { name = libpipewire-module-metadata }
]
CONF
done
# Client configs must not pick up the chain: it lives in the daemon only.
export XDG_RUNTIME_DIR="$work/run" PIPEWIRE_RUNTIME_DIR="$work/run" PIPEWIRE_CONFIG_DIR="$work/conf"
export LV2_PATH="$lv2_dir"
unset PIPEWIRE_REMOTE DBUS_SESSION_BUS_ADDRESS
apc='adapter.auto-port-config = { mode = dsp monitor = false control = false position = preserve }'

port() {  # port -i|-o NODE: the node's first port, waiting up to 5 s
  local p
  for _ in $(seq 250); do
    p=$(timeout 2 pw-link "$1" 2>/dev/null | grep -m1 "^$2:") && { echo "$p"; return 0; }
    sleep 0.02
  done
  return 1
}

run_rate() {
  local rate=$1 in="$work/in-$1.wav" out="$work/recorded-$1.wav" expected="$work/library-$1.wav"
  local q=$((quantum * rate / 48000))
  # Four seconds of speech at this rate, after one quantum of silence (the first sample
  # must be 0: see above) and with one more at the end, whose last partial
  # quantum the player would otherwise lose.
  sox -D "$speech" -r "$rate" -b 16 -c 1 "$work/speech-$rate.wav" trim 0 4
  sox -D "$work/speech-$rate.wav" "$in" pad "${q}s" "${q}s"
  "$host" "$library" "$in" "$expected" >/dev/null || fail "the library failed on $in"

  write_daemon_conf 48000 "$rate"
  pipewire > "$work/daemon.log" 2>&1 & local daemon=$!
  pids=($daemon)
  local chain_in chain_out rec_in play_out
  chain_in=$(port -i quorbel_robot_mic.capture) || fail "the chain's input did not appear"
  chain_out=$(port -o quorbel_robot_mic) || fail "the chain's output did not appear"

  timeout 60 pw-cat --record --target 0 --rate "$rate" --channels 1 --format s16 --latency "$q" \
    -P "{ node.name = rec $apc }" "$out" > "$work/rec.log" 2>&1 & local recorder=$!
  pids=($recorder $daemon)
  rec_in=$(port -i rec) || fail "the recorder's input did not appear"
  timeout 5 pw-link "$chain_out" "$rec_in" || fail "cannot link the chain to the recorder"

  timeout 60 pw-cat --playback --target 0 --latency "$q" \
    -P "{ node.name = play $apc }" "$in" > "$work/play.log" 2>&1 & local player=$!
  pids=($player $recorder $daemon)
  play_out=$(port -o play) || fail "the player's output did not appear"
  timeout 5 pw-link "$play_out" "$chain_in" || fail "cannot link the player to the chain"
  wait "$player" || fail "pw-cat --playback failed"
  pids=($recorder $daemon)
  sleep 0.3
  kill "$recorder"; wait "$recorder" || true  # exits 1 after SIGTERM, the file complete
  pids=($daemon)
  kill "$daemon"; wait "$daemon" || true
  pids=()

  python3 - "$expected" "$out" "$rate" <<'PY' || fail "the recording at $rate Hz differs"
import array, sys, wave
def samples(path):
    with wave.open(path, 'rb') as w:
        assert w.getsampwidth() == 2 and w.getnchannels() == 1, path
        a = array.array('h'); a.frombytes(w.readframes(w.getnframes()))
        return a, w.getframerate()
library, r1 = samples(sys.argv[1]); recorded, r2 = samples(sys.argv[2]); rate = int(sys.argv[3])
assert r1 == r2 == rate, (r1, r2, rate)
first = lambda a: next((i for i, v in enumerate(a) if v), None)
lf, rf = first(library), first(recorded)
if rf is None: sys.exit(f"{rate} Hz: the recording is silent")
shift = rf - lf
seg = recorded[shift:shift + len(library)]
# Every sample up to the padding at the end, within one 16-bit step.
n = len(library)
bad = [i for i in range(n) if i >= len(seg) or abs(seg[i] - library[i]) > 1]
print(f"{rate} Hz: {n} samples, recording {len(recorded)}, start at {rf} (library {lf}), "
      f"off by more than one step: {len(bad)}" + (f", first at {bad[0]}" if bad else ""))
sys.exit(1 if bad else 0)
PY
}

for rate in "${rates[@]}"; do run_rate "$rate"; done
echo "pipewire_chain_test: passed"
