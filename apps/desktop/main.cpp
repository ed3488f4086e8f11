// fenla-desktop [--server URL] [--reserve URL] [--web URL] [--name NAME] [--room ROOM]
//   [--camera] [--regular] [fenla://join/ROOM ...]
// One program runs per data folder: a start on a folder that already has one hands its links over
// (with none, asks it to come forward) and ends; when that program takes no links within a few
// seconds (stopped, hanging as it quits, without its socket) the start ends with status 1, naming
// the folder and the program and printing the links it did not open. Otherwise sets
// up the log, reads the command line (bad usage: status 2), settles failover and restores the saved
// session before the interface starts; then launches the interface, which quits once no window and
// no call is left.
#include "fenla_desktop/shell/start.h"

#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <exception>
#include <filesystem>
#include <iostream>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "apple/app_kit.h"
#include "apple/core_video.h"
#include "apple/desktop_services.h"
#include "apple/dispatch.h"
#include "apple/foundation.h"
#include "apple/quartz_core.h"
#include "apple/security.h"
#include "apple/session_bus.h"
#include "base/frame_memory.h"
#include "base/log.h"
#include "fenla_core/failover.h"
#include "fenla_core/http.h"
#include "fenla_core/models.h"
#include "fenla_desktop/kit/assets.h"
#include "fenla_desktop/shell/launch.h"
#include "fenla_desktop/shell/link_handover.h"
#include "fenla_desktop/store/store.h"
#include "kiln/app.h"
#include "kiln_macos/accessibility.h"
#include "kiln_macos/platform.h"
#include "webrtc/audio_device.h"

namespace {

constexpr const char* kDefaultFilter = "fenla_desktop=debug,fenla_core=debug,livekit=info,warn";

// The log file under $HOME when standard error is not a terminal; standard output otherwise and
// whenever the file cannot be had.
void init_log() {
  base::log::Options options;
  options.default_filter = kDefaultFilter;
  options.terminal = base::log::Terminal::standard_output;
  const char* home = std::getenv("HOME");
  if (!isatty(STDERR_FILENO) && home) {
    std::error_code ec;
    const auto dir = std::filesystem::path(home) / "Library/Logs/Fenla";
    std::filesystem::create_directories(dir, ec);
    if (!ec) {
      const auto file = (dir / "fenla.log").string();
      (void)base::log::rotate(file, (dir / "fenla.previous.log").string());
      options.terminal = base::log::Terminal::none;
      options.file = file;
      if (base::log::init(options).ok()) return;
      options.terminal = base::log::Terminal::standard_output;
      options.file.clear();
    }
  }
  (void)base::log::init(options);
}

// The Keychain of the Linux run: the desktop's Secret Service when one answers, else a file of
// mode 0600 in the data folder (0700), so a saved session outlives the process as on a Mac.
void use_keychain_file() {
  std::filesystem::path file;
  if (const char* d = std::getenv("FENLA_DATA_DIR")) {
    file = std::filesystem::path(d) / "keychain";
  } else if (const char* l = std::getenv("LARKMOOT_DATA_DIR")) {
    file = std::filesystem::path(l) / "keychain";
  } else if (const char* home = std::getenv("HOME")) {
    file = fenla_desktop::store::support_path(home, "keychain");
  } else {
    apple::control::use_platform_keychain("");  // no folder: the service, or memory
    return;
  }
  std::error_code ec;
  if (!std::filesystem::exists(file.parent_path(), ec)) {
    std::filesystem::create_directories(file.parent_path(), ec);
    std::filesystem::permissions(file.parent_path(), std::filesystem::perms::owner_all, ec);
  }
  apple::control::use_platform_keychain(file.string());
}

std::terminate_handler previous_terminate = nullptr;

[[noreturn]] void log_terminate() {
  std::string what = "terminate called";
  if (auto e = std::current_exception()) {
    try {
      std::rethrow_exception(e);
    } catch (const std::exception& ex) {
      what = std::string("uncaught exception: ") + ex.what();
    } catch (...) {
      what = "uncaught exception of unknown type";
    }
  }
  base::log::get("fenla_desktop").error("{}", what);
  if (previous_terminate) previous_terminate();
  std::abort();
}

// SIGINT and SIGTERM end the program as quitting from the menu does. They are blocked in every
// thread from the start and taken by one thread with sigwait, which hands the quit to the main
// queue; SIGUSR1 only stops that thread.
sigset_t quit_signals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGUSR1);
  return set;
}

