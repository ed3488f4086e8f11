// fenla-desktop started as a child process: its exit status, its standard error and its log.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <poll.h>
#include <spawn.h>
#include <sys/inotify.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace {

namespace fs = std::filesystem;

const std::string kUsageLine =
    "usage: fenla-desktop [--server URL] [--reserve URL] [--web URL] [--name NAME] "
    "[--room ROOM] [--camera] [--regular]\n";
const std::string kFailoverLine = "Failover requires two distinct HTTPS origins.\n";

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

struct Outcome {
  int status = -1;  // exit status; -1 when it did not end by itself in time
  std::string err;
  std::string out;
  std::string maps;  // with a first window awaited: the files mapped at that moment
};

// Waits until a PNG lands in `dir` (renamed into place or closed after writing); false when
// none came within `limit`.
bool await_png(int watch, std::chrono::seconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    pollfd p{watch, POLLIN, 0};
    if (poll(&p, 1, 200) <= 0) continue;
    alignas(inotify_event) char buf[4096];
    const ssize_t n = read(watch, buf, sizeof buf);
    for (ssize_t at = 0; at < n;) {
      const auto* e = reinterpret_cast<const inotify_event*>(buf + at);
      if (e->len && std::string(e->name).ends_with(".png")) return true;
      at += static_cast<ssize_t>(sizeof(inotify_event) + e->len);
    }
  }
  return false;
}

// A fresh HOME and data folder per fixture; standard error goes to a file, so it is no terminal.
class Program : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() /
           ("fenla-desktop-program-" + std::to_string(getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_ / "home");
    fs::create_directories(dir_ / "data");
  }
  void TearDown() override { fs::remove_all(dir_); }

  // A program started and not yet waited for.
  struct Started {
    pid_t pid = -1;
    fs::path err_path, out_path;
    std::string maps;
  };

  // With `first_window`, the program runs headless and this returns only once its first
  // window's frame is written to a snapshot folder; its mapped files are read at that moment.
  // `name` tells apart the standard output and error files of programs that run at once.
  Started spawn(std::vector<std::string> args, std::vector<std::string> extra_env = {},
                bool first_window = false, const std::string& name = "") {
    args.insert(args.begin(), FENLA_DESKTOP_PROGRAM);
    int watch = -1;
    Started started;
    if (first_window) {
      const auto shots = dir_ / ("shots" + name);
      fs::create_directories(shots);
      watch = inotify_init1(IN_CLOEXEC);
      inotify_add_watch(watch, shots.c_str(), IN_MOVED_TO | IN_CLOSE_WRITE);
      extra_env.push_back("SIM_APPLE_HEADLESS=1");
      extra_env.push_back("SIM_APPLE_SNAPSHOTS=" + shots.string());
    }
    std::vector<std::string> env = {"FENLA_DATA_DIR=" + (dir_ / "data").string(), "USER=tester",
                                    "PATH=/usr/bin:/bin"};
    // A sanitizer build's settings (its suppressions) reach the program too.
    for (const char* name : {"ASAN_OPTIONS", "LSAN_OPTIONS", "UBSAN_OPTIONS", "TSAN_OPTIONS"}) {
      if (const char* v = std::getenv(name)) env.push_back(std::string(name) + "=" + v);
    }
    // "NAME=value" sets a variable, a bare "NAME" leaves it out.
    bool home_given = false;
    for (auto& e : extra_env) {
      home_given |= e == "HOME" || e.starts_with("HOME=");
      if (e.find('=') != std::string::npos) env.push_back(e);
    }
    if (!home_given) env.push_back("HOME=" + (dir_ / "home").string());
    started.err_path = dir_ / ("stderr" + name);
    started.out_path = dir_ / ("stdout" + name);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, started.err_path.c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, started.out_path.c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0644);
    std::vector<char*> argv, envp;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    sigset_t blocked;
    sigemptyset(&blocked);
    sigaddset(&blocked, SIGTERM);
    posix_spawnattr_setsigmask(&attr, &blocked);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK);
    int rc = posix_spawn(&started.pid, argv[0], &actions, &attr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    if (rc != 0) {
      ADD_FAILURE() << "could not start " << argv[0];
      started.pid = -1;
      return started;
    }
    if (first_window) {
      const bool shown = await_png(watch, std::chrono::seconds(20));
      close(watch);
      EXPECT_TRUE(shown) << "no first window within 20 s";
      started.maps = read_file("/proc/" + std::to_string(started.pid) + "/maps");
    }
    return started;
  }

  // Waits for the program to end, after asking it with SIGTERM when `quit`.
  Outcome finish(const Started& started, bool quit = true) {
    Outcome out;
    if (started.pid < 0) return out;
    out.maps = started.maps;
    // The program runs until its window closes: it is asked to quit as Ctrl-C would. SIGTERM is
    // blocked from exec on (as the program blocks it itself), so it waits until the program takes
    // it, after its start.
    if (quit) kill(started.pid, SIGTERM);
    // A real process: wait for it, but never longer than a loaded machine needs.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    int wstatus = 0;
    while (waitpid(started.pid, &wstatus, WNOHANG) == 0) {
      if (std::chrono::steady_clock::now() > deadline) {
        kill(started.pid, SIGKILL);
        waitpid(started.pid, nullptr, 0);
        ADD_FAILURE() << "fenla-desktop did not end within 10 s";
        return out;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    out.status = WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : -1;
    out.err = read_file(started.err_path);
    out.out = read_file(started.out_path);
    return out;
  }

  // Starts the program and asks it at once to quit.
  Outcome run(std::vector<std::string> args, std::vector<std::string> extra_env = {},
              bool first_window = false) {
    return finish(spawn(std::move(args), std::move(extra_env), first_window));
  }

  fs::path log_dir() const { return dir_ / "home/Library/Logs/Fenla"; }

  fs::path dir_;
};

TEST_F(Program, BadUsageExitsWithStatusTwo) {
  struct Row {
    const char* name;
    std::vector<std::string> args;
    std::string err;
  };
  const std::vector<Row> rows = {
      {"help", {"--help"}, kUsageLine},
      {"web last", {"--web"}, kUsageLine},
      {"reserve equal to the server in other case",
       {"--server", "https://a.example", "--reserve", "HTTPS://A.EXAMPLE/"},
       kFailoverLine + kUsageLine},
      {"reserve with the default port",
       {"--server", "https://a.example", "--reserve", "https://b.example:443"},
       kFailoverLine + kUsageLine},
      {"reserve with a path",
       {"--server", "https://a.example", "--reserve", "https://b.example/x"},
       kFailoverLine + kUsageLine},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    Outcome r = run(row.args);
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.err, row.err);
  }
}

