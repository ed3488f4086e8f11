// Memory at Home over three calls made through the interface: the app as the program runs it (the
// macOS back end, headless, its run loop, two malloc heaps), signed in with Home open; each call
// starts from the Shell, turns the camera on from the call, shares a window chosen in the share
// picker, and shows Bob's camera and shared window; then the call is left, Bob goes, and Home is
// shown again. Bob's engine and the media and product servers run in a process of their own, so
// the figure is the app's alone.
//
// Each run is a fresh process (this program started again with FENLA_HOME_CALLS_RUN set), so
// one run's leftovers are not the next one's "before". Reported: the resident memory at Home
// (three seconds after it is shown, before the calls and after each), min and median over the
// runs, and the growth in per cent (aim: within 10 %), also from Home after the first call
// (which sets up some things once for the process), with the heap in use, the free space the
// allocator holds and the frame memory. The codecs, SRTP with NSS, usrsctp and FFmpeg leave at
// the call's end, and the code pages the call mapped are handed back (code_pages.h). What stays
// is the heap: a megabyte and a half more in use, and the pages it is spread over; libx265's
// written data (FFmpeg's tree brings it and it cannot be unloaded), and four idle threads.
// FENLA_HOME_CALLS_SMAPS=<prefix> writes the mappings, the threads' names and malloc's report at
// each point; FENLA_HOME_CALLS_COUNT=<n> makes n calls instead of three;
// FENLA_HOME_CALLS_STOP_AT=<point> (before, after1, ...) ends a run there without freeing
// anything, so that heaptrack's leaked memory is what was in use at that point.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <malloc.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <tuple>
#include <vector>

#include "apple/av_foundation.h"
#include "apple/core_graphics.h"
#include "apple/dispatch.h"
#include "apple/screen_capture_kit.h"
#include "base/async.h"
#include "base/code_pages.h"
#include "base/frame_memory.h"
#include "base/json.h"
#include "fenla_core/engine.h"
#include "fenla_core/http.h"
#include "fenla_desktop/call/call.h"
#include "fenla_desktop/kit/assets.h"
#include "fenla_desktop/share_picker/share_picker.h"
#include "fenla_desktop/shell/shell.h"
#include "kiln_macos/platform.h"
#include "sim_livekit/server.h"
#include "sim_product/server.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using namespace fenla_desktop;
using namespace std::chrono_literals;

constexpr const char* kRunVariable = "FENLA_HOME_CALLS_RUN";
constexpr const char* kOthersVariable = "FENLA_HOME_CALLS_OTHERS";
constexpr const char* kSecret = "home-calls-secret";
constexpr int kCalls = 3;

// A figure of /proc/self/status in MB ("VmRSS:", "RssAnon:", "RssFile:").
double status_mb(const std::string& key) {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind(key, 0) == 0) return std::atof(line.c_str() + key.size()) / 1024.0;
  }
  return 0;
}

// Threads of a call's engine (this app's or Bob's), by their names.
int call_threads() {
  int n = 0;
  for (const auto& t : fs::directory_iterator("/proc/self/task")) {
    std::ifstream comm(t.path() / "comm");
    std::string name;
    std::getline(comm, name);
    if (name.rfind("fenla-http", 0) == 0) continue;  // the shared HTTP client's, kept
    for (const char* prefix : {"fenla", "fake-camera", "screen-keep"}) {
      if (name.rfind(prefix, 0) == 0) ++n;
    }
  }
  return n;
}

// One step of the script: `act` once, then the run loop goes on until `done`.
struct Step {
  std::string what;
  std::function<void()> act;
  std::function<bool()> done;
};

// Runs the steps from the app's run loop, looking every 10 ms; a step that does not finish
// within its limit ends the script with `failed` naming it.
class Script : public std::enable_shared_from_this<Script> {
 public:
  Script(std::vector<Step> steps, kiln::App& app, std::function<std::string()> state)
      : steps_(std::move(steps)), app_(app), state_(std::move(state)) {}
  void start() { poll(); }
  std::string failed;

