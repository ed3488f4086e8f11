#!/usr/bin/env bash
# A call on the machine's sound between two program instances, through the real device path:
# each instance has a PulseAudio of its own, whose default sink ("fenla_out", the speakers) and
# default source (the monitor of "fenla_in", the microphone) are null sinks. Both sign in and
# meet in the lobby on a private Xvfb; then
# - speech by the test voice is played into Alice's microphone, Bob's speakers are recorded and
#   their 10 ms energy envelope correlated with what Alice's microphone heard (the lag and r),
#   while Bob's capsule is read from the X server for the speaking ring's green around Alice;
#   the screenshots and both recordings (WAV) go to SHOTS_DIR;
# - CLICKS tone bursts, one every half second, in turn of eight pitches (so a late one is not
#   taken for the next), are played into Alice's microphone and found again in Bob's speakers:
#   capture-to-playout latency p50 / p99 (see call_sound.py for the clock both recordings are
#   put on).
#
#   bench/call_sound.sh [--load] DISPLAY_NUMBER SHOTS_DIR [CLICKS]
#
# --load: two busy loops per core at normal priority (bash loops) run from before the call to the
# end, started and ended by the script; the load average is printed beside the figures.
#
# With MUTE_MICROPHONE=1 Alice's program hears nothing from her sound server (its recording stream
# muted there): nothing can come through, and the script must say so (exit status 1).
#
# Needs the programs built (fenla-desktop, fenla-sim-media-server, fenla-sim-product-server,
# fenla-sim-speech-models, fenla-sim-say), Xvfb, xdotool, ImageMagick, PulseAudio and its
# utilities. Exit status 0 when the speech comes through (Bob's speakers follow Alice's microphone,
# see call_sound.py), the ring shows and the clicks are heard; 1 otherwise.
set -euo pipefail
cd "$(dirname "$0")/.."

load=0
if [ "${1:-}" = --load ]; then
  load=1
  shift
fi

display=":${1:?usage: bench/call_sound.sh [--load] DISPLAY_NUMBER SHOTS_DIR [CLICKS]}"
shots=$(realpath -m "${2:?usage: bench/call_sound.sh [--load] DISPLAY_NUMBER SHOTS_DIR [CLICKS]}")
clicks=${3:-120}
mkdir -p "$shots"
source bench/instances.sh
source bench/sound_servers.sh

start_desktop
"$build/sim/speech/fenla-sim-say" \
  "Good morning everyone, can you all hear me?" \
  "The quarterly numbers are in, and they look better than we hoped." \
  "Let us go through them one at a time." >"$work/speech.raw"

[ "$load" = 1 ] && busy_load
two_in_the_lobby
# Both join muted: Alice turns her microphone on (the capsule's first button after the faces).
alice_capsule=$(capsule_of "$alice")
xdotool windowraise "$alice_capsule"
click_in "$alice_capsule" 128 25
within 300 recording "$alice_server"
if [ "${MUTE_MICROPHONE:-0}" = 1 ]; then
  # The program's recording stream only (the script's own recordings of the source come later).
  for stream in $(env PULSE_SERVER="$alice_server" pactl list short source-outputs | cut -f1); do
    env PULSE_SERVER="$alice_server" pactl set-source-output-mute "$stream" 1
  done
fi
capsule=$(capsule_of "$bob")
xdotool windowraise "$capsule"
eval "$(xdotool getwindowgeometry --shell "$capsule")"
area="${WIDTH}x${HEIGHT}+${X}+${Y}"

# What the sound servers hold for the programs: Alice's microphone stream and Bob's speakers.
buffers() {
  echo "  held by the sound servers: Alice's microphone $(env PULSE_SERVER="$alice_server" \
    pactl list source-outputs | sed -n 's/^\s*Buffer Latency: //p' | head -n 1 | cut -d, -f1),"\
    "Bob's speakers $(env PULSE_SERVER="$bob_server" pactl list sink-inputs |
      sed -n 's/^\s*Buffer Latency: //p' | head -n 1 | cut -d, -f1)"
}

status=0
python3 bench/call_sound.py speech "$alice_server" "$bob_server" "$work/speech.raw" "$area" \
  "$shots" || status=1
buffers
python3 bench/call_sound.py latency "$alice_server" "$bob_server" "$clicks" "$shots" || status=1
echo "measured at $(load_report)"
buffers
# What each program's speakers did (every ten seconds), and the media library's encoder line.
for name in alice bob; do
  log="$work/$name/home/Library/Logs/Fenla/fenla.log"
  cp "$log" "$shots/$name.log"
  echo "  $name: $(grep -c 'speakers:' "$log") speaker reports;" \
    "$(grep -m 1 'Audio encoder' "$log" || echo 'no encoder line')"
  grep 'speakers:' "$log" | sed 's/^/    /' | tail -n 12
done
exit $status