TEST_F(Program, StartsAndLogsToAFreshFileEachRun) {
  Outcome first = run({"--server", "http://x"});
  EXPECT_EQ(first.status, 0);
  EXPECT_EQ(first.err, "");
  const std::string log = read_file(log_dir() / "fenla.log");
  EXPECT_NE(log.find("fenla 0.7.0 ("), std::string::npos) << log;
  EXPECT_NE(log.find("), server http://x\n"), std::string::npos) << log;
  EXPECT_FALSE(fs::exists(log_dir() / "fenla.previous.log"));

  Outcome second = run({"--server", "--camera"});
  EXPECT_EQ(second.status, 0);
  EXPECT_EQ(read_file(log_dir() / "fenla.previous.log"), log);
  const std::string now = read_file(log_dir() / "fenla.log");
  EXPECT_NE(now.find("server --camera\n"), std::string::npos) << now;
  EXPECT_EQ(now.find("server http://x"), std::string::npos) << now;
}

TEST_F(Program, LogsToStandardOutputWhenTheLogFolderCannotBeMade) {
  struct Row {
    const char* name;
    std::vector<std::string> env;
  };
  std::ofstream(dir_ / "a-file") << "x";
  const std::vector<Row> rows = {
      {"HOME is a file", {"HOME=" + (dir_ / "a-file").string()}},
      {"HOME unset", {"HOME"}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    Outcome r = run({"--server", "https://s.example"}, row.env);
    EXPECT_EQ(r.status, 0);
    EXPECT_NE(r.out.find("), server https://s.example\n"), std::string::npos) << r.out;
  }
  EXPECT_FALSE(fs::exists(log_dir()));
}

// FFmpeg and its tree of codec libraries are loaded by the first recording, playback or camera,
// libcurl and its tree by the first request, SDL by the first real window or sound,
// pocketsphinx and WebRTC's audio processing by the first recognition, the call's codecs, SRTP
// (with NSS) and SCTP by the first call, the resampler and noise suppressor by the first sound,
// libsecret by the first question to the Secret Service, libwebp and libexif by the first room
// picture read, xkbcommon by the first key translated, RandR and Composite by the first look at
// the screens, OpenSSL by the first call, request or digest, librsvg (with gdk-pixbuf and libxml2)
// by the first icon drawn at a size without a prebuilt mask, not to show the first window (here
// without a display); Boost.URL is built in.
TEST_F(Program, TheFirstWindowShowsWithoutLoadingLibrariesItDoesNotUse) {
  Outcome shown = run({"--server", "http://x"}, {}, true);
  EXPECT_EQ(shown.status, 0);
  ASSERT_NE(shown.maps.find("libc.so"), std::string::npos) << "the maps were read";
  for (const char* lib : {"libavformat", "libavcodec", "libavutil", "libswresample", "libcurl",
                          "libldap", "libssh2", "libgssapi_krb5", "libSDL2", "libpulse",
                          "libwayland-client", "libpocketsphinx", "liblapack", "libopus",
                          "libvpx", "libx264", "libsrtp2", "libnss3", "libusrsctp", "libsoxr",
                          "libgomp", "libspeexdsp", "libsecret", "libgcrypt", "libwebp",
                          "libexif", "libxkbcommon", "libXrandr", "libXcomposite",
                          "libwebrtc_audio_processing", "libssl", "libcrypto", "libboost_url",
                          "librsvg", "libgdk_pixbuf", "libxml2"}) {
    EXPECT_EQ(shown.maps.find(lib), std::string::npos) << lib << " is loaded";
  }
}

TEST_F(Program, TheLogFilterComesFromTheEnvironment) {
  Outcome quiet = run({"--server", "https://s.example"}, {"SPDLOG_LEVEL=warn"});
  EXPECT_EQ(quiet.status, 0);
  EXPECT_EQ(read_file(log_dir() / "fenla.log").find("server https://s.example"), std::string::npos);
}

// The second start on a data folder hands over to the program running there (which brings its
// window to the front) and ends by itself, before it reads or writes anything of the folder.
TEST_F(Program, ASecondStartOnTheSameDataFolderHandsOverAndEnds) {
  const auto store = dir_ / "data/local.json";
  std::ofstream(store) << R"({"name":"Ada","rooms":[],"history":[]})";
  // A runtime folder of the test's own (short enough for a socket's name), so another test
  // run's programs are never reached.
  char run_dir[] = "/tmp/fenla-run-XXXXXX";
  ASSERT_NE(mkdtemp(run_dir), nullptr);
  struct Gone {
    fs::path dir;
    ~Gone() { fs::remove_all(dir); }
  } gone{run_dir};
  const std::vector<std::string> env = {std::string("XDG_RUNTIME_DIR=") + run_dir};
  // One run alone writes the store as the program keeps it.
  ASSERT_EQ(run({"--server", "http://127.0.0.1:1"}, env, true).status, 0);
  const std::string kept = read_file(store);
  ASSERT_NE(kept.find("Ada"), std::string::npos) << kept;
  fs::remove(log_dir() / "fenla.log");
  fs::remove(log_dir() / "fenla.previous.log");

  Started first = spawn({"--server", "http://127.0.0.1:1"}, env, true, "-first");
  ASSERT_GT(first.pid, 0);

  for (const auto& [name, args] : std::vector<std::pair<std::string, std::vector<std::string>>>{
           {"without a link", {"--server", "http://127.0.0.1:1"}},
           {"again without a link", {}},
       }) {
    SCOPED_TRACE(name);
    Outcome second = finish(spawn(args, env, false, "-second"), /*quit=*/false);
    EXPECT_EQ(second.status, 0);
    EXPECT_EQ(second.err, "");
    EXPECT_EQ(read_file(store), kept) << "the second start wrote the store";
  }
  Outcome ended = finish(first);
  EXPECT_EQ(ended.status, 0);
  EXPECT_EQ(read_file(store), kept);
  // One program, one log: the second starts never rotated it nor wrote their own start line.
  EXPECT_FALSE(fs::exists(log_dir() / "fenla.previous.log"));
  const std::string log = read_file(log_dir() / "fenla.log");
  size_t start_lines = 0;
  for (size_t at = 0; (at = log.find("), server ", at)) != std::string::npos; ++at) ++start_lines;
  EXPECT_EQ(start_lines, 1u) << log;
  size_t forward = 0;
  for (size_t at = 0; (at = log.find("brought to the front", at)) != std::string::npos; ++at)
    ++forward;
  EXPECT_EQ(forward, 2u) << log;
}

}  // namespace