 private:
  void poll() {
    while (next_ < steps_.size()) {
      Step& s = steps_[next_];
      if (!acted_) {
        acted_ = true;
        started_ = std::chrono::steady_clock::now();
        if (s.act) s.act();
      }
      if (s.done && !s.done()) {
        if (std::chrono::steady_clock::now() - started_ > 60s) {
          failed = "not within 60 s: " + s.what + " (" + state_() + ")";
          app_.quit();
          return;
        }
        apple::dispatch_after(apple::dispatch_time(apple::DISPATCH_TIME_NOW, 10'000'000),
                              apple::dispatch_get_main_queue(),
                              [self = shared_from_this()] { self->poll(); });
        return;
      }
      ++next_;
      acted_ = false;
    }
    app_.quit();
  }

  std::vector<Step> steps_;
  kiln::App& app_;
  std::function<std::string()> state_;
  size_t next_ = 0;
  bool acted_ = false;
  std::chrono::steady_clock::time_point started_;
};

// Starts this program again with `role` set (and no other role), as posix_spawn answers.
int spawn_self(const char* role, const posix_spawn_file_actions_t* actions, pid_t* pid) {
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e) {
    const std::string_view v(*e);
    if (v.rfind(kRunVariable, 0) != 0 && v.rfind(kOthersVariable, 0) != 0) env.emplace_back(v);
  }
  env.push_back(std::string(role) + "=1");
  std::vector<char*> envp;
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::string self = fs::read_symlink("/proc/self/exe");
  char* argv[] = {self.data(), nullptr};
  return posix_spawn(pid, self.c_str(), actions, nullptr, argv, envp.data());
}

// The screen both processes see: one display and the window Bob shares.
void set_screen() {
  apple::control::set_displays({apple::control::Display{
      .id = 1, .bounds = apple::CGRectMake(0, 0, 1440, 900), .scale = 2}});
  apple::control::set_screen_windows({
      {.id = 7, .frame = apple::CGRectMake(100, 100, 640, 360), .title = "Notes",
       .owner = apple::control::ScreenApp{"Notes", 4242}, .rgb = 0xF0E0A0},
  });
}

// The other process: the media and product servers and Bob, on an engine of his own. It writes
// "origin <url>" and "me <token>", then answers "join" with "joined" once Bob is in the call
// with his camera and a shared window, and "leave" with "left" once his engine is gone; it ends
// at the end of its input.
int run_others() {
  const fs::path dir = fs::temp_directory_path() / ("fenla-home-calls-" + std::to_string(getpid()));
  fs::remove_all(dir);
  ::setenv("FENLA_DATA_DIR", (dir / "data").c_str(), 1);
  ::setenv("FENLA_FAKE_CAMERA", "1", 1);
  ::setenv("FENLA_NO_MIC", "1", 1);
  apple::control::set_status(apple::AVMediaTypeAudio, apple::AVAuthorizationStatusAuthorized);
  set_screen();
  auto media = ::sim::livekit::MediaServer::start({.secret = kSecret});
  if (!media.ok()) {
    std::fprintf(stderr, "media server: %s\n", media.error().to_string().c_str());
    return 1;
  }
  auto product = ::sim::product::ProductServer::start({.data_dir = (dir / "product").string(),
                                                        .media_url = (*media)->url(),
                                                        .media_secret = kSecret,
                                                        .lobby = true});
  if (!product.ok()) {
    std::fprintf(stderr, "product server: %s\n", product.error().to_string().c_str());
    return 1;
  }
  auto me = (*product)->add_account("me@example.com", "Me Myself");
  auto bob = (*product)->add_account("bob@example.com", "Bob Stone");
  if (!me.ok() || !bob.ok()) return 1;
  const std::string origin = (*product)->origin();
  std::printf("origin %s\nme %s\n", origin.c_str(), me->token.c_str());
  std::fflush(stdout);

  std::unique_ptr<fenla_core::Engine> engine;
  fenla_core::EventReceiver events;
  auto wait_for = [&](auto is) {
    for (auto until = std::chrono::steady_clock::now() + 60s; std::chrono::steady_clock::now() < until;) {
      while (auto e = events.try_recv()) {
        if (is(*e)) return true;
      }
      std::this_thread::sleep_for(10ms);
    }
    return false;
  };
  int result = 0;
  for (std::string line; result == 0 && std::getline(std::cin, line);) {
    if (line == "join") {
      auto made = fenla_core::Engine::create();
      if (!made.ok()) return 1;
      std::tie(engine, events) = std::move(made).value();
      auto answer = fenla_core::async::block_on(
          fenla_core::http::join_at(fenla_core::http::Address{origin}, "lobby", bob->token));
      if (!answer.ok()) return 1;
      auto info = fenla_core::http::read_join_info(*answer);
      if (!info.ok()) return 1;
      engine->connect(fenla_core::JoinInfo{info->url, info->token, info->room_name.value_or(""),
                                           info->identity, info->poke_key});
      if (!wait_for([](const fenla_core::Event& e) {
            return std::holds_alternative<fenla_core::event::Connected>(e);
          })) {
        std::fprintf(stderr, "Bob did not connect\n");
        result = 1;
        break;
      }
      engine->start_camera(nullptr);
      engine->start_screen_share(fenla_core::screen::SourceId::Window(7), 15, false, nullptr);
      std::printf("joined\n");
    } else if (line == "leave") {
      if (engine) engine->disconnect();
      engine.reset();
      events = {};
      std::printf("left\n");
    }
    std::fflush(stdout);
  }
  engine.reset();
  product->reset();
  media->reset();
  fs::remove_all(dir);
  return result;
}

