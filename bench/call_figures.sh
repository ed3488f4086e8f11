#!/usr/bin/env bash
# What a two-person call costs as people run it: the media server and the product server as
# scripts/run starts them, and two program instances on a private Xvfb that sign in, meet in the
# lobby, one with its (synthetic) camera on and the other sharing its screen. Over SECONDS
# (default 60) it reads the CPU of each process and of the server, the memory of each instance
# (and of one more instance left idle at sign-in), then, over 20 more seconds, the UDP bytes the
# server receives and sends (counted from its socket calls with strace, which slows it: CPU is
# read before).
#
#   bench/call_figures.sh DISPLAY_NUMBER [SECONDS]
#
# Needs the programs built (fenla-desktop, fenla-sim-media-server, fenla-sim-product-server,
# fenla-sim-speech-models), Xvfb, xdotool and strace. The clicks go to places in the capsule and
# the share picker, relative to their windows: a change of their layout needs them changed too.
set -euo pipefail
cd "$(dirname "$0")/.."

display=":${1:?usage: bench/call_figures.sh DISPLAY_NUMBER [SECONDS]}"
seconds=${2:-60}
build=${FENLA_BUILD_DIR:-build}
desktop="$build/apps/desktop/fenla-desktop"
work=$(mktemp -d /tmp/fenla-call-figures.XXXXXX)
pids=()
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
  echo "call_figures: gave up waiting for: $*" >&2
  return 1
}
listening() { grep -q '^listening on 127.0.0.1:' "$1"; }
port_of() { sed -n 's/^listening on 127\.0\.0\.1:\([0-9]*\)$/\1/p' "$1" | head -n 1; }
cpu_ticks() { awk '{print $14 + $15}' "/proc/$1/stat"; }
rss_mib() { awk '/^VmRSS:/ {printf "%.0f", $2 / 1024}' "/proc/$1/status"; }

Xvfb "$display" -screen 0 1920x1080x24 -nolisten tcp >"$work/xvfb.log" 2>&1 &
pids+=($!)
xvfb=$!
export DISPLAY=$display
within 100 xdotool getdisplaygeometry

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

# A quiet microphone: one second of silence as the fake microphone's WAV.
python3 -c "
import wave, sys
w = wave.open(sys.argv[1], 'wb'); w.setnchannels(1); w.setsampwidth(2); w.setframerate(48000)
w.writeframes(bytes(96000)); w.close()" "$work/quiet.wav"

# instance NAME [ARGS...]: starts one more program instance with its own home and data.
instance() {
  local name=$1
  shift
  mkdir -p "$work/$name/home" "$work/$name/data"
  HOME="$work/$name/home" FENLA_DATA_DIR="$work/$name/data" FENLA_MODELS_DIR="$work/models" \
    FENLA_FAKE_MIC="$work/quiet.wav" "$desktop" --server "$origin" --web "$origin" "$@" \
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

# sign_in PID EMAIL NAME: the e-mail, the code the product server logged, the name.
sign_in() {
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
  within 300 has_capsule "$pid"
}

instance alice --room lobby --camera
alice=$last
sign_in "$alice" alice@example.com Alice
instance bob --room lobby
bob=$last
sign_in "$bob" bob@example.com Bob

# Bob shares his entire screen: the capsule's share button, then the picker's "Share".
capsule=$(capsule_of "$bob")
xdotool windowraise "$capsule"
click_in "$capsule" 216 25
within 100 window_of "$bob" "Share your screen"
picker=$(window_of "$bob" "Share your screen")
sleep 6  # its sources listed and drawn
xdotool windowraise "$picker"
click_in "$picker" 711 577
picker_gone() { [ -z "$(window_of "$bob" "Share your screen")" ]; }
within 100 picker_gone
sleep 5

instance idle
idle=$last
within 300 window_of "$idle" "Sign in to Fenla"
sleep 5

hz=$(getconf CLK_TCK)
declare -A before
for p in "$alice" "$bob" "$media" "$xvfb" "$idle"; do before[$p]=$(cpu_ticks "$p"); done
start=$(date +%s.%N)
sleep "$seconds"
wall=$(echo "$(date +%s.%N) - $start" | bc -l)
echo "over $(printf '%.1f' "$wall") s, in % of one core (load average: $(cut -d' ' -f1-3 /proc/loadavg)):"
for row in "alice (camera):$alice" "bob (screen share):$bob" "media server:$media" \
  "Xvfb:$xvfb" "idle instance:$idle"; do
  pid=${row##*:}
  used=$(($(cpu_ticks "$pid") - before[$pid]))
  printf '  %-20s cpu %5.1f %%  rss %s MiB\n' "${row%:*}" \
    "$(echo "$used / $hz / $wall * 100" | bc -l)" "$(rss_mib "$pid")"
done

timeout 20 strace -f -qq -p "$media" -e trace=recvfrom,sendto -o "$work/strace" 2>/dev/null || true
python3 - "$work/strace" <<'PY'
import re, sys
total = {"recvfrom": [0, 0], "sendto": [0, 0]}
for line in open(sys.argv[1]):
    m = re.search(r"(recvfrom|sendto)(?: resumed>|\().*= (\d+)$", line.strip())
    if m:
        total[m.group(1)][0] += int(m.group(2))
        total[m.group(1)][1] += 1
for call, what in (("recvfrom", "into the server"), ("sendto", "out of the server")):
    b, n = total[call]
    print(f"  {what:18s} {b / 20 / 1000:8.1f} kB/s  {n / 20:6.0f} packets/s")
PY
