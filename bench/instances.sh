# Program instances as people run them, for the scripts beside this file (sourced, not run): a
# private Xvfb, the media server and the product server as scripts/run starts them, the stand-in
# speech models, and program instances that sign in by the keyboard and mouse (xdotool).
#
# The sourcing script sets `display` (":N") and may set FENLA_BUILD_DIR; it gets `work` (a
# folder removed at exit), `pids` (ended at exit, last started first), `origin` (the product
# server) and the functions below. The clicks go to places in the sign-in window and the
# capsule, relative to their windows: a change of their layout needs them changed too.

build=${FENLA_BUILD_DIR:-build}
desktop="$build/apps/desktop/fenla-desktop"
work=$(mktemp -d /tmp/fenla-instances.XXXXXX)
pids=()
# Extra NAME=value settings for the next instance started.
instance_env=()
stop() {
  trap - EXIT INT TERM
  for ((i = ${#pids[@]} - 1; i >= 0; i--)); do kill "${pids[i]}" 2>/dev/null || true; done
  for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null || true; done
  rm -rf "$work"
}
trap stop EXIT INT TERM

# Waits up to `tries` tenths of a second for `cmd` to succeed.
within() {
  local tries=$1
  shift
  for _ in $(seq "$tries"); do
    if "$@" >/dev/null 2>&1; then return 0; fi
    sleep 0.1
  done
  echo "$(basename "$0"): gave up waiting for: $*" >&2
  return 1
}
listening() { grep -q '^listening on 127.0.0.1:' "$1"; }
# A compositing manager owns the screen's _NET_WM_CM_S0 selection (Xlib through ctypes: no
# command-line tool reads a selection's owner).
compositing() {
  python3 -c '
import ctypes, ctypes.util, sys
x = ctypes.cdll.LoadLibrary(ctypes.util.find_library("X11"))
x.XOpenDisplay.restype = ctypes.c_void_p
x.XInternAtom.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_int]
x.XInternAtom.restype = ctypes.c_ulong
x.XGetSelectionOwner.argtypes = [ctypes.c_void_p, ctypes.c_ulong]
x.XGetSelectionOwner.restype = ctypes.c_ulong
d = x.XOpenDisplay(None)
sys.exit(0 if d and x.XGetSelectionOwner(d, x.XInternAtom(d, b"_NET_WM_CM_S0", 0)) else 1)'
}
port_of() { sed -n 's/^listening on 127\.0\.0\.1:\([0-9]*\)$/\1/p' "$1" | head -n 1; }

# start_desktop: Xvfb on $display (`screen_size`, 1920x1080 unless the sourcing script sets it),
# the servers and the models; sets xvfb, media and origin. FENLA_BENCH_DESKTOP=openbox runs a
# window manager (openbox) on it, and openbox+xcompmgr a compositing manager (xcompmgr -c) too, as
# a person's desktop has; unset or "bare", neither.
start_desktop() {
  Xvfb "$display" -screen 0 "${screen_size:-1920x1080}x24" -nolisten tcp >"$work/xvfb.log" 2>&1 &
  pids+=($!)
  xvfb=$!
  export DISPLAY=$display
  within 100 xdotool getdisplaygeometry
  case "${FENLA_BENCH_DESKTOP:-bare}" in
    bare) ;;
    openbox | openbox+xcompmgr)
      openbox >"$work/openbox.log" 2>&1 &
      pids+=($!)
      within 100 xprop -root _NET_SUPPORTING_WM_CHECK
      if [ "$FENLA_BENCH_DESKTOP" = openbox+xcompmgr ]; then
        xcompmgr -c >"$work/xcompmgr.log" 2>&1 &
        pids+=($!)
        within 100 compositing
      fi
      ;;
    *)
      echo "$(basename "$0"): FENLA_BENCH_DESKTOP=$FENLA_BENCH_DESKTOP is not bare, openbox or" \
        "openbox+xcompmgr" >&2
      return 1
      ;;
  esac

  head -c 32 /dev/urandom | od -An -tx1 | tr -d ' \n' >"$work/secret"
  "$build/sim/livekit/fenla-sim-media-server" --port 0 --secret-file "$work/secret" \
    >"$work/media.out" 2>"$work/media.log" &
  pids+=($!)
  media=$!
  within 100 listening "$work/media.out"
  "$build/sim/product/fenla-sim-product-server" --port 0 \
    --media-url "ws://127.0.0.1:$(port_of "$work/media.out")" --media-secret-file "$work/secret" \
    --data-dir "$work/product" --lobby >"$work/product.out" 2>&1 &
  pids+=($!)
  within 100 listening "$work/product.out"
  origin="http://127.0.0.1:$(port_of "$work/product.out")"
  "$build/sim/speech/fenla-sim-speech-models" "$work/models" >/dev/null
}