// The other process, as this app's script sees it: lines to it, and lines from it, read without
// waiting.
class Others {
 public:
  bool start() {
    int in[2], out[2];
    if (pipe(in) != 0 || pipe(out) != 0) return false;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], STDIN_FILENO);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    posix_spawn_file_actions_addclose(&actions, in[1]);
    posix_spawn_file_actions_addclose(&actions, out[0]);
    const int spawned = spawn_self(kOthersVariable, &actions, &pid_);
    posix_spawn_file_actions_destroy(&actions);
    close(in[0]);
    close(out[1]);
    to_ = in[1];
    from_ = out[0];
    if (spawned != 0) return false;
    fcntl(from_, F_SETFL, fcntl(from_, F_GETFL) | O_NONBLOCK);
    // The servers' origin and my token come first.
    for (auto until = std::chrono::steady_clock::now() + 30s;
         (origin.empty() || token.empty()) && std::chrono::steady_clock::now() < until;) {
      pollfd p{from_, POLLIN, 0};
      poll(&p, 1, 100);
      while (auto line = next()) {
        if (line->rfind("origin ", 0) == 0) origin = line->substr(7);
        if (line->rfind("me ", 0) == 0) token = line->substr(3);
      }
    }
    return !origin.empty() && !token.empty();
  }
  void say(const std::string& line) {
    const std::string text = line + "\n";
    (void)!write(to_, text.data(), text.size());
  }
  // Whether `line` came (lines before it are dropped).
  bool heard(const std::string& line) {
    while (auto got = next()) {
      if (*got == line) return true;
    }
    return false;
  }
  ~Others() {
    if (to_ >= 0) close(to_);
    if (from_ >= 0) close(from_);
    if (pid_ > 0) waitpid(pid_, nullptr, 0);
  }
  std::string origin, token;

 private:
  std::optional<std::string> next() {
    char buf[4096];
    for (ssize_t n; (n = read(from_, buf, sizeof buf)) > 0;) pending_.append(buf, size_t(n));
    auto end = pending_.find('\n');
    if (end == std::string::npos) return std::nullopt;
    std::string line = pending_.substr(0, end);
    pending_.erase(0, end + 1);
    return line;
  }
  pid_t pid_ = -1;
  int to_ = -1, from_ = -1;
  std::string pending_;
};

