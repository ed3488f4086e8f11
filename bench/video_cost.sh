#!/usr/bin/env bash
# What video costs in a call, per process and per thread, beside what the same encoding costs
# the ffmpeg CLI. On a private 1920x1200 Xvfb with the media and product servers of scripts/run,
# program instances sign in and meet in the lobby (the viewers on a second Xvfb, DISPLAY_NUMBER
# + 100, as at a machine of their own); each situation is measured over SECONDS
# (default 60) by pidstat (CPU in % of one core, minor page faults a second, RSS):
#   floor      ffmpeg encoding a 720p30 test picture in real time into three VP8 layers
#              (1280x720, 640x360, 320x180), no program running;
#   camera     Alice with her (synthetic 720p30) camera on and her own bubble showing; Bob, in
#              the capsule, sees her camera in a bubble;
#   tile       Carol, in the regular call window, sees Alice's camera in a tile;
#   still      Dave shares his whole screen (1920x1200, nothing moves but the clocks of the
#              windows), Carol sees it;
#   moving     the same with a 640x360 video playing in a window on Dave's screen (ffplay).
# Every situation prints its processes, then their threads above 0.5 % of a core or 20 faults a
# second; a last table puts the figures side by side.
#
#   bench/video_cost.sh DISPLAY_NUMBER [SECONDS] [SITUATIONS]
#
# SITUATIONS picks some of them, comma-separated (default floor,camera,tile,still,moving); the
# instances a picked situation needs are started all the same.
#
# Needs the programs built (fenla-desktop, fenla-sim-media-server, fenla-sim-product-server,
# fenla-sim-speech-models), Xvfb, xdotool, pidstat (sysstat) and ffmpeg/ffplay. The clicks go
# to places in the capsule and the share picker, relative to their windows (as call_figures.sh).
set -euo pipefail
cd "$(dirname "$0")/.."

usage="usage: bench/video_cost.sh DISPLAY_NUMBER [SECONDS] [SITUATIONS]"
display=":${1:?$usage}"
seconds=${2:-60}
situations=",${3:-floor,camera,tile,still,moving},"
picked() { [[ $situations == *",$1,"* ]]; }
screen_size=1920x1200
source bench/instances.sh

summary=()