# instance NAME [ARGS...]: starts one more program instance with its own home and data, and
# `instance_env` added to its environment; its pid in `last`.
instance() {
  local name=$1
  shift
  mkdir -p "$work/$name/home" "$work/$name/data"
  env HOME="$work/$name/home" FENLA_DATA_DIR="$work/$name/data" FENLA_MODELS_DIR="$work/models" \
    "${instance_env[@]}" "$desktop" --server "$origin" --web "$origin" "$@" \
    >"$work/$name/out" 2>&1 &
  pids+=($!)
  last=$!
}
window_of() { xdotool search --all --onlyvisible --pid "$1" --name "$2" | head -n 1; }
code_for() { sed -n "s/.*sign-in code for $1: \([0-9]*\).*/\1/p" "$work/product.out" | tail -n 1; }
has_code() { [ -n "$(code_for "$1")" ]; }
# The capsule: the program's 287x52 window.
capsule_of() {
  local w
  for w in $(xdotool search --onlyvisible --pid "$1"); do
    if xdotool getwindowgeometry "$w" | grep -q 'Geometry: 287x52'; then
      echo "$w"
      return 0
    fi
  done
  return 1
}
has_capsule() { capsule_of "$1" >/dev/null; }
# click_in WINDOW X Y: the pointer goes onto the place first (controls take presses they hover).
click_in() {
  local X Y WIDTH HEIGHT SCREEN WINDOW
  eval "$(xdotool getwindowgeometry --shell "$1")"
  xdotool mousemove $((X + $2 - 5)) $((Y + $3 - 5))
  sleep 0.5
  xdotool mousemove $((X + $2)) $((Y + $3))
  sleep 0.5
  xdotool click 1
}

# sign_in PID EMAIL NAME: the e-mail, the code the product server logged, the name; answers
# once the capsule is up. sign_in_only answers once the name is sent (an instance started with
# --regular opens the call window instead of the capsule).
sign_in() {
  sign_in_only "$@"
  within 300 has_capsule "$1"
}
sign_in_only() {
  local pid=$1 email=$2 name=$3 win
  within 300 window_of "$pid" "Sign in to Fenla"
  win=$(window_of "$pid" "Sign in to Fenla")
  xdotool windowraise "$win"
  xdotool windowfocus --sync "$win"
  click_in "$win" 200 252
  xdotool type --delay 30 "$email"
  xdotool key Return
  within 100 has_code "$email"
  sleep 1
  xdotool type --delay 40 "$(code_for "$email")"
  sleep 3
  xdotool type --delay 30 "$name"
  xdotool key Return
}

# share_whole_screen PID: the capsule's share button, then the share picker's "Share" (the first
# source, the entire screen); answers once the picker has gone.
share_whole_screen() {
  local pid=$1 capsule
  capsule=$(capsule_of "$pid")
  xdotool windowraise "$capsule"
  click_in "$capsule" 216 25
  pick_entire_screen "$pid" "Share your screen"
}

# pick_entire_screen PID TITLE: the picker titled TITLE's button (the first source, the entire
# screen, is chosen already); answers once the picker has gone.
pick_entire_screen() {
  local pid=$1 title=$2 picker
  within 100 window_of "$pid" "$title"
  picker=$(window_of "$pid" "$title")
  sleep 6  # its sources listed and drawn
  xdotool windowraise "$picker"
  click_in "$picker" 711 577
  for _ in $(seq 100); do
    [ -z "$(window_of "$pid" "$title")" ] && return 0
    sleep 0.1
  done
  echo "$(basename "$0"): the picker \"$title\" stayed open" >&2
  return 1
}