// One run: the figures as "name value" lines on standard output; 0 when every step finished.
int run_once() {
  // As the program does before any thread; FENLA_HOME_CALLS_ARENAS=<n> tries another number.
  base::set_up_heap();
  if (const char* arenas = std::getenv("FENLA_HOME_CALLS_ARENAS")) {
    mallopt(M_ARENA_MAX, std::max(1, std::atoi(arenas)));
  }
  const fs::path dir = fs::temp_directory_path() / ("fenla-home-calls-" + std::to_string(getpid()));
  fs::remove_all(dir);
  ::setenv("FENLA_DATA_DIR", (dir / "data").c_str(), 1);
  ::setenv("SIM_APPLE_HEADLESS", "1", 1);
  ::setenv("FENLA_FAKE_CAMERA", "1", 1);
  ::setenv("FENLA_NO_MIC", "1", 1);

  apple::control::set_status(apple::AVMediaTypeAudio, apple::AVAuthorizationStatusAuthorized);
  set_screen();

  Others others;
  if (!others.start()) {
    std::fprintf(stderr, "the servers and Bob did not start\n");
    return 1;
  }
  const std::string origin = others.origin;

  std::map<std::string, double> figures;
  auto note = [&](const std::string& when) {
    figures["rss_" + when + "_mb"] = status_mb("VmRSS:");
    // Pages of files (the libraries' code and data) and of anonymous memory, apart.
    figures["rss_file_" + when + "_mb"] = status_mb("RssFile:");
    figures["rss_anon_" + when + "_mb"] = status_mb("RssAnon:");
    // In use by the program (mmapped blocks included), and free space the allocator holds.
    const struct mallinfo2 m = mallinfo2();
    figures["heap_used_" + when + "_mb"] = double(m.uordblks + m.hblkhd) / (1 << 20);
    figures["heap_free_" + when + "_mb"] = double(m.fordblks) / (1 << 20);
    const base::FrameMemoryFigures frames = base::frame_memory_figures();
    figures["frame_memory_used_" + when + "_mb"] = double(frames.in_use_bytes) / (1 << 20);
    figures["frame_memory_free_" + when + "_mb"] = double(frames.free_bytes) / (1 << 20);
    figures["threads_" + when] = double(std::distance(fs::directory_iterator("/proc/self/task"),
                                                      fs::directory_iterator()));
    if (const char* prefix = std::getenv("FENLA_HOME_CALLS_SMAPS")) {
      std::ifstream in("/proc/self/smaps");
      std::ofstream(std::string(prefix) + "." + when) << in.rdbuf();
      if (FILE* heap = std::fopen((std::string(prefix) + "." + when + ".malloc").c_str(), "w")) {
        malloc_info(0, heap);
        std::fclose(heap);
      }
      std::ofstream threads(std::string(prefix) + "." + when + ".threads");
      for (const auto& t : fs::directory_iterator("/proc/self/task")) {
        std::ifstream comm(t.path() / "comm");
        threads << comm.rdbuf();
      }
    }
    // Ends the run here, freeing nothing: under heaptrack, what it reports as leaked is what was
    // in use at this point.
    if (const char* stop = std::getenv("FENLA_HOME_CALLS_STOP_AT"); stop && when == stop) {
      std::fflush(nullptr);
      std::this_thread::sleep_for(std::chrono::milliseconds(500));  // heaptrack writes its last
      _exit(0);
    }
  };

  std::string failed;
  {
    auto platform = kiln_macos::platform::MacPlatform::create(false);
    platform->set_asset_source(std::make_shared<Assets>());
    auto app_ptr = kiln::App::create(platform);
    kiln::App& app = *app_ptr;
    apple::control::set_real_metal_ticks(true);
    apple::control::set_real_display_ticks(true);

    auth::Session session;
    session.server = origin;
    session.web = origin;
    session.name = "Me Myself";
    session.token = others.token;
    kiln::Entity<Shell> shell = app.new_entity(Shell(store::Store{}, std::move(session)));
    app.set_global(GlobalShell{shell});

    bool bob_in = false;
    auto call = [&]() -> std::optional<kiln::Entity<call::Call>> { return shell.read(app).call; };
    auto with_call = [&](auto fn) {
      if (auto c = call())
        c->update(app, [&](call::Call& c, kiln::Context<call::Call>& cx) { fn(c, cx); });
    };
    auto home_shown = [&] {
      const auto& s = shell.read(app);
      return s.home_window && s.account.has_value();
    };
    // Home with nothing of a call left: no call, no engine thread.
    auto at_home = [&] {
      return !call() && shell.read(app).leaving_calls.empty() && call_threads() == 0 &&
             home_shown();
    };
    auto frames_of = [](const std::optional<video_mac::VideoSlot>& slot) -> uint64_t {
      return slot && slot->sink ? slot->sink->frames() : 0;
    };
    // This app shows Bob's camera and his shared window, frames in both.
    auto shows_bob = [&] {
      auto c = call();
      if (!c) return false;
      const call::Call& now = c->read(app);
      bool camera = false;
      for (const auto& m : now.members) camera |= frames_of(m.read(app).camera) >= 10;
      bool screen = false;
      for (const auto& s : now.screens) {
        const auto& v = s.read(app).video;
        screen |= v.sink && v.sink->frames() >= 10;
      }
      return camera && screen && !now.windows.screen_windows.empty();
    };

    std::vector<Step> steps;
    // Home drawn, its first loads done and the last frames' buffers gone back (they go when
    // unused for a while), then the figure: the same wait before the calls and after each.
    auto settled = [](const char* what) {
      return Step{what, {}, [until = std::optional<std::chrono::steady_clock::time_point>()]() mutable {
                    if (!until) until = std::chrono::steady_clock::now() + base::kFrameMemoryIdle + 1s;
                    return std::chrono::steady_clock::now() >= *until;
                  }};
    };
    steps.push_back({"Home", [&] { show_home(app); }, home_shown});
    steps.push_back(settled("Home settled"));
    steps.push_back({"before", [&] { note("before"); }, {}});
    const char* count = std::getenv("FENLA_HOME_CALLS_COUNT");
    const int calls = count ? std::atoi(count) : kCalls;
    for (int i = 1; i <= calls; ++i) {
      steps.push_back({"the call connects",
                       [&] {
                         shell.update(app, [](Shell& s, kiln::Context<Shell>& cx) {
                           s.start_call(JoinTarget{"lobby", "Lobby", false}, cx);
                         });
                       },
                       [&] {
                         auto c = call();
                         return c && c->read(app).phase == call::Phase::connected;
                       }});
      steps.push_back({"Bob joins",
                       [&] {
                         bob_in = false;
                         others.say("join");
                       },
                       [&] {
                         bob_in = bob_in || others.heard("joined");
                         auto c = call();
                         return bob_in && c && !c->read(app).members.empty();
                       }});
      steps.push_back({"Bob's camera and window shown", {}, shows_bob});
      steps.push_back({"the camera on",
                       [&] { with_call([](call::Call& c, auto& cx) { c.toggle_camera(cx); }); },
                       [&] {
                         auto c = call();
                         return c && c->read(app).camera == call::CameraState::on;
                       }});
      steps.push_back({"the share picker lists the window",
                       [&] { with_call([](call::Call& c, auto& cx) { c.open_share_picker(false, cx); }); },
                       [&] {
                         auto c = call();
                         if (!c || !c->read(app).share_picker) return false;
                         bool listed = false;
                         (void)kiln::WindowHandle<share_picker::SharePicker>(*c->read(app).share_picker)
                             .update(app, [&](share_picker::SharePicker& p, kiln::Window&, auto&) {
                               listed = std::holds_alternative<share_picker::Ready>(p.sources);
                             });
                         return listed;
                       }});
      steps.push_back({"the window shared",
                       [&] {
                         auto c = call();
                         if (!c || !c->read(app).share_picker) return;
                         (void)kiln::WindowHandle<share_picker::SharePicker>(*c->read(app).share_picker)
                             .update(app, [&](share_picker::SharePicker& p, kiln::Window& w, auto& cx) {
                               p.choose(fenla_core::screen::SourceId::Window(7), 1, w, cx);
                               p.confirm(w, cx);
                             });
                       },
                       [&] {
                         auto c = call();
                         return c && c->read(app).sharing.has_value();
                       }});
      steps.push_back({"the call left and Bob gone",
                       [&] {
                         with_call([](call::Call& c, auto& cx) { c.leave_now(cx); });
                         others.say("leave");
                       },
                       [&] {
                         bob_in = bob_in && !others.heard("left");
                         return !bob_in && !call() && shell.read(app).leaving_calls.empty();
                       }});
      steps.push_back({"Home again", [&] { show_home(app); }, at_home});
      steps.push_back(settled("Home settled again"));
      steps.push_back({"after", [&, i] { note("after" + std::to_string(i)); }, {}});
    }
    // What the call shows, for a step that did not finish.
    auto state = [&]() -> std::string {
      auto c = call();
      if (!c) {
        const auto& s = shell.read(app);
        std::string out = std::string("no call, Home ") + (s.home_window ? "open" : "closed") +
                          ", leaving " + std::to_string(s.leaving_calls.size()) + ", threads";
        for (const auto& t : fs::directory_iterator("/proc/self/task")) {
          std::ifstream comm(t.path() / "comm");
          std::string name;
          std::getline(comm, name);
          out += " " + name;
        }
        return out;
      }
      const call::Call& now = c->read(app);
      std::string out = "members " + std::to_string(now.members.size()) + ", screens " +
                        std::to_string(now.screens.size()) + ", picker " +
                        (now.share_picker ? "open" : "closed") + ", sharing " +
                        (now.sharing ? "yes" : "no");
      if (now.toast) out += ", toast \"" + now.toast->text + "\"";
      return out;
    };
    auto script = std::make_shared<Script>(std::move(steps), app, state);
    platform->run([&] { script->start(); });
    failed = script->failed;
    apple::control::set_real_display_ticks(false);
    apple::control::set_real_metal_ticks(false);
  }
  fs::remove_all(dir);
  if (!failed.empty()) {
    std::fprintf(stderr, "%s\n", failed.c_str());
    return 1;
  }
  for (const auto& [name, value] : figures) std::printf("%s %.2f\n", name.c_str(), value);
  return 0;
}

