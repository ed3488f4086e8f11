#!/usr/bin/env bash
# Echo through a call between two program instances on the machine's sound, each with a
# PulseAudio of its own (null sinks "fenla_out" for the speakers and "fenla_in" for the
# microphone, as bench/call_sound.sh sets them up), on a private Xvfb. Bob's speakers are looped
# back into Bob's microphone at full level (module-loopback), as a laptop with its speakers up
# would: whatever Alice says comes back to her unless Bob's echo canceller takes it out.
# call_echo.py measures the echo return at Alice's speakers (her speech alone: over the whole of
# it and over its first second), then plays both voices at once and Bob's alone, and gives Bob's
# level at Alice's speakers in both against his own; last, each side's speakers' queue against
# its target, from the program's report.
#
#   bench/call_echo.sh [--load] DISPLAY_NUMBER SHOTS_DIR
#
# --load: two busy loops per core at normal priority (bash loops) run from before the call to the
# end, started and ended by the script; the load average is printed beside the figures.
#
# SHOTS_DIR gets the recordings and both programs' logs.
#
# FENLA_SIM_NO_ECHO_CANCELLER=1 runs both programs with the echo canceller off, for comparison;
# FENLA_SIM_ECHO_TUNING=LEVEL,EXTENDED,AGNOSTIC (e.g. 1,1,1) sets the canceller's suppression
# level (0 low, 1 moderate, 2 high), its extended filter and its delay-agnostic mode.
# Needs what bench/call_sound.sh needs. Exit status 0 when the measurement ran.
set -euo pipefail
cd "$(dirname "$0")/.."

load=0
if [ "${1:-}" = --load ]; then
  load=1
  shift
fi

display=":${1:?usage: bench/call_echo.sh [--load] DISPLAY_NUMBER SHOTS_DIR}"
shots=$(realpath -m "${2:?usage: bench/call_echo.sh [--load] DISPLAY_NUMBER SHOTS_DIR}")
mkdir -p "$shots"
source bench/instances.sh
source bench/sound_servers.sh

start_desktop
"$build/sim/speech/fenla-sim-say" \
  "Hello Bob, this is Alice speaking from the office." \
  "I will read out the plan for next week, slowly and clearly." >"$work/alice.raw"
"$build/sim/speech/fenla-sim-say" \
  "Yes, I hear you well. Please go on with the numbers." >"$work/bob.raw"

[ "$load" = 1 ] && busy_load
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

echo "echo canceller: $([ "${FENLA_SIM_NO_ECHO_CANCELLER:-0}" = 1 ] && echo off || echo on)" \
  "${FENLA_SIM_ECHO_TUNING:+(tuning $FENLA_SIM_ECHO_TUNING)}"
python3 bench/call_echo.py echo "$alice_server" "$bob_server" "$work/alice.raw" "$work/bob.raw" \
  "$shots"
echo "measured at $(load_report)"
# The speakers report their queue every ten seconds: wait for a report made after the talk.
sleep 11
for who in alice bob; do
  log="$work/$who/home/Library/Logs/Fenla/fenla.log"
  line=$(grep -h "speakers: " "$log" | tail -n 1 | sed 's/.*speakers: //')
  echo "$who's speakers at the end: ${line:-no report}"
  grep -h "echo canceller" "$log" | tail -n 2 | sed "s/^.*\] /  $who: /" || true
  cp "$log" "$shots/$who.log"
done