class QuitOnSignal {
 public:
  explicit QuitOnSignal(std::weak_ptr<kiln::App> app)
      : thread_([app = std::move(app)] {
          sigset_t set = quit_signals();
          for (;;) {
            int sig = 0;
            if (sigwait(&set, &sig) != 0 || sig == SIGUSR1) return;
            base::log::get("fenla_desktop").info("quitting on signal {}", sig);
            apple::dispatch_async(apple::dispatch_get_main_queue(), [app] {
              if (auto a = app.lock()) a->quit();
            });
          }
        }) {}
  ~QuitOnSignal() {
    pthread_kill(thread_.native_handle(), SIGUSR1);
    thread_.join();
  }

 private:
  std::thread thread_;
};

// Call links that come in while the program runs reach it as the system's open-URLs request
// on the main thread.
void open_urls_on_main(std::vector<std::string> texts) {
  apple::dispatch_async(apple::dispatch_get_main_queue(), [texts = std::move(texts)] {
    std::vector<apple::NSURL> urls;
    for (const auto& text : texts)
      if (auto url = apple::NSURL::URLWithString(apple::NSString(text))) urls.push_back(*url);
    if (!urls.empty()) apple::control::open_urls(std::move(urls));
  });
}

// Another start on this data folder brings this program forward as a second launch does on a
// Mac: the application becomes active and hears reopen, and its main window comes to the front.
void come_forward_on_main(std::weak_ptr<kiln_macos::platform::MacPlatform> weak) {
  apple::dispatch_async(apple::dispatch_get_main_queue(), [weak] {
    auto platform = weak.lock();
    auto* app = apple::NSApplication::sharedApplication();
    if (!platform || !app) return;
    platform->activate(true);
    apple::NSWindow* front = app->mainWindow();
    if (!front || !front->isVisible()) {
      front = nullptr;
      for (const auto& w : app->orderedWindows()) {
        if (w->isVisible() && w->canBecomeMainWindow()) {
          front = w.get();
          break;
        }
      }
    }
    apple::control::reopen(front != nullptr);
    auto log = base::log::get("fenla_desktop");
    if (!front) {
      log.info("another start: no window to bring to the front");
      return;
    }
    front->makeKeyAndOrderFront(nullptr);
    log.info("another start: \"{}\" brought to the front", front->title().str());
  });
}

// The keyboard layout the program reports and the screens it knows, in the log whenever the
// desktop changes them (a person checking setxkbmap or a new monitor finds them there).
void log_desktop_changes(const std::shared_ptr<kiln_macos::platform::MacPlatform>& platform) {
  std::weak_ptr<kiln_macos::platform::MacPlatform> weak = platform;
  platform->on_keyboard_layout_change([weak] {
    auto p = weak.lock();
    if (!p) return;
    const auto layout = p->keyboard_layout();
    base::log::get("fenla_desktop")
        .info("keyboard layout now {} ({})", layout.name, layout.id.empty() ? "no id" : layout.id);
  });
  // The screens' frames as AppKit has them (y up from the main screen's bottom edge).
  platform->on_displays_changed([] {
    std::string list;
    for (const auto& screen : apple::NSScreen::screens()) {
      const auto f = screen->frame();
      if (!list.empty()) list += ", ";
      list += std::to_string(int(f.size.width)) + "x" + std::to_string(int(f.size.height)) +
              " at " + std::to_string(int(f.origin.x)) + "," + std::to_string(int(f.origin.y));
    }
    base::log::get("fenla_desktop").info("screens now: {}", list.empty() ? "none" : list);
  });
}

}  // namespace