# click_from_end WINDOW DX DY: click_in at DX from the window's right edge and DY from its
# bottom. The capsule at the bottom edge grows up as a card opens and left as its bar takes more
# buttons; its controls keep their place from the bar's right end.
click_from_end() {
  local X Y WIDTH HEIGHT SCREEN WINDOW
  eval "$(xdotool getwindowgeometry --shell "$1")"
  click_in "$1" $((WIDTH - $2)) $((HEIGHT - $3))
}

# record_screen CAPSULE PID: the capsule's menu ("…"), its "Record" (the row above
# "Transcribe"), "Audio and screen", then the picker's "Record" for the entire screen.
record_screen() {
  xdotool windowraise "$1"
  click_from_end "$1" 113 27
  sleep 1
  click_from_end "$1" 150 118
  sleep 1
  click_from_end "$1" 80 84
  pick_entire_screen "$2" "Record your screen"
}

# transcribe_here CAPSULE: the capsule's menu, its last row ("Transcribe", once the call is
# being recorded), then "This Mac" (another member could transcribe too).
transcribe_here() {
  xdotool windowraise "$1"
  click_from_end "$1" 113 27
  sleep 1
  click_from_end "$1" 140 84
  sleep 1
  click_from_end "$1" 182 84
}

# drag_across WINDOW SECONDS: presses at the window's left end and drags it back and forth
# across the screen for SECONDS, 50 steps a second, then lets it go.
drag_across() {
  local X Y WIDTH HEIGHT SCREEN WINDOW
  eval "$(xdotool getwindowgeometry --shell "$1")"
  local steps=$(($2 * 50)) moves=() i phase x y
  for ((i = 0; i < steps; i++)); do
    # Four seconds a sweep, 1400 px wide; each sweep a little lower than the last.
    phase=$((i % 400))
    x=$((phase < 200 ? 200 + phase * 7 : 200 + (400 - phase) * 7))
    y=$((300 + (i / 200 % 4) * 150))
    moves+=(mousemove "$x" "$y" sleep 0.02)
  done
  xdotool mousemove $((X + 4)) $((Y + HEIGHT / 2)) sleep 0.2 mousedown 1 "${moves[@]}" mouseup 1
}

# For the benches that measure situations: `situation_args USAGE DEFAULT_SECONDS
# DEFAULT_SITUATIONS "$@"` reads "DISPLAY_NUMBER [SECONDS] [SITUATIONS]" into `display_number`
# (and `display`), `seconds` and `situations` (comma-separated, for `picked NAME`).
situation_args() {
  local usage=$1 default_seconds=$2 default_situations=$3
  shift 3
  display_number=${1:?$usage}
  display=":$display_number"
  seconds=${2:-$default_seconds}
  situations=",${3:-$default_situations},"
}
picked() { [[ $situations == *",$1,"* ]]; }
# situation_begins NAME: false when NAME was not picked; else its heading, with the machine's load.
situation_begins() {
  picked "$1" || return 1
  echo
  echo "== $1 (over $seconds s; load average $(cut -d' ' -f1-3 /proc/loadavg))"
}

# ends PID: one instance leaves (its window and process go).
ends() {
  kill "$1" 2>/dev/null || true
  wait "$1" 2>/dev/null || true
}

# start_viewer_display: a second Xvfb at DISPLAY_NUMBER + 100 in `viewer_display`, for viewers
# that sit at a machine of their own, so that a shared screen does not show the viewer's picture
# of it (a picture that would change with every frame).
start_viewer_display() {
  viewer_display=":$((display_number + 100))"
  Xvfb "$viewer_display" -screen 0 "${screen_size}x24" -nolisten tcp >"$work/xvfb-viewer.log" 2>&1 &
  pids+=($!)
  DISPLAY=$viewer_display within 100 xdotool getdisplaygeometry
}