# measure SITUATION LABEL:PID...: pidstat over `seconds` for the processes, printed per process
# and per busy thread; each process's line joins `summary`.
measure() {
  local situation=$1
  shift
  picked "$situation" || return 0
  local list="" labels=() row
  for row in "$@"; do
    list+="${list:+,}${row##*:}"
    labels+=("$row")
  done
  echo
  echo "== $situation (over $seconds s; load average $(cut -d' ' -f1-3 /proc/loadavg))"
  LC_ALL=C pidstat -h -t -u -r -p "$list" "$seconds" 1 >"$work/pidstat" || true
  for row in "${labels[@]}"; do
    local label=${row%:*} pid=${row##*:}
    local line
    line=$(awk -v pid="$pid" '$3 == pid && $4 == "-" {print $9, $11, $14}' "$work/pidstat" |
      tail -n 1)
    [ -n "$line" ] || line="0 0 0"
    read -r cpu faults rss <<<"$line"
    printf '  %-34s cpu %6.1f %%  minflt %8.0f/s  rss %4.0f MiB\n' "$label" "$cpu" "$faults" \
      "$(echo "$rss / 1024" | bc -l)"
    summary+=("$(printf '%-9s %-34s %6.1f %8.0f %5.0f' "$situation" "$label" "$cpu" "$faults" \
      "$(echo "$rss / 1024" | bc -l)")")
    # A process's threads follow its own line.
    awk -v pid="$pid" '$4 == "-" { owner = $3; next }
        $3 == "-" && owner == pid && ($9 >= 0.5 || $11 >= 20) {
          name = $NF; sub(/^\|__/, "", name)
          printf "      %-20s tid %-8s cpu %6.1f %%  minflt %8.0f/s\n", name, $4, $9, $11
        }' "$work/pidstat" | sort -k5,5 -g -r
  done
}

start_desktop
export DISPLAY=$display
# The viewers sit at a machine of their own: a second X server, so that the sharer's screen
# does not show the viewer's picture of it (a picture that would change with every frame).
viewer_display=":$((${1} + 100))"
Xvfb "$viewer_display" -screen 0 "${screen_size}x24" -nolisten tcp >"$work/xvfb-viewer.log" 2>&1 &
pids+=($!)
DISPLAY=$viewer_display within 100 xdotool getdisplaygeometry

# -- the floor: the CLI's encoding of the same three layers, in real time --------------------
if picked floor; then
layer() { echo "-map [$1] -c:v libvpx -deadline realtime -cpu-used -8 -static-thresh 1 \
  -threads 1 -b:v $2 -minrate $2 -maxrate $2 -bufsize $2 -f null -"; }
# shellcheck disable=SC2046
ffmpeg -hide_banner -loglevel error -nostdin -re -t $((seconds + 5)) -f lavfi \
  -i "testsrc2=size=1280x720:rate=30" \
  -filter_complex "[0:v]split=3[l0][m];[m]scale=640:360,split=2[l1][n];[n]scale=320:180[l2]" \
  $(layer l0 1700k) $(layer l1 500k) $(layer l2 150k) &
ffmpeg_pid=$!
pids+=("$ffmpeg_pid")
sleep 2
measure floor "ffmpeg, three VP8 layers of 720p30:$ffmpeg_pid"
wait "$ffmpeg_pid" 2>/dev/null || true
fi

# A quiet microphone (one second of silence) and the synthetic camera for every instance.
python3 -c "
import wave, sys
w = wave.open(sys.argv[1], 'wb'); w.setnchannels(1); w.setsampwidth(2); w.setframerate(48000)
w.writeframes(bytes(96000)); w.close()" "$work/quiet.wav"
instance_env=(FENLA_FAKE_MIC="$work/quiet.wav" FENLA_FAKE_CAMERA=1)
sender_env=("${instance_env[@]}")
viewer_env=("${instance_env[@]}" DISPLAY="$viewer_display")

# ends PID: one instance leaves (its window and process go).
ends() {
  kill "$1" 2>/dev/null || true
  wait "$1" 2>/dev/null || true
}

# -- a camera ---------------------------------------------------------------------------------
instance alice --room lobby --camera
alice=$last
sign_in "$alice" alice@example.com Alice
if picked camera; then
  instance_env=("${viewer_env[@]}")
  instance bob --room lobby
  bob=$last
  DISPLAY=$viewer_display sign_in "$bob" bob@example.com Bob
  instance_env=("${sender_env[@]}")
  sleep 10  # the camera's layers up to full size
  measure camera "sender, camera + own bubble:$alice" "viewer, camera in a bubble:$bob"
  ends "$bob"
fi

instance_env=("${viewer_env[@]}")
instance carol --room lobby --regular
carol=$last
DISPLAY=$viewer_display sign_in_only "$carol" carol@example.com Carol
instance_env=("${sender_env[@]}")
sleep 15  # the call window open, the camera's tile at full quality
measure tile "sender, camera + own bubble:$alice" "viewer, camera in a tile:$carol"

# -- the whole screen, still, then moving -------------------------------------------------------
if picked still || picked moving; then
  ends "$alice"
  instance dave --room lobby
  dave=$last
  sign_in "$dave" dave@example.com Dave
  share_whole_screen "$dave"
  xdotool mousemove 1900 1180  # the pointer out of the way, still
  sleep 10
  measure still "sharer, whole screen:$dave" "viewer, shared screen:$carol"

  SDL_AUDIODRIVER=dummy ffplay -hide_banner -loglevel error -noborder -left 200 -top 300 -an \
    -f lavfi -i "testsrc2=size=640x360:rate=30" </dev/null >/dev/null 2>&1 &
  pids+=($!)
  ffplay_pid=$!
  sleep 5
  measure moving "sharer, whole screen:$dave" "viewer, shared screen:$carol" \
    "ffplay (the video shown):$ffplay_pid"
fi

echo
echo "side by side (cpu in % of one core, minor faults a second, RSS in MiB):"
printf '%-9s %-34s %6s %8s %5s\n' situation process cpu minflt rss
printf '%s\n' "${summary[@]}"