// Runs this program once more as one run; its figures, or an empty map when it failed.
std::map<std::string, double> one_run() {
  int out[2];
  if (pipe(out) != 0) return {};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
  posix_spawn_file_actions_addclose(&actions, out[0]);
  pid_t pid = 0;
  const int spawned = spawn_self(kRunVariable, &actions, &pid);
  posix_spawn_file_actions_destroy(&actions);
  close(out[1]);
  std::string text;
  char buf[4096];
  for (ssize_t n; (n = read(out[0], buf, sizeof buf)) > 0;) text.append(buf, size_t(n));
  close(out[0]);
  if (spawned != 0) return {};
  int status = 0;
  waitpid(pid, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return {};
  std::map<std::string, double> figures;
  std::istringstream lines(text);
  std::string name;
  double value = 0;
  while (lines >> name >> value) figures[name] = value;
  return figures;
}

void BM_HomeAfterThreeCallsWithCameraAndScreen(benchmark::State& state) {
  const int runs = int(state.range(0));
  std::map<std::string, std::vector<double>> all;
  for (auto _ : state) {
    for (int r = 0; r < runs; ++r) {
      auto figures = one_run();
      if (figures.empty()) {
        state.SkipWithError("a run failed (its reason is on standard error)");
        return;
      }
      figures["growth_pct"] =
          (figures["rss_after3_mb"] / figures["rss_before_mb"] - 1) * 100;
      figures["growth_mb"] = figures["rss_after3_mb"] - figures["rss_before_mb"];
      // From Home after the first call, which maps the call's libraries once for the process.
      figures["growth_after_first_pct"] =
          (figures["rss_after3_mb"] / figures["rss_after1_mb"] - 1) * 100;
      figures["growth_file_mb"] = figures["rss_file_after3_mb"] - figures["rss_file_before_mb"];
      figures["growth_anon_mb"] = figures["rss_anon_after3_mb"] - figures["rss_anon_before_mb"];
      for (const auto& [name, value] : figures) all[name].push_back(value);
    }
  }
  for (auto& [name, values] : all) {
    std::sort(values.begin(), values.end());
    state.counters[name + "_min"] = values.front();
    state.counters[name + "_median"] = values[values.size() / 2];
    state.counters[name + "_max"] = values.back();
  }
}
BENCHMARK(BM_HomeAfterThreeCallsWithCameraAndScreen)
    ->Arg(5)
    ->Unit(benchmark::kSecond)
    ->Iterations(1);

// The two scans of the code pages a call maps (at its start, and at its end with nothing to hand
// back), over every object this program loads at start: the app's own code and its libraries.
void BM_CodePagesRememberedAndScanned(benchmark::State& state) {
  for (auto _ : state) {
    base::remember_code_pages();
    benchmark::DoNotOptimize(base::hand_back_code_pages());
  }
}
BENCHMARK(BM_CodePagesRememberedAndScanned)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  if (std::getenv(kOthersVariable)) return run_others();
  if (std::getenv(kRunVariable)) return run_once();
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
