#!/usr/bin/env bash
# What video costs in a call, per process and per thread, beside what the same encoding costs
# the ffmpeg CLI. On a private 1920x1200 Xvfb with the media and product servers of scripts/run,
# program instances sign in and meet in the lobby (the viewers on a second Xvfb, DISPLAY_NUMBER
# + 100, as at a machine of their own); each situation is measured over SECONDS (default 60) by
# bench/video_usage.py: CPU as the process's own CPU time over the wall time (in % of one core;
# on a machine busy with other work this counts what ran, not what a sampler caught), minor
# page faults a second, RSS at the end and its peak:
#   floor      ffmpeg encoding a 720p30 test picture in real time as the program encodes its
#              camera: H.264 (x264, ultrafast, zero latency) in three layers (1280x720,
#              640x360, 320x180) at the program's bit rates, no program running;
#   floor-vp8  the same three layers in VP8, as this bench measured its floor before;
#   floor-share  one H.264 layer of a still 1920x1200 picture at 15 frames a second, as a
#              shared screen is sent by default;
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
# SITUATIONS picks some of them, comma-separated (default
# floor,floor-vp8,floor-share,camera,tile,still,moving); the
# instances a picked situation needs are started all the same.
#
# Needs the programs built (fenla-desktop, fenla-sim-media-server, fenla-sim-product-server,
# fenla-sim-speech-models; FENLA_BUILD_DIR picks the build folder), Xvfb, xdotool, python3 and
# ffmpeg/ffplay. The clicks go
# to places in the capsule and the share picker, relative to their windows (as call_figures.sh).
set -euo pipefail
cd "$(dirname "$0")/.."

screen_size=1920x1200
source bench/instances.sh
situation_args "usage: bench/video_cost.sh DISPLAY_NUMBER [SECONDS] [SITUATIONS]" 60 \
  floor,floor-vp8,floor-share,camera,tile,still,moving "$@"

summary=()

# measure SITUATION LABEL:PID...: each process's CPU time, faults and RSS over `seconds`
# (bench/video_usage.py), printed per process and per busy thread; each process's line joins
# `summary`.
measure() {
  local situation=$1
  shift
  situation_begins "$situation" || return 0
  python3 bench/video_usage.py "$seconds" "$@" >"$work/usage"
  grep -v '^summary ' "$work/usage"
  local label cpu faults rss peak
  while IFS=$'\t' read -r label cpu faults rss peak; do
    summary+=("$(printf '%-11s %-40s %6.1f %8.0f %5.0f %5.0f' "$situation" "${label#summary }" \
      "$cpu" "$faults" "$rss" "$peak")")
    if [[ $situation == floor* ]]; then floors[$situation]=$cpu; fi
  done < <(grep '^summary ' "$work/usage")
}
declare -A floors

start_desktop
export DISPLAY=$display
start_viewer_display

# -- the floors: the CLI's encoding of what the program encodes, in real time ----------------
# The camera: H.264 (x264, ultrafast, zero latency, baseline, no key frames but the first) in
# three layers of a 720p30 picture, a quarter, a half and the whole at the program's bit rates,
# the whole one on four sliced threads as the program's encoder takes them.
x264_layer() {
  local threads=$3 params="keyint=infinite:repeat-headers=1"
  ((threads > 1)) && params+=":sliced-threads=1"
  echo "-map [$1] -c:v libx264 -preset ultrafast -tune zerolatency -profile:v baseline \
    -threads $threads -x264-params $params -b:v $2 -maxrate $2 -bufsize $(($2 / 2)) -f null -"
}
cores=$(nproc)
top_threads=$((cores < 4 ? cores : 4))
floor() {
  local situation=$1 label=$2 source=$3 filter=$4
  shift 4
  picked "$situation" || return 0
  # shellcheck disable=SC2068
  ffmpeg -hide_banner -loglevel error -nostdin -re -t $((seconds + 5)) -f lavfi -i "$source" \
    -filter_complex "$filter" $@ &
  local pid=$!
  pids+=("$pid")
  sleep 2
  measure "$situation" "$label:$pid"
  wait "$pid" 2>/dev/null || true
}
three="[0:v]split=3[l0][m];[m]scale=640:360,split=2[l1][n];[n]scale=320:180[l2]"
# shellcheck disable=SC2046
floor floor "ffmpeg, three H.264 layers of 720p30" "testsrc2=size=1280x720:rate=30" "$three" \
  $(x264_layer l0 1700000 "$top_threads") $(x264_layer l1 566666 1) $(x264_layer l2 170000 1)
# VP8 beside it, as this bench measured its floor before (the program sends no VP8 video).
vp8_layer() {
  echo "-map [$1] -c:v libvpx -deadline realtime -cpu-used -8 -static-thresh 1 \
  -threads 1 -b:v $2 -minrate $2 -maxrate $2 -bufsize $2 -f null -"
}
# shellcheck disable=SC2046
floor floor-vp8 "ffmpeg, three VP8 layers of 720p30" "testsrc2=size=1280x720:rate=30" "$three" \
  $(vp8_layer l0 1700k) $(vp8_layer l1 500k) $(vp8_layer l2 150k)
# A shared screen: one H.264 layer of a still 1920x1200 picture at the share's default
# ("text", 15 frames a second, 3 Mbit/s).
# shellcheck disable=SC2046
floor floor-share "ffmpeg, one H.264 layer, still 1920x1200 at 15" \
  "testsrc2=size=1920x1200:rate=1,loop=-1:1,fps=15" "[0:v]null[s]" \
  $(x264_layer s 3000000 "$top_threads")

# A quiet microphone (one second of silence) and the synthetic camera for every instance.
python3 -c "
import wave, sys
w = wave.open(sys.argv[1], 'wb'); w.setnchannels(1); w.setsampwidth(2); w.setframerate(48000)
w.writeframes(bytes(96000)); w.close()" "$work/quiet.wav"
instance_env=(FENLA_FAKE_MIC="$work/quiet.wav" FENLA_FAKE_CAMERA=1)
sender_env=("${instance_env[@]}")
viewer_env=("${instance_env[@]}" DISPLAY="$viewer_display")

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
echo "side by side (cpu: process CPU time in % of one core; minor faults a second; RSS in MiB"
echo "at the end and its peak):"
printf '%-11s %-40s %6s %8s %5s %5s\n' situation process cpu minflt rss peak
printf '%s\n' "${summary[@]}"
if [ -n "${floors[floor]:-}" ]; then
  echo
  echo "against the H.264 floor (${floors[floor]} %):"
  for row in "${summary[@]}"; do
    read -r situation _ <<<"$row"
    [[ $situation == floor* ]] && continue
    cpu=$(awk '{print $(NF-3)}' <<<"$row")
    printf '  %s  %.2fx\n' "${row:0:52}" "$(echo "$cpu / ${floors[floor]}" | bc -l)"
  done
fi
