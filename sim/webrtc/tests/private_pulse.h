// A private PulseAudio for a test: its own runtime folder and socket, null sinks for speakers
// (and microphone), and the programs that talk to it.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace webrtc::test {

namespace fs = std::filesystem;
// Against a hang only: every wait here is for an event.
constexpr auto kPulseGuard = std::chrono::seconds(20);

inline std::string on_path(const char* program) {
  const char* path = std::getenv("PATH");
  std::string dirs = path ? path : "/usr/bin:/bin";
  for (std::size_t at = 0; at <= dirs.size();) {
    std::size_t end = dirs.find(':', at);
    if (end == std::string::npos) end = dirs.size();
    fs::path candidate = fs::path(dirs.substr(at, end - at)) / program;
    if (::access(candidate.c_str(), X_OK) == 0) return candidate;
    at = end + 1;
  }
  return {};
}

// Starts a program with `env` added to ours, its stderr on `err` (when not -1); it dies with
// the test. Answers its pid (-1 when it could not be started).
inline pid_t spawn(const std::vector<std::string>& argv, const std::vector<std::string>& env, int err,
                   int out = -1) {
  std::vector<std::string> envs(env);
  for (char** e = environ; *e; ++e) envs.emplace_back(*e);
  std::vector<char*> a, v;
  for (const auto& s : argv) a.push_back(const_cast<char*>(s.c_str()));
  for (const auto& s : envs) v.push_back(const_cast<char*>(s.c_str()));
  a.push_back(nullptr);
  v.push_back(nullptr);
  pid_t pid = ::fork();
  if (pid == 0) {
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (err >= 0) ::dup2(err, 2);
    if (out >= 0) ::dup2(out, 1);
    ::execve(a[0], a.data(), v.data());
    ::_exit(127);
  }
  return pid;
}

// Runs a program to its end; answers its exit status (-1 when it could not run).
inline int run(const std::vector<std::string>& argv, const std::vector<std::string>& env) {
  pid_t pid = spawn(argv, env, -1);
  int status = 0;
  if (pid < 0 || ::waitpid(pid, &status, 0) != pid) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// A PulseAudio daemon for one test alone: a null sink "fenla_out" at 48 kHz, the default sink,
// and its monitor, the default source; with `separate_input`, the default source is instead the
// monitor of a second null sink, "fenla_in", which stands for what the microphone hears. Clients
// reach it through PULSE_SERVER (set for this process while it runs). start() skips the test
// where PulseAudio is missing.
class PulseServer {
 public:
  explicit PulseServer(bool separate_input = false) : separate_input_(separate_input) {}
  ~PulseServer() { stop(); }

  void start() {
    daemon_path_ = on_path("pulseaudio");
    pactl_path_ = on_path("pactl");
    if (daemon_path_.empty() || pactl_path_.empty()) GTEST_SKIP() << "PulseAudio is not installed";
    char templ[] = "/tmp/fenla-pulse-XXXXXX";
    ASSERT_NE(::mkdtemp(templ), nullptr);
    dir_ = templ;
    server_ = "unix:" + (dir_ / "native").string();
    std::ofstream(dir_ / "setup.pa")
        << "load-module module-native-protocol-unix socket=" << (dir_ / "native").string()
        << " auth-anonymous=1\n"
        << "load-module module-null-sink sink_name=fenla_out rate=48000 channels=2\n"
        << (separate_input_ ? "load-module module-null-sink sink_name=fenla_in rate=48000 channels=1\n"
                            : "")
        << "set-default-sink fenla_out\n"
        << (separate_input_ ? "set-default-source fenla_in.monitor\n"
                            : "set-default-source fenla_out.monitor\n");
    env_ = {"XDG_RUNTIME_DIR=" + dir_.string(), "HOME=" + dir_.string(),
            "PULSE_RUNTIME_PATH=" + (dir_ / "runtime").string(),
            "PULSE_STATE_PATH=" + (dir_ / "state").string(), "PULSE_SERVER=" + server_,
            "DBUS_SESSION_BUS_ADDRESS=disabled:"};
    start_daemon();
    ::setenv("SDL_AUDIODRIVER", "pulseaudio", 1);
    ::setenv("PULSE_SERVER", server_.c_str(), 1);
  }

  void stop() {
    ::unsetenv("SDL_AUDIODRIVER");
    ::unsetenv("PULSE_SERVER");
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      ::waitpid(pid_, nullptr, 0);
      pid_ = -1;
    }
    if (reader_.joinable()) reader_.join();
    if (!dir_.empty()) fs::remove_all(dir_);
    dir_.clear();
  }

  // The server ends and a new one starts on the same socket, as when a desktop's sound server is
  // restarted.
  void restart() {
    ::kill(pid_, SIGTERM);
    ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
    if (reader_.joinable()) reader_.join();
    {
      std::lock_guard lock(m_);
      ready_ = ended_ = false;
    }
    start_daemon();
  }

  void start_daemon() {
    std::vector<std::string> argv = {daemon_path_, "-n", "-F", (dir_ / "setup.pa").string(),
                                     "--daemonize=no", "--exit-idle-time=-1",
                                     "--use-pid-file=no", "--realtime=no",
                                     "--high-priority=no", "--log-target=stderr",
                                     "--log-level=info"};
    int out[2];
    ASSERT_EQ(::pipe2(out, O_CLOEXEC), 0);
    pid_ = spawn(argv, env_, out[1]);
    ASSERT_GE(pid_, 0);
    ::close(out[1]);
    // The daemon's log is read to its end, so it never blocks on a full pipe; the line that says
    // it is ready is the start signal.
    reader_ = std::thread([this, fd = out[0]] {
      std::string line;
      char c;
      while (::read(fd, &c, 1) == 1) {
        if (c != '\n') {
          line += c;
          continue;
        }
        std::lock_guard lock(m_);
        log_ += line + "\n";
        if (line.find("Daemon startup complete.") != std::string::npos) ready_ = true;
        line.clear();
        cv_.notify_all();
      }
      ::close(fd);
      std::lock_guard lock(m_);
      ended_ = true;
      cv_.notify_all();
    });
    std::unique_lock lock(m_);
    ASSERT_TRUE(cv_.wait_for(lock, kPulseGuard, [&] { return ready_ || ended_; }))
        << "the daemon did not start in 20 s:\n" << log_;
    ASSERT_TRUE(ready_) << "the daemon ended:\n" << log_;
  }

  std::string server_log() {
    std::lock_guard lock(m_);
    return log_;
  }

  // pactl on the private server.
  int pactl(std::vector<std::string> args) {
    args.insert(args.begin(), pactl_path_);
    return run(args, env_);
  }

  // The server goes away as a crashed one does, taking every device with it.
  void crash() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
      pid_ = -1;
    }
  }

  // A program of the server's (pacat, parec) run against it; its pid, -1 when it did not start.
  pid_t spawn_client(std::vector<std::string> argv, int out) {
    argv[0] = on_path(argv[0].c_str());
    if (argv[0].empty()) return -1;
    return spawn(argv, env_, -1, out);
  }

 private:
  bool separate_input_;
  std::string daemon_path_, pactl_path_, server_;
  fs::path dir_;
  std::vector<std::string> env_;
  pid_t pid_ = -1;
  std::thread reader_;
  std::mutex m_;
  std::condition_variable cv_;
  std::string log_;
  bool ready_ = false, ended_ = false;
};

}  // namespace webrtc::test
