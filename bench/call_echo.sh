#!/usr/bin/env bash
# Echo through a call between two program instances on the machine's sound, each with a
# PulseAudio of its own (null sinks "fenla_out" for the speakers and "fenla_in" for the
# microphone, as bench/call_sound.sh sets them up), on a private Xvfb. Bob's speakers are looped
# back into Bob's microphone at full level (module-loopback), as a laptop with its speakers up
# would: whatever Alice says comes back to her unless Bob's echo canceller takes it out.
# call_echo.py measures the echo return at Alice's speakers (her speech alone), then plays both
# voices at once and checks that Bob's still reaches Alice.
#
#   bench/call_echo.sh DISPLAY_NUMBER SHOTS_DIR
#
# FENLA_SIM_NO_ECHO_CANCELLER=1 runs both programs with the echo canceller off, for comparison.
# Needs what bench/call_sound.sh needs. Exit status 0 when the measurement ran.
set -euo pipefail
cd "$(dirname "$0")/.."

display=":${1:?usage: bench/call_echo.sh DISPLAY_NUMBER SHOTS_DIR}"
shots=$(realpath -m "${2:?usage: bench/call_echo.sh DISPLAY_NUMBER SHOTS_DIR}")
mkdir -p "$shots"
source bench/instances.sh
source bench/sound_servers.sh

start_desktop
"$build/sim/speech/fenla-sim-say" \
  "Hello Bob, this is Alice speaking from the office." \
  "I will read out the plan for next week, slowly and clearly." >"$work/alice.raw"
"$build/sim/speech/fenla-sim-say" \
  "Yes, I hear you well. Please go on with the numbers." >"$work/bob.raw"

two_in_the_lobby
env PULSE_SERVER="$bob_server" pactl load-module module-loopback source=fenla_out.monitor \
  sink=fenla_in latency_msec=30 >/dev/null
# Both join muted: each turns the microphone on (the capsule's first button after the faces).
for who in "$alice:$alice_server" "$bob:$bob_server"; do
  capsule=$(capsule_of "${who%%:*}")
  xdotool windowraise "$capsule"
  click_in "$capsule" 128 25
  within 300 recording "${who#*:}"
done

echo "echo canceller: $([ "${FENLA_SIM_NO_ECHO_CANCELLER:-0}" = 1 ] && echo off || echo on)"
python3 bench/call_echo.py echo "$alice_server" "$bob_server" "$work/alice.raw" "$work/bob.raw" \
  "$shots"
grep -h "libwebrtc" "$work"/{alice,bob}/home/Library/Logs/Fenla/fenla.log | grep -E "Audio encoder|speakers:" |
  tail -n 6 || true
