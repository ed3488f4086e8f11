#!/usr/bin/env bash
# What video costs in a call, per process and per thread, beside what the same encoding costs
# the ffmpeg CLI. On a private 1920x1200 Xvfb with the media and product servers of scripts/run,
# program instances sign in and meet in the lobby (the viewers on a second Xvfb, DISPLAY_NUMBER
# + 100, as at a machine of their own); each situation is measured over SECONDS (default 60) by
# bench/video_usage.py: CPU as the process's own CPU time over the wall time (in % of one core;
# on a machine busy with other work this counts what ran, not what a sampler caught), minor
# page faults a second, RSS at the end and its peak:
#   floor      ffmpeg encoding the program's synthetic camera picture (720p30, the same frames,
#              from bench/camera_frames.py through a pipe) in real time as the program encodes its
#              camera: H.264 (x264, ultrafast, zero latency, baseline) in three layers
#              (1280x720, 640x360, 320x180) at the program's bit rates, the top one on
#              min(cores, 4) sliced threads and the others on one, as the program's encoder
#              takes them; no program running;
#   floor-vp8  the same three layers in VP8, as this bench measured its floor before;
#   floor-share  one H.264 layer of a still 1920x1200 picture at 15 frames a second, as a
#              shared screen is sent by default (the share situations are compared with it);
#   camera     Alice with her (synthetic 720p30) camera on and her own bubble showing; Bob, in
#              the capsule, sees her camera in a bubble;
#   tile       Carol, in the regular call window, sees Alice's camera in a tile;
#   still      Dave shares his whole screen (1920x1200, nothing moves but the clocks of the
#              windows), Carol sees it;
#   drag       Dave's capsule dragged back and forth across his still shared screen for 20 s
#              (xdotool), Carol sees it;
#   moving     the same share with a 640x360 video playing in a window on Dave's screen (ffplay);
#   everything a full call: Erin with her camera on shares her whole screen, records it (audio
#              and screen) and transcribes the call; Frank, with a camera of his own, talks
#              (synthetic speech, fenla-sim-say) and sees her screen and her camera; Erin sees
#              Frank's camera in a bubble, his words in the transcript window and the caption
#              line. Her screen moves as a person's does: a clock ticking each second (xclock)
#              and a 640x360 video playing in a window (ffplay). With --long it is measured over
#              5 minutes, its RSS read at 60 s too.
# Each floor is the median of three runs of a third of SECONDS (at least 10 s): one run moves
# some 15 % from the next on a shared machine. Every situation prints its processes, then their
# threads above 0.5 % of a core or 20 faults a second; a last table puts the figures side by
# side, with each one's ratio to the H.264 floor and to the share floor of the same run.
#
#   bench/video_cost.sh [--long] DISPLAY_NUMBER [SECONDS] [SITUATIONS]
#
# SITUATIONS picks some of them, comma-separated (default
# floor,floor-vp8,floor-share,camera,tile,still,drag,moving,everything); only the instances the
# picked situations need are started.
#
# Needs the programs built (fenla-desktop, fenla-sim-media-server, fenla-sim-product-server,
# fenla-sim-speech-models, fenla-sim-say; FENLA_BUILD_DIR picks the build folder), Xvfb, xdotool, python3,
# xclock and ffmpeg/ffplay. On a shared machine run it under taskset (all it starts inherits the
# cores; the encoders' thread counts follow them as nproc does). The clicks go to places in the capsule, its menu and the share picker, relative
# to their windows (as call_figures.sh).
set -euo pipefail
cd "$(dirname "$0")/.."

screen_size=1920x1200
long=0
if [ "${1:-}" = --long ]; then
  long=1
  shift
fi
source bench/instances.sh
situation_args "usage: bench/video_cost.sh [--long] DISPLAY_NUMBER [SECONDS] [SITUATIONS]" 60 \
  floor,floor-vp8,floor-share,camera,tile,still,drag,moving,everything "$@"
floor_seconds=$((seconds / 3 < 10 ? 10 : seconds / 3))

summary=()
rss_marks=()
declare -A floors

