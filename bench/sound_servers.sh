# A PulseAudio of its own for each program instance, for the scripts beside this file (sourced
# after instances.sh, not run): its default sink "fenla_out" (the speakers) and default source,
# the monitor of "fenla_in" (the microphone), are null sinks. The programs hear only them. Each
# runs real-time where it may, as a desktop's sound server does.

unset FENLA_FAKE_MIC LARKMOOT_FAKE_MIC

# busy_load: two busy loops per core at normal priority, for the rest of the run (ended at exit
# with the other processes), as a build beside the call would keep the machine; says so with the
# load average.
busy_load() {
  local n=$((2 * $(nproc)))
  for _ in $(seq "$n"); do
    bash -c 'while :; do :; done' &
    pids+=($!)
  done
  echo "load: $n busy loops at normal priority (load average now $(cut -d' ' -f1-3 /proc/loadavg))"
}

# load_report: the load average, for a line printed beside the figures.
load_report() { echo "load average $(cut -d' ' -f1-3 /proc/loadavg) on $(nproc) cores"; }

# pulse NAME: a PulseAudio of NAME's own; sets `server` (its PULSE_SERVER).
pulse() {
  local dir="$work/$1/pulse"
  mkdir -p "$dir"
  cat >"$dir/setup.pa" <<SETUP
load-module module-native-protocol-unix socket=$dir/native auth-anonymous=1
load-module module-null-sink sink_name=fenla_out rate=48000 channels=2
load-module module-null-sink sink_name=fenla_in rate=48000 channels=1
set-default-sink fenla_out
set-default-source fenla_in.monitor
SETUP
  env HOME="$dir" XDG_RUNTIME_DIR="$dir" PULSE_RUNTIME_PATH="$dir/runtime" \
    PULSE_STATE_PATH="$dir/state" DBUS_SESSION_BUS_ADDRESS=disabled: \
    pulseaudio -n -F "$dir/setup.pa" --daemonize=no --exit-idle-time=-1 --use-pid-file=no \
    --realtime=yes --high-priority=yes --log-target=stderr >"$dir/log" 2>&1 &
  pids+=($!)
  server="unix:$dir/native"
  within 150 env PULSE_SERVER="$server" pactl info
}

# sound_of NAME: the next instance uses NAME's server (PULSE_RUNTIME_PATH too, so the client never
# looks for, or starts, a server of its own), and logs the media library's lines from info up
# beside the program's own (whose report on the speakers comes every ten seconds).
sound_of() {
  instance_env=(PULSE_SERVER="unix:$work/$1/pulse/native" PULSE_RUNTIME_PATH="$work/$1/pulse/runtime"
    SDL_AUDIODRIVER=pulseaudio
    SPDLOG_LEVEL="fenla_desktop=debug,fenla_core=debug,livekit=info,libwebrtc=info,warn")
}

# Whether a program plays to, or records from, the server.
playing() { env PULSE_SERVER="$1" pactl list short sink-inputs | grep -q .; }
recording() { env PULSE_SERVER="$1" pactl list short source-outputs | grep -q .; }

# two_in_the_lobby: Alice and Bob, each on a sound server of their own, signed in and in the
# lobby's call, each playing the other's voice (the speakers open with the first remote voice);
# sets alice, bob (their pids), alice_server and bob_server.
two_in_the_lobby() {
  pulse alice
  alice_server=$server
  pulse bob
  bob_server=$server
  sound_of alice
  instance alice --room lobby
  alice=$last
  sign_in "$alice" alice@example.com Alice
  sound_of bob
  instance bob --room lobby
  bob=$last
  sign_in "$bob" bob@example.com Bob
  within 300 playing "$alice_server"
  within 300 playing "$bob_server"
}