int main(int argc, char** argv) {
  // Before any thread: with no session bus, none is launched through the X server behind our back.
  apple::forgo_absent_session_bus();
  // Before any thread: memory at Home comes back to what it was after a call.
  base::set_up_heap();
  {
    sigset_t set = quit_signals();
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
  }

  std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  auto split = fenla_desktop::links::split_link_arguments(args);
  auto read = fenla_desktop::read_command_line(split.rest, fenla_desktop::default_name());
  if (auto* bad = std::get_if<fenla_desktop::BadUsage>(&read)) {
    std::cerr << bad->message << std::flush;
    return fenla_desktop::BadUsage::kExitStatus;
  }
  // One program per data folder: its lock is in the folder itself; links reach the program on a
  // socket named after the folder.
  fenla_desktop::links::FolderStart folder;
  std::string link_socket_problem;
  std::filesystem::path data_folder;
  if (auto store = fenla_desktop::store::Store::path()) {
    data_folder = store->parent_path();
    std::optional<std::filesystem::path> link_socket;
    auto path = fenla_desktop::links::socket_path(data_folder, std::getenv);
    if (path.ok())
      link_socket = *path;
    else
      link_socket_problem = path.error().to_string();
    // Before the log starts: a start that only hands over leaves the running program's log file
    // where it is. It waits a few seconds at most for that program, and says so once.
    fenla_desktop::links::Waiting waiting;
    waiting.notice = [](const std::string& text) {
      std::cerr << "fenla-desktop: " << text << "\n" << std::flush;
    };
    folder = fenla_desktop::links::start_on_folder(data_folder, link_socket, split.links, waiting);
  } else {
    folder.left = split.links;
  }
  for (const auto& link : folder.refused)
    std::cerr << "fenla-desktop: not a call link: " << fenla_desktop::links::escaped_for_log(link)
              << "\n";
  for (const auto& link : folder.unanswered)
    std::cerr << "fenla-desktop: the running fenla-desktop did not take "
              << fenla_desktop::links::escaped_for_log(link) << "\n";
  if (folder.handed) return folder.refused.empty() && folder.unanswered.empty() ? 0 : 1;
  if (folder.held) {
    // The links it did not open are printed whole, so they can be opened once that program ends.
    std::cerr << fenla_desktop::links::held_report(data_folder, folder) << std::flush;
    return 1;
  }

  init_log();
  previous_terminate = std::set_terminate(log_terminate);
  for (const auto& note : folder.notes) base::log::get("fenla_desktop").info("{}", note);
  if (!link_socket_problem.empty())
    base::log::get("fenla_desktop").warn("call links: {}", link_socket_problem);
  // The listener answers from here on, before desktop services, the keychain and the window
  // system are up: what it takes waits in the inbox until the program can open it.
  auto inbox = std::make_shared<fenla_desktop::links::LinkInbox>();
  for (auto& link : folder.left) inbox->deliver(std::move(link));
  if (folder.owner) folder.owner->start(inbox);
  auto& start = std::get<fenla_desktop::StartOptions>(read);
  if (start.failover)
    fenla_core::http::set_failover(
        fenla_core::http::Failover::make(start.failover->main, start.failover->reserve));
  // First: it may set the environment, which threads started later only read.
  webrtc::control::use_desktop_audio();
  use_keychain_file();
  for (const auto& line : apple::control::use_desktop_services())
    base::log::get("fenla_desktop").info("{}", line);
  start.session.token = fenla_desktop::restore_session_token(start.session.server);
  base::log::get("fenla_desktop").info("{}", fenla_desktop::start_line(start.session.server));

  {
    auto platform = kiln_macos::platform::MacPlatform::create(false);
    platform->set_asset_source(std::make_shared<fenla_desktop::Assets>());
    log_desktop_changes(platform);
    auto app = kiln::App::create(platform);
    // Accessibility clients read the windows' trees from the app.
    kiln_macos::accessibility::set_tree_provider(kiln_macos::accessibility::tree_provider_for(app));
    QuitOnSignal quit_on_signal(app);
    // Display links tick in real time here, with or without a display.
    apple::control::set_real_metal_ticks(true);
    apple::control::set_real_display_ticks(true);
    auto urls = fenla_desktop::register_platform_callbacks(*app);
    // Links handed over by later starts (and this start's own) waited in the inbox since the
    // folder was claimed; they go on to the call-link task from here.
    inbox->open([](std::vector<std::string> links) { open_urls_on_main(std::move(links)); },
                [weak = std::weak_ptr(platform)] { come_forward_on_main(weak); });
    // A quitting program takes no more links: a later start waits for it to end and runs itself.
    auto stop_links = app->on_app_quit([&folder](kiln::App&) -> base::async::Task<void> {
      if (folder.owner) folder.owner->stop_answering();
      co_return;
    });
    platform->run([&] { fenla_desktop::launch(start.session, std::move(urls), *app); });
    if (folder.owner) folder.owner->stop_answering();
    apple::control::set_real_display_ticks(false);
    apple::control::set_real_metal_ticks(false);
  }
  // A model download still running ends with the program, not after it.
  fenla_core::models::stop_all();
  // The folder is this program's until the end: a start waiting for it runs only now.
  folder.owner.reset();
  base::log::shutdown();
  return 0;
}