# report SITUATION FILE: bench/video_usage.py's output in FILE, printed but its summary lines,
# which join `summary` (and their RSS readings `rss_marks`).
report() {
  local situation=$1 file=$2 label cpu faults rss peak kept
  grep -v '^summary ' "$file"
  while IFS=$'\t' read -r label cpu faults rss peak kept; do
    summary+=("$(printf '%-11s %-40s %6.1f %8.0f %5.0f %5.0f' "$situation" "${label#summary }" \
      "$cpu" "$faults" "$rss" "$peak")")
    if [ -n "$kept" ]; then
      rss_marks+=("$(printf '%-11s %-40s %s' "$situation" "${label#summary }" \
        "$(sed 's/\([0-9]*\)@\([0-9]*\)/\1 MiB at \2 s,/g' <<<"$kept") $rss MiB at the end")")
    fi
  done < <(grep '^summary ' "$file")
}

# measure SITUATION SECONDS [--rss-at S,...] LABEL:PID...: each process's CPU time, faults and
# RSS over SECONDS (bench/video_usage.py), printed per process and per busy thread.
measure() {
  local situation=$1 over=$2 marks=()
  shift 2
  if [ "$1" = --rss-at ]; then
    marks=(--rss-at "$2")
    shift 2
  fi
  seconds=$over situation_begins "$situation" || return 0
  python3 bench/video_usage.py "${marks[@]}" "$over" "$@" >"$work/usage"
  report "$situation" "$work/usage"
}

start_desktop
export DISPLAY=$display
start_viewer_display

# -- the floors: the CLI's encoding of what the program encodes, in real time ----------------
# The camera: H.264 as the program's x264 encoder sets it up (sim/webrtc's codecs/h264.cpp):
# ultrafast, zero latency, baseline (the profile the program offers, packetization mode 1, so
# no size limit on slices), no key frames but the first, headers with each; a layer of 1280x720
# or more on min(cores, 4) sliced threads, a smaller one on one thread; the buffer half a
# second of the bit rate.
x264_layer() {
  local threads=$3 params="keyint=infinite:repeat-headers=1"
  ((threads > 1)) && params+=":sliced-threads=1"
  echo "-map [$1] -c:v libx264 -preset ultrafast -tune zerolatency -profile:v baseline \
    -threads $threads -x264-params $params -b:v $2 -maxrate $2 -bufsize $(($2 / 2)) -f null -"
}
cores=$(nproc)
top_threads=$((cores < 4 ? cores : 4))
# floor SITUATION LABEL SOURCE FILTER ARGS...: three runs of ffmpeg, each measured over
# `floor_seconds`; the median run stands for the floor. SOURCE "camera" is the program's
# synthetic camera picture, read raw from bench/camera_frames.py (its own CPU is not counted);
# anything else is a lavfi source.
floor() {
  local situation=$1 label=$2 source=$3 filter=$4 run pid
  shift 4
  seconds=$floor_seconds situation_begins "$situation" || return 0
  local runs=()
  for run in 1 2 3; do
    if [ "$source" = camera ]; then
      # Each frame read is a new 1.4 MB packet: malloc's defaults would map it afresh and fault
      # its pages in every frame (doubling the floor); a heap that keeps them holds the frames
      # as the program's buffer pool does.
      # shellcheck disable=SC2068
      python3 bench/camera_frames.py 1280 720 2>/dev/null |
        GLIBC_TUNABLES=glibc.malloc.mmap_threshold=8388608:glibc.malloc.trim_threshold=67108864 \
          ffmpeg -hide_banner -loglevel error -re -t $((floor_seconds + 5)) -f rawvideo \
          -pix_fmt nv12 -color_range pc -s 1280x720 -r 30 -i - -filter_complex "$filter" $@ &
    else
      # shellcheck disable=SC2068
      ffmpeg -hide_banner -loglevel error -nostdin -re -t $((floor_seconds + 5)) -f lavfi \
        -i "$source" -filter_complex "$filter" $@ &
    fi
    pid=$!
    pids+=("$pid")
    sleep 2
    python3 bench/video_usage.py "$floor_seconds" "$label:$pid" >"$work/usage.$run"
    kill "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
    runs+=("$(awk -F'\t' '/^summary /{print $2}' "$work/usage.$run") $run")
  done
  local median
  median=$(printf '%s\n' "${runs[@]}" | sort -n | sed -n 2p)
  echo "  three runs: $(printf '%s\n' "${runs[@]}" | cut -d' ' -f1 | paste -sd' ') % of a core;" \
    "the median, run ${median#* }:"
  report "$situation" "$work/usage.${median#* }"
  floors[$situation]=${median% *}
}
three="[0:v]split=3[l0][m];[m]scale=640:360,split=2[l1][n];[n]scale=320:180[l2]"
# shellcheck disable=SC2046
floor floor "ffmpeg, three H.264 layers of 720p30" camera "$three" \
  $(x264_layer l0 1700000 "$top_threads") $(x264_layer l1 566666 1) $(x264_layer l2 170000 1)
# VP8 beside it, as this bench measured its floor before (the program sends no VP8 video).
vp8_layer() {
  echo "-map [$1] -c:v libvpx -deadline realtime -cpu-used -8 -static-thresh 1 \
  -threads 1 -b:v $2 -minrate $2 -maxrate $2 -bufsize $2 -f null -"
}
# shellcheck disable=SC2046
floor floor-vp8 "ffmpeg, three VP8 layers of 720p30" camera "$three" \
  $(vp8_layer l0 1700k) $(vp8_layer l1 500k) $(vp8_layer l2 150k)
# A shared screen: one H.264 layer of a still 1920x1200 picture at the share's default
# ("text", 15 frames a second, 3 Mbit/s), sliced as the camera's top layer.
# shellcheck disable=SC2046
floor floor-share "ffmpeg, still 1920x1200 at 15, one layer" \
  "testsrc2=size=1920x1200:rate=1,loop=-1:1,fps=15" "[0:v]null[s]" \
  $(x264_layer s 3000000 "$top_threads")

# play_video LEFT TOP: a 640x360 test video playing in a window there (ffplay); its pid in
# `ffplay_pid`.
play_video() {
  SDL_AUDIODRIVER=dummy ffplay -hide_banner -loglevel error -noborder -left "$1" -top "$2" -an \
    -f lavfi -i "testsrc2=size=640x360:rate=30" </dev/null >/dev/null 2>&1 &
  pids+=($!)
  ffplay_pid=$!
}

# A quiet microphone (one second of silence) and the synthetic camera for every instance.
python3 -c "
import wave, sys
w = wave.open(sys.argv[1], 'wb'); w.setnchannels(1); w.setsampwidth(2); w.setframerate(48000)
w.writeframes(bytes(96000)); w.close()" "$work/quiet.wav"
instance_env=(FENLA_FAKE_MIC="$work/quiet.wav" FENLA_FAKE_CAMERA=1)
sender_env=("${instance_env[@]}")
viewer_env=("${instance_env[@]}" DISPLAY="$viewer_display")

# -- a camera ---------------------------------------------------------------------------------
if picked camera || picked tile; then
  instance alice --room lobby --camera
  alice=$last
  sign_in "$alice" alice@example.com Alice
fi
if picked camera; then
  instance_env=("${viewer_env[@]}")
  instance bob --room lobby
  bob=$last
  DISPLAY=$viewer_display sign_in "$bob" bob@example.com Bob
  instance_env=("${sender_env[@]}")
  sleep 10  # the camera's layers up to full size
  measure camera "$seconds" "sender, camera + own bubble:$alice" "viewer, camera in a bubble:$bob"
  ends "$bob"
fi

if picked tile || picked still || picked drag || picked moving; then
  instance_env=("${viewer_env[@]}")
  instance carol --room lobby --regular
  carol=$last
  DISPLAY=$viewer_display sign_in_only "$carol" carol@example.com Carol
  instance_env=("${sender_env[@]}")
  sleep 15  # the call window open, the camera's tile at full quality
fi
if picked tile; then
  measure tile "$seconds" "sender, camera + own bubble:$alice" "viewer, camera in a tile:$carol"
fi
if picked camera || picked tile; then ends "$alice"; fi

# -- the whole screen: still, the capsule dragged across it, then moving ------------------------
if picked still || picked drag || picked moving; then
  instance dave --room lobby
  dave=$last
  sign_in "$dave" dave@example.com Dave
  share_whole_screen "$dave"
  xdotool mousemove 1900 1180  # the pointer out of the way, still
  sleep 10
  measure still "$seconds" "sharer, whole screen:$dave" "viewer, shared screen:$carol"

  if picked drag; then
    drag_across "$(capsule_of "$dave")" 20 &
    dragging=$!
    pids+=("$dragging")
    sleep 1  # pressed, moving
    measure drag 20 "sharer, capsule dragged:$dave" "viewer, shared screen:$carol"
    wait "$dragging" || true
    xdotool mousemove 1900 1180
    sleep 3  # the capsule docked
  fi

  if picked moving; then
    play_video 200 300
    sleep 5
    measure moving "$seconds" "sharer, whole screen:$dave" "viewer, shared screen:$carol" \
      "ffplay (the video shown):$ffplay_pid"
    kill "$ffplay_pid" 2>/dev/null || true
  fi
  ends "$dave"
fi
if picked tile || picked still || picked drag || picked moving; then ends "$carol"; fi

# -- everything at once -----------------------------------------------------------------------
if picked everything; then
  # Frank talks (his microphone on, a few sentences and a pause, over and over): the transcript
  # and its caption line change as a call's do.
  "$build/sim/speech/fenla-sim-say" \
    "Good morning everyone, can you all hear me?" \
    "The quarterly numbers are in, and they look better than we hoped." \
    "Let us go through them one at a time." >"$work/speech.raw"
  python3 -c "
import wave, sys
w = wave.open(sys.argv[2], 'wb'); w.setnchannels(1); w.setsampwidth(2); w.setframerate(48000)
w.writeframes(open(sys.argv[1], 'rb').read() + bytes(4 * 96000)); w.close()" \
    "$work/speech.raw" "$work/speech.wav"
  instance erin --room lobby --camera
  erin=$last
  sign_in "$erin" erin@example.com Erin
  instance_env=("${viewer_env[@]}" FENLA_FAKE_MIC="$work/speech.wav")
  instance frank --room lobby --camera
  frank=$last
  DISPLAY=$viewer_display sign_in "$frank" frank@example.com Frank
  DISPLAY=$viewer_display click_in "$(DISPLAY=$viewer_display capsule_of "$frank")" 130 25  # mic
  instance_env=("${sender_env[@]}")
  # Erin's screen moves as a person's does: a clock and a video playing, away from the capsule.
  xclock -update 1 -geometry 200x200+1500+100 </dev/null >/dev/null 2>&1 &
  pids+=($!)
  xclock_pid=$!
  play_video 200 300
  erin_capsule=$(capsule_of "$erin")
  share_whole_screen "$erin"
  record_screen "$erin_capsule" "$erin"
  transcribe_here "$erin_capsule"
  xdotool mousemove 1900 1180
  sleep 15  # the layers up to full size, the transcript window open
  shown=("ffplay (the video shown):$ffplay_pid" "xclock (the clock shown):$xclock_pid")
  if ((long)); then
    measure everything 300 --rss-at 60 "sharer, camera, screen, rec, stt:$erin" \
      "viewer, camera, screen + bubble:$frank" "${shown[@]}"
  else
    measure everything "$seconds" "sharer, camera, screen, rec, stt:$erin" \
      "viewer, camera, screen + bubble:$frank" "${shown[@]}"
  fi
fi

echo
echo "side by side (cpu: process CPU time in % of one core; minor faults a second; RSS in MiB"
echo "at the end and its peak; against the floors' medians: the H.264 floor ${floors[floor]:-?} %,"
echo "the share floor ${floors[floor-share]:-?} %):"
printf '%-11s %-40s %6s %8s %5s %5s %7s %7s\n' situation process cpu minflt rss peak xfloor xshare
ratio() { if [ -n "${1:-}" ]; then printf '%.2f' "$(echo "$2 / $1" | bc -l)"; else echo -; fi; }
for row in "${summary[@]}"; do
  read -r situation _ <<<"$row"
  cpu=$(awk '{print $(NF-3)}' <<<"$row")
  if [[ $situation == floor* ]]; then
    printf '%s\n' "$row"
  else
    printf '%s %7s %7s\n' "$row" "$(ratio "${floors[floor]:-}" "$cpu")" \
      "$(ratio "${floors[floor-share]:-}" "$cpu")"
  fi
done
if ((${#rss_marks[@]})); then
  echo
  echo "RSS over the run:"
  printf '%s\n' "${rss_marks[@]}"
fi
