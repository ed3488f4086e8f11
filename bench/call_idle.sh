#!/usr/bin/env bash
# What a quiet call costs, per process and per thread, beside the same program outside a call.
# On a private Xvfb with the media and product servers of scripts/run, program instances sign in
# (the viewer on a second Xvfb, DISPLAY_NUMBER + 100, as at a machine of its own); a call starts
# with the microphone off, so everyone here is muted. Each situation is measured over SECONDS
# (default 30) by pidstat: CPU in % of one core, and wake-ups a second (voluntary context
# switches: a thread went to sleep and was woken) summed over the process's threads; the
# switches forced by other work on a busy machine are shown apart:
#   outside  a signed-in program with its Home window, in no call;
#   alone    one person alone in a call, muted, no video;
#   still    two people, both muted: one shares the whole screen (1920x1200, nothing moves but
#            the windows' clocks), the other watches it in the call window.
# Every situation prints its processes, then their threads above 0.3 % of a core or 10 wake-ups
# a second; a last table puts the figures side by side. The machine may be busy with other
# work: these are per-process figures, not the machine's.
#
#   bench/call_idle.sh DISPLAY_NUMBER [SECONDS] [SITUATIONS]
#
# SITUATIONS picks some of them, comma-separated (default outside,alone,still).
#
# Needs the programs built (fenla-desktop, fenla-sim-media-server, fenla-sim-product-server,
# fenla-sim-speech-models) in FENLA_BUILD_DIR (default build), Xvfb, xdotool and pidstat
# (sysstat). The clicks go to places in the capsule and the share picker, relative to their
# windows (as video_cost.sh).
set -euo pipefail
cd "$(dirname "$0")/.."

screen_size=1920x1200
source bench/instances.sh
situation_args "usage: bench/call_idle.sh DISPLAY_NUMBER [SECONDS] [SITUATIONS]" 30 \
  outside,alone,still "$@"

summary=()

# measure SITUATION LABEL:PID...: pidstat over `seconds` for the processes, printed per process
# (CPU, wake-ups and forced switches a second summed over its threads) and per busy thread; each
# process joins `summary`.
measure() {
  local situation=$1
  shift
  situation_begins "$situation" || return 0
  local list="" labels=() row
  for row in "$@"; do
    list+="${list:+,}${row##*:}"
    labels+=("$row")
  done
  # Columns: time uid tgid tid %usr %system %guest %wait %CPU cpu cswch/s nvcswch/s command.
  LC_ALL=C pidstat -h -t -u -w -p "$list" "$seconds" 1 >"$work/pidstat" || true
  for row in "${labels[@]}"; do
    local label=${row%:*} pid=${row##*:} line cpu wakes forced threads
    line=$(awk -v pid="$pid" '$1 ~ /^[0-9]/ && $4 == "-" { owner = $3 }
        $1 ~ /^[0-9]/ && $4 == "-" && $3 == pid { cpu = $9 }
        $1 ~ /^[0-9]/ && $3 == "-" && owner == pid { w += $11; f += $12; n++ }
        END { printf "%s %s %s %s", cpu + 0, w + 0, f + 0, n + 0 }' "$work/pidstat")
    read -r cpu wakes forced threads <<<"$line"
    printf '  %-30s cpu %5.1f %%  wake-ups %5.0f/s  forced %5.0f/s  threads %3d\n' "$label" \
      "$cpu" "$wakes" "$forced" "$threads"
    summary+=("$(printf '%-8s %-30s %6.1f %8.0f' "$situation" "$label" "$cpu" "$wakes")")
    # A process's threads follow its own line.
    awk -v pid="$pid" '$1 !~ /^[0-9]/ { next }
        $4 == "-" { owner = $3; next }
        $3 == "-" && owner == pid && ($9 >= 0.3 || $11 >= 10) {
          name = $NF; sub(/^\|__/, "", name)
          printf "      %-20s tid %-8s cpu %5.1f %%  wake-ups %5.0f/s  forced %5.0f/s\n", name,
            $4, $9, $11, $12
        }' "$work/pidstat" | sort -k5,5 -g -r
  done
}

start_desktop
export DISPLAY=$display
start_viewer_display

# A quiet microphone (one second of silence, looping) for every instance: its device keeps the
# pace a sound card would, one block every 10 ms.
python3 -c "
import wave, sys
w = wave.open(sys.argv[1], 'wb'); w.setnchannels(1); w.setsampwidth(2); w.setframerate(48000)
w.writeframes(bytes(96000)); w.close()" "$work/quiet.wav"
instance_env=(FENLA_FAKE_MIC="$work/quiet.wav")

# -- outside a call: Home, signed in ---------------------------------------------------------------
if picked outside; then
  instance olga
  olga=$last
  sign_in_only "$olga" olga@example.com Olga
  within 300 window_of "$olga" "^Fenla$"
  sleep 10  # the rooms loaded, the window drawn
  measure outside "outside a call, Home:$olga"
  ends "$olga"
fi

# -- alone in a call, muted --------------------------------------------------------------------
if picked alone; then
  instance alice --room lobby
  alice=$last
  sign_in "$alice" alice@example.com Alice
  sleep 10  # connected, the microphone published (muted)
  measure alone "alone, muted, no video:$alice"
  ends "$alice"
fi

# -- a still shared screen, both muted ---------------------------------------------------------------
if picked still; then
  instance_env=(FENLA_FAKE_MIC="$work/quiet.wav" DISPLAY="$viewer_display")
  instance carol --room lobby --regular
  carol=$last
  DISPLAY=$viewer_display sign_in_only "$carol" carol@example.com Carol
  instance_env=(FENLA_FAKE_MIC="$work/quiet.wav")
  instance dave --room lobby
  dave=$last
  sign_in "$dave" dave@example.com Dave
  share_whole_screen "$dave"
  xdotool mousemove 1900 1180  # the pointer out of the way, still
  sleep 10
  measure still "sharer, whole screen:$dave" "viewer, shared screen:$carol"
fi

echo
echo "side by side (cpu in % of one core, wake-ups a second):"
printf '%-8s %-30s %6s %8s\n' situation process cpu wake-ups
printf '%s\n' "${summary[@]}"
