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
source bench/instances.sh
cpu_ticks() { awk '{print $14 + $15}' "/proc/$1/stat"; }
rss_mib() { awk '/^VmRSS:/ {printf "%.0f", $2 / 1024}' "/proc/$1/status"; }

start_desktop

# A quiet microphone: one second of silence as the fake microphone's WAV.
python3 -c "
import wave, sys
w = wave.open(sys.argv[1], 'wb'); w.setnchannels(1); w.setsampwidth(2); w.setframerate(48000)
w.writeframes(bytes(96000)); w.close()" "$work/quiet.wav"
instance_env=(FENLA_FAKE_MIC="$work/quiet.wav")

instance alice --room lobby --camera
alice=$last
sign_in "$alice" alice@example.com Alice
instance bob --room lobby
bob=$last
sign_in "$bob" bob@example.com Bob

# Bob shares his entire screen.
share_whole_screen "$bob"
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
