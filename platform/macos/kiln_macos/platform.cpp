/*
 * Implements the application's platform interface on AppKit: start and stop, windows, dialogs,
 * clipboard, Keychain, menus and system callbacks. The methods share one state object guarded by a
 * mutex, which is generally released before calls that can re-enter the application. Blocking work
 * becomes a background task and dialogs become main-thread tasks; results of both travel back
 * through one-shot channels, so those callers get a receiver at once. The platform is created on
 * the main thread, and run then holds that thread until its loop ends.
 */
#include "kiln_macos/platform.h"

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

#include "apple/dispatch.h"
#include "apple/foundation.h"
#include "apple/security.h"
#include "kiln/entity.h"
#include "kiln/text.h"
#include "kiln_macos/app_delegate.h"
#include "kiln_macos/dispatcher.h"
#include "kiln_macos/display.h"
#include "kiln_macos/log.h"
#include "kiln_macos/menu_items.h"
#include "kiln_macos/window.h"
#include "kiln_macos/window_classes.h"

extern char** environ;

namespace kiln_macos::platform {

namespace {

// A pollable that runs `fn` once when first polled: how blocking or AppKit work becomes a task
// of an executor.
template <class F>
struct RunOnce {
  F fn;
  // Returning a value rather than an empty optional reports the task as finished, so the executor
  // has no reason to poll it again and fn runs once.
  std::optional<base::async::Unit> poll(base::async::Context&) {
    fn();
    return base::async::Unit{};
  }
};
template <class F>
RunOnce(F) -> RunOnce<F>;

// Spawns `work` on `executor`, detached; its result answers the returned receiver.
template <class T, class Executor, class Work>
kiln::Answer<T> answer_from(const Executor& executor, Work work) {
  // T has to be named by the caller, as it cannot be deduced from the arguments. The sender moves
  // into the task, which is why the lambda is mutable: sending uses the sender up.
  auto [tx, rx] = base::async::oneshot::channel<T>();
  executor
      .spawn(RunOnce{
          [tx = std::move(tx), work = std::move(work)]() mutable { std::move(tx).send(work()); }})
      .detach();
  // A structured binding is not moved implicitly on return, so the move has to be written out.
  return std::move(rx);
}

template <class Executor, class Work>
void spawn_detached(const Executor& executor, Work work) {
  executor.spawn(RunOnce{std::move(work)}).detach();
}

apple::NSApplication* app() { return apple::NSApplication::sharedApplication(); }

}  // namespace

// ---------------------------------------------------------------------------------------------
// Small pieces

std::vector<std::uint8_t> InstanceBufferPool::acquire() {
  // Hands out the buffer returned last, with its old contents still in it, or a new zero-filled
  // one when none is idle. The pool sets no upper limit, so a caller never waits for a buffer.
  std::lock_guard lock(m_);
  if (!idle_.empty()) {
    auto b = std::move(idle_.back());
    idle_.pop_back();
    return b;
  }
  return std::vector<std::uint8_t>(buffer_size_);
}

void InstanceBufferPool::release(std::vector<std::uint8_t> buffer) {
  // A buffer of another size is dropped here instead of pooled, so acquire can hand out idle
  // buffers without checking their size.
  if (buffer.size() != buffer_size_) return;
  std::lock_guard lock(m_);
  idle_.push_back(std::move(buffer));
}

std::size_t InstanceBufferPool::idle() const {
  std::lock_guard lock(m_);
  return idle_.size();
}

Subscription& Subscription::operator=(Subscription&& o) noexcept {
  // The self-check matters because reset would otherwise remove the very observer being moved. The
  // observer held before is removed first; the source is left with a null center, so a later reset
  // on it removes nothing.
  if (this != &o) {
    reset();
    center_ = std::exchange(o.center_, nullptr);
    token_ = std::move(o.token_);
  }
  return *this;
}

// Can be called repeatedly: after the first call both fields are empty and the removal is skipped.
void Subscription::reset() {
  if (center_ && token_) center_->removeObserver(token_.get());
  center_ = nullptr;
  token_.reset();
}

// ---------------------------------------------------------------------------------------------
// Creation

std::shared_ptr<MacPlatform> MacPlatform::create(bool headless) {
  if (!apple::pthread_main_np()) kiln::fatal("Mac platform not created on main thread");
  auto s = std::make_shared<MacPlatformState>();
  s->dispatcher = std::make_shared<MacDispatcher>();
  s->text_system = std::make_shared<kiln::PangoTextSystem>();
  s->keyboard_mapper = keyboard::mapper_for_layout(keyboard::current_layout().id);
  s->background = std::make_shared<kiln::BackgroundExecutor>();
  // The foreground executor wraps the dispatcher, so the dispatcher has to be set before this
  // point.
  s->foreground = std::make_shared<kiln::ForegroundExecutor>(
      std::make_shared<kiln::DispatcherMainThread>(s->dispatcher));
  s->instance_buffers = std::make_shared<InstanceBufferPool>(kInstanceBufferSize);
  s->general_pasteboard.emplace(apple::NSPasteboard::generalPasteboard());
  s->find_pasteboard.emplace(apple::NSPasteboard::pasteboardWithName(apple::NSPasteboardNameFind));
  s->cursor_visible = std::make_shared<std::atomic<bool>>(true);
  s->headless = headless;
  // The classes are built before the platform is handed out, so no caller can ask it for a window
  // ahead of them.
  window::build_classes();
  return std::shared_ptr<MacPlatform>(new MacPlatform(std::move(s)));
}

MacPlatform::~MacPlatform() {
  // Observers of the thermal and power states go with the platform, removed outside the lock.
  Subscription thermal, power;
  {
    std::lock_guard lock(state_->mutex);
    thermal = std::move(state_->thermal_subscription);
    power = std::move(state_->power_subscription);
  }
}

std::shared_ptr<kiln::Dispatcher> MacPlatform::dispatcher() { return state_->dispatcher; }
std::shared_ptr<kiln::TextSystem> MacPlatform::text_system() { return state_->text_system; }

void ensure_sleep_wake_observers(MacPlatformState& state) {
  {
    // The flag is read and written under the lock, but the delegate is called without it. Before
    // run has set a delegate this returns with the flag still clear, so a later call tries again.
    std::lock_guard lock(state.mutex);
    if (state.sleep_wake_observers_installed) return;
  }
  apple::NSApplication* application = apple::NSApp();
  auto* delegate =
      application ? dynamic_cast<KilnApplicationDelegate*>(application->delegate()) : nullptr;
  if (!delegate) return;  // the launch installs them
  delegate->observe_sleep_and_wake();
  std::lock_guard lock(state.mutex);
  state.sleep_wake_observers_installed = true;
}

// ---------------------------------------------------------------------------------------------
// Running

void MacPlatform::run(std::function<void()> on_launched) {
  std::unique_lock lock(state_->mutex);
  if (state_->headless) {
    // No application object to configure: the launch is now, then the run loop until stopped.
    lock.unlock();
    // There is no delegate to report the launch in this mode, so the callback runs directly,
    // before the loop starts to block. The lock is already released, which lets the callback use
    // the platform.
    if (on_launched) on_launched();
    apple::CFRunLoopRun();
    return;
  }
  state_->finished_launching = std::move(on_launched);
  lock.unlock();

  // The class passed in matters on the first request for the shared application, since that is
  // when the object is made. The cast to KilnApplication further down depends on it.
  auto* application = apple::NSApplication::sharedApplication(KilnApplication::class_object());
  lock.lock();
  // Setting running and reading the policy under one lock leaves no gap: a policy stored earlier
  // is picked up here, and one set later sees running and sends itself to AppKit.
  state_->running = true;
  std::uint8_t policy = state_->activation_policy;
  lock.unlock();
  if (policy != 0) application->setActivationPolicy(apple::NSApplicationActivationPolicyAccessory);

  // AppKit does not retain an application's delegate, so this local reference is what keeps it
  // alive while the loop runs.
  auto delegate = apple::make<KilnApplicationDelegate>();
  application->setDelegate(delegate.get());
  auto* kiln_app = dynamic_cast<KilnApplication*>(application);
  // Both links to the state are in place before the loop starts, because events can arrive as soon
  // as it does.
  if (kiln_app) kiln_app->platform = state_;
  delegate->platform = state_;
  {
    apple::AutoreleasePool pool;
    // Blocks for the application's whole life. AppKit's normal termination exits the process from
    // inside this call, so the lines below run when the loop is stopped instead.
    application->run();
  }
  // The shared application outlives this call, so its link to the state is cut. The delegate is
  // fetched again because another may have been set while the loop ran.
  if (kiln_app) kiln_app->platform.reset();
  if (auto* d = dynamic_cast<KilnApplicationDelegate*>(application->delegate()))
    d->platform.reset();
  lock.lock();
  state_->running = false;
}

void MacPlatform::quit() { queue_terminate(); }

void MacPlatform::set_initial_windowing(kiln::WindowingMode mode) {
  // Windowed is stored as policy 0 and the other mode as 1, the same numbers that
  // request_windowing and graphical_environment test.
  set_activation_policy(mode == kiln::WindowingMode::Windowed ? 0 : 1);
}

base::Result<void> MacPlatform::request_windowing(kiln::WindowingMode mode) {
  {
    // The checks sit in their own scope because set_activation_policy takes the lock again itself.
    // Asking for the mode already in force is an error: with policy 0, Windowed is refused and
    // Headless goes through.
    std::lock_guard lock(state_->mutex);
    if (state_->headless)
      return base::Error(
          "a platform created headless has no application to switch windowing modes");
    if (mode == kiln::WindowingMode::Windowed && state_->activation_policy == 0)
      return base::Error("already windowed");
    if (mode == kiln::WindowingMode::Headless && state_->activation_policy != 0)
      return base::Error("already headless");
  }
  set_initial_windowing(mode);
  return {};
}

// Run with bash -c, so the arguments after the script start at $0: the old process id is $0 and
// the path to open is $1. The loop polls every 0.1 seconds with signal 0, which tests that a
// process exists without disturbing it. After the shift only the program's own arguments remain,
// and they are passed on when there are some. The double-parenthesis test needs bash, not plain
// sh.
const std::string_view kRestartScript =
    "\n"
    "            while kill -0 $0 2> /dev/null; do\n"
    "                sleep 0.1\n"
    "            done\n"
    "            app_path=\"$1\"\n"
    "            shift\n"
    "            if (($# > 0)); then\n"
    "                open \"$app_path\" --args \"$@\"\n"
    "            else\n"
    "                open \"$app_path\"\n"
    "            fi\n"
    "        ";

namespace {
// Holds the replacement that tests install. While it is empty, restart starts a real process.
std::function<base::Result<void>(const std::vector<std::string>&)>& restart_spawner() {
  static std::function<base::Result<void>(const std::vector<std::string>&)> spawner;
  return spawner;
}

// The argument list must not be empty, and its first entry must be a path, as posix_spawn does not
// search PATH. The pointers refer into argv's strings, so argv has to stay unchanged until the
// call returns, and the list must end with a null.
base::Result<void> spawn_detached_process(const std::vector<std::string>& argv) {
  std::vector<char*> args;
  for (auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = 0;
  int rc = posix_spawn(&pid, argv[0].c_str(), nullptr, nullptr, args.data(), environ);
  // posix_spawn returns its error number instead of setting errno, so the text is made from rc.
  // Success means only that the process started, not that its work succeeded.
  if (rc != 0) return base::Error(std::strerror(rc));
  return {};
}

// The running executable's path, when it can be read.
std::optional<std::filesystem::path> current_executable() {
  std::error_code ec;
  auto p = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return std::nullopt;
  return p;
}
}  // namespace

namespace testing {
void set_restart_spawner(std::function<base::Result<void>(const std::vector<std::string>&)> f) {
  restart_spawner() = std::move(f);
}
}  // namespace testing

// Chooses what to open in order: the path given by the caller, the application bundle when it ends
// in .app, then the running executable. If none is known, an error is logged and the application
// keeps running.
void MacPlatform::restart(std::optional<std::filesystem::path> binary,
                          std::vector<std::string> args) {
  std::string pid = std::to_string(getpid());
  std::filesystem::path path;
  if (binary) {
    path = *binary;
  } else if (auto bundle = app_path(); bundle.ok() && bundle->extension() == ".app") {
    path = *bundle;
  } else if (auto exe = current_executable()) {
    path = *exe;
  } else {
    logger().error("failed to spawn restart script: {}", "the program's path is unknown");
    return;
  }
  // With process id 812, the path /Applications/K.app and one argument x, bash sees $0 = 812, $1 =
  // /Applications/K.app and $2 = x. The order must match what the script reads.
  std::vector<std::string> argv = {"/bin/bash", "-c", std::string(kRestartScript), pid,
                                   path.string()};
  for (auto& a : args) argv.push_back(std::move(a));
  auto spawned = restart_spawner() ? restart_spawner()(argv) : spawn_detached_process(argv);
  if (!spawned.ok()) {
    logger().error("failed to spawn restart script: {}", spawned.error().to_string());
    return;
  }
  // Termination is queued only once the script has started. The script waits for this process to
  // go, so a failed start must leave the application running.
  queue_terminate();
}

void MacPlatform::activate(bool ignoring_other_apps) {
  app()->activateIgnoringOtherApps(ignoring_other_apps);
}

void MacPlatform::set_activation_policy(std::uint8_t policy) {
  std::unique_lock lock(state_->mutex);
  // Any nonzero value is stored as 1. Whether to tell AppKit is decided under the lock and done
  // after it is released. Before run the value is only stored, and run applies it.
  state_->activation_policy = policy ? 1 : 0;
  bool send = state_->running && !state_->headless;
  lock.unlock();
  if (send) {
    app()->setActivationPolicy(policy ? apple::NSApplicationActivationPolicyAccessory
                                      : apple::NSApplicationActivationPolicyRegular);
  }
}

void MacPlatform::hide() { app()->hide(nullptr); }
void MacPlatform::hide_other_apps() { app()->hideOtherApplications(nullptr); }
void MacPlatform::unhide_other_apps() { app()->unhideAllApplications(nullptr); }

bool MacPlatform::graphical_environment() const {
  std::lock_guard lock(state_->mutex);
  return !state_->headless && state_->activation_policy == 0;
}

base::Result<std::filesystem::path> MacPlatform::app_path() const {
  auto* bundle = apple::NSBundle::mainBundle();
  // A program outside a bundle still gets a main bundle object, so the missing identifier is what
  // gives it away.
  if (!bundle || !bundle->bundleIdentifier())
    return base::Error("app is not running inside a bundle");
  return std::filesystem::path(bundle->bundlePath().str());
}

base::Result<std::filesystem::path> MacPlatform::path_for_auxiliary_executable(
    const std::string& name) const {
  auto* bundle = apple::NSBundle::mainBundle();
  if (!bundle || !bundle->bundleIdentifier())
    return base::Error("app is not running inside a bundle");
  auto url = bundle->URLForAuxiliaryExecutable(name);
  if (!url) return base::Error("resource not found");
  char buffer[1024];
  // The buffer must also hold the terminating NUL, so at most 1,023 bytes of path fit. A longer
  // path fails here instead of being cut short.
  if (!url->getFileSystemRepresentation_maxLength(buffer, sizeof buffer)) {
    return base::Error("url is not a file path: " + url->absoluteString().str());
  }
  return std::filesystem::path(buffer);
}

kiln::ThermalState MacPlatform::thermal_state() const {
  auto state = apple::NSProcessInfo::processInfo()->thermalState();
  // The cast relies on ThermalState numbering its values 0 to 3 in AppKit's order. A value outside
  // that range, as a later system might report, counts as nominal.
  if (state < 0 || state > 3) return kiln::ThermalState::Nominal;
  return kiln::ThermalState(state);
}

bool MacPlatform::power_mode() const {
  return apple::NSProcessInfo::processInfo()->isLowPowerModeEnabled();
}

// ---------------------------------------------------------------------------------------------
// Displays and windows

std::vector<std::shared_ptr<kiln::PlatformDisplay>> MacPlatform::displays() {
  std::vector<std::shared_ptr<kiln::PlatformDisplay>> out;
  for (auto& d : display::MacDisplay::all())
    out.push_back(std::make_shared<display::MacDisplay>(d));
  return out;
}

std::shared_ptr<kiln::PlatformDisplay> MacPlatform::primary_display() {
  return std::make_shared<display::MacDisplay>(display::MacDisplay::primary());
}

namespace {
bool is_kiln_window(apple::NSWindow* w) {
  // Matches subclasses too, and a null window gives false, so callers may pass mainWindow's result
  // unchecked.
  return w && w->isKindOfClass(apple::objc_getClass("KilnWindow"));
}
}  // namespace

std::optional<kiln::WindowId> MacPlatform::active_window() {
  apple::NSWindow* main = app()->mainWindow();
  // The main window may belong to something other than this application layer, such as a system
  // panel. It has no window id to read, so it is tested before window_id_of.
  if (!is_kiln_window(main)) return std::nullopt;
  return window::window_id_of(main);
}

std::vector<kiln::WindowId> MacPlatform::window_stack() {
  std::vector<kiln::WindowId> out;
  // AppKit lists the windows front to back, and the ids keep that order with foreign windows left
  // out.
  for (auto& w : app()->orderedWindows()) {
    if (!is_kiln_window(w.get())) continue;
    out.push_back(window::window_id_of(w.get()));
  }
  return out;
}

void MacPlatform::set_asset_source(std::shared_ptr<const kiln::AssetSource> assets) {
  std::lock_guard lock(state_->mutex);
  state_->assets = std::move(assets);
}

base::Result<std::unique_ptr<kiln::PlatformWindow>> MacPlatform::open_window(
    kiln::WindowId id, kiln::WindowOptions options) {
  return window::open_window(state_, id, std::move(options));
}

kiln::WindowAppearance MacPlatform::window_appearance() const {
  return window::appearance_from_native(app()->effectiveAppearance());
}

void MacPlatform::set_window_appearance(kiln::AppearanceChoice choice) {
  // Stays null for System. A null appearance makes the application follow the system's setting
  // again, so that case needs no assignment.
  apple::NSAppearance* appearance = nullptr;
  switch (choice) {
    case kiln::AppearanceChoice::Light:
      appearance = apple::NSAppearance::appearanceNamed(apple::NSAppearanceNameAqua);
      break;
    case kiln::AppearanceChoice::VibrantLight:
      appearance = apple::NSAppearance::appearanceNamed(apple::NSAppearanceNameVibrantLight);
      break;
    case kiln::AppearanceChoice::Dark:
      appearance = apple::NSAppearance::appearanceNamed(apple::NSAppearanceNameDarkAqua);
      break;
    case kiln::AppearanceChoice::VibrantDark:
      appearance = apple::NSAppearance::appearanceNamed(apple::NSAppearanceNameVibrantDark);
      break;
    case kiln::AppearanceChoice::System:
      break;
  }
  app()->setAppearance(appearance);
}

// ---------------------------------------------------------------------------------------------
// Desktop integration

void MacPlatform::open_url(const std::string& url) {
  auto ns = apple::NSURL::URLWithString(url);
  if (!ns) {
    logger().error("Failed to create NSURL from string: {}", url);
    return;
  }
  apple::NSWorkspace::sharedWorkspace()->openURL(*ns);
}

kiln::Answer<base::Result<void>> MacPlatform::register_url_scheme(const std::string& scheme) {
  using Out = base::Result<void>;
  // The three checks answer at once with an error, so the caller gets a receiver in every case.
  // The last one needs the system to know where the application is installed, as registration
  // takes the application's URL.
  if (!apple::NSProcessInfo::processInfo()->isOperatingSystemAtLeastVersion({12, 0, 0}))
    return kiln::answered<Out>(
        base::Error("macOS 12.0 or later is required to register URL schemes"));
  auto identifier = apple::NSBundle::mainBundle()->bundleIdentifier();
  if (!identifier)
    return kiln::answered<Out>(base::Error("Can only register URL scheme in bundled apps"));
  auto* workspace = apple::NSWorkspace::sharedWorkspace();
  auto application = workspace->URLForApplicationWithBundleIdentifier(*identifier);
  if (!application)
    return kiln::answered<Out>(base::Error("Cannot register URL scheme until app is installed"));
  // The block holds the sending end: called, it answers; dropped uncalled, the receiver ends
  // with the channel's cancellation. A second call finds the sender spent.
  auto [tx, rx] = base::async::oneshot::channel<Out>();
  // The completion block has to be copyable and a sender can only be moved, so copies of the block
  // share one sender.
  auto sender = std::make_shared<base::async::oneshot::Sender<Out>>(std::move(tx));
  workspace->setDefaultApplicationAtURL_toOpenURLsWithScheme_completionHandler(
      *application, scheme, [sender](std::optional<apple::NSError> error) {
        sender->send(url_scheme_registered(error));
      });
  return std::move(rx);
}

std::vector<std::string> open_url_strings(const std::vector<apple::NSURL>& urls) {
  std::vector<std::string> out;
  for (const auto& url : urls) {
    apple::NSString text = url.absoluteString();
    const char* utf8 = text.UTF8String();
    // A URL whose text has no UTF-8 form is logged and skipped, so the result can be shorter than
    // the input.
    if (!utf8) {
      logger().error("error converting path to string: {}", "invalid utf-8 sequence");
      continue;
    }
    out.emplace_back(utf8);
  }
  return out;
}

base::Result<void> url_scheme_registered(const std::optional<apple::NSError>& error) {
  if (error) return base::Error("Failed to register: " + error->localizedDescription.str());
  return {};
}

namespace {
// The path of a file URL that fits in 1,024 bytes (up to the first NUL).
std::optional<std::filesystem::path> file_path_of(const apple::NSURL& url) {
  if (!url.isFileURL()) return std::nullopt;
  char buffer[1024];
  if (!url.getFileSystemRepresentation_maxLength(buffer, sizeof buffer)) return std::nullopt;
  return std::filesystem::path(std::string(buffer, strnlen(buffer, sizeof buffer)));
}

// Keeps empty pieces, and a name without a dot is one piece: "notes.md.md" gives "notes", "md",
// "md", while ".md" gives "" and "md". save_panel_done counts on this when it tests for three
// pieces.
std::vector<std::string> split_dots(const std::string& name) {
  std::vector<std::string> parts;
  std::size_t start = 0;
  for (;;) {
    auto dot = name.find('.', start);
    parts.push_back(name.substr(start, dot == std::string::npos ? std::string::npos : dot - start));
    if (dot == std::string::npos) break;
    start = dot + 1;
  }
  return parts;
}
}  // namespace

std::optional<std::vector<std::filesystem::path>> open_panel_done(
    apple::NSModalResponse response, const std::vector<apple::NSURL>& urls) {
  // No value means the user cancelled. An accepted panel gives a list, which is empty when none of
  // its URLs could be turned into a path, so callers should tell the two apart.
  if (response != apple::NSModalResponseOK) return std::nullopt;
  std::vector<std::filesystem::path> paths;
  for (const auto& url : urls) {
    if (auto p = file_path_of(url)) paths.push_back(std::move(*p));
  }
  return paths;
}

std::optional<std::filesystem::path> save_panel_done(apple::NSModalResponse response,
                                                     const std::optional<apple::NSURL>& url) {
  if (response != apple::NSModalResponseOK || !url) return std::nullopt;
  auto path = file_path_of(*url);
  if (!path) return std::nullopt;
  // Some versions of the save panel append the extension a second time ("notes.md.md"). Only
  // that exact doubling is undone, and never onto a file the panel did not ask to overwrite.
  if (!apple::os_version_at_least({15, 0, 0})) return path;
  std::string name = path->filename().string();
  auto parts = split_dots(name);
  // Exactly three pieces with the last two equal are needed. "notes.md.md" qualifies; "a.b.md.md"
  // has four pieces and "archive.tar.gz" has two different endings, so both are kept. The test for
  // an empty ending leaves names such as "notes.." alone.
  if (parts.size() != 3 || parts[2].empty() || parts[1] != parts[2]) return path;
  // Cuts the last extension and its dot: "notes.md.md" has 11 characters, and 11 - 2 - 1 = 8
  // leaves "notes.md".
  auto stripped = path->parent_path() / name.substr(0, name.size() - parts[2].size() - 1);
  std::error_code ec;
  // symlink_status does not follow links, so a dangling link with that name also counts as taken.
  // If the check fails for another reason, such as a denied directory, the type is not not_found
  // either and the panel's own path is kept.
  if (std::filesystem::symlink_status(stripped, ec).type() != std::filesystem::file_type::not_found)
    return path;
  return stripped;
}

std::optional<std::size_t> prompt_answered(apple::NSModalResponse response) {
  // AppKit uses negative responses when a modal session is stopped or aborted, and converting one
  // to an unsigned size would give a huge number. Zero and above pass through unchanged, so 0 is a
  // real answer.
  if (response < 0) {
    logger().debug("prompt ended by the system (response {}): no answer", response);
    return std::nullopt;
  }
  return std::size_t(response);
}

kiln::PathsAnswer MacPlatform::prompt_for_paths(kiln::PathPromptOptions options) {
  using Out = base::Result<std::optional<std::vector<std::filesystem::path>>>;
  auto [tx, rx] = base::async::oneshot::channel<Out>();
  // The panel is made and shown in a main-thread task, and the caller gets its receiver before the
  // panel exists. The options move into the task because this call has returned by the time it
  // runs.
  spawn_detached(*state_->foreground, [tx = std::move(tx), options = std::move(options)]() mutable {
    auto panel = apple::NSOpenPanel::openPanel();
    if (!panel) {
      std::move(tx).send(Out(base::Error("macOS could not create the open dialog")));
      return;
    }
    panel->setCanChooseDirectories(options.directories);
    panel->setCanChooseFiles(options.files);
    panel->setAllowsMultipleSelection(options.multiple);
    panel->setCanCreateDirectories(true);
    panel->setResolvesAliases(false);
    if (options.prompt) panel->setPrompt(*options.prompt);
    // Made after the failure branch, which uses the sender directly. The completion block must be
    // copyable, so from here the sender is shared.
    auto sender = std::make_shared<base::async::oneshot::Sender<Out>>(std::move(tx));
    apple::NSOpenPanel* raw = panel.get();
    // The block captures the panel itself as well as the raw pointer, which keeps the panel alive
    // until the user answers; this task's own reference ends as soon as the panel is shown.
    panel->beginWithCompletionHandler([panel, raw, sender](apple::NSModalResponse response) {
      std::move(*sender).send(Out(open_panel_done(response, raw->URLs())));
    });
  });
  return std::move(rx);
}

kiln::PathAnswer MacPlatform::prompt_for_new_path(const std::filesystem::path& directory,
                                                  std::optional<std::string> suggested_name) {
  using Out = base::Result<std::optional<std::filesystem::path>>;
  auto [tx, rx] = base::async::oneshot::channel<Out>();
  // Built before the task is queued, because directory is a reference that may be gone when the
  // task runs.
  auto folder = apple::NSURL::fileURLWithPath_isDirectory(directory.string(), true);
  spawn_detached(*state_->foreground, [tx = std::move(tx), folder,
                                       name = std::move(suggested_name)]() mutable {
    auto panel = apple::NSSavePanel::savePanel();
    if (!panel) {
      std::move(tx).send(Out(base::Error("macOS could not create the save dialog")));
      return;
    }
    panel->setDirectoryURL(folder);
    if (name) panel->setNameFieldStringValue(*name);
    auto sender = std::make_shared<base::async::oneshot::Sender<Out>>(std::move(tx));
    apple::NSSavePanel* raw = panel.get();
    // As with the open panel, the captured reference keeps the panel alive until the response, and
    // raw is read only inside the block.
    panel->beginWithCompletionHandler([panel, raw, sender](apple::NSModalResponse response) {
      std::move(*sender).send(Out(save_panel_done(response, raw->URL())));
    });
  });
  return std::move(rx);
}

void MacPlatform::reveal_path(const std::filesystem::path& path) {
  std::string text = path.string();
  // AppKit strings hold text, not arbitrary bytes, so a path that is not UTF-8 is not passed on.
  if (!apple::is_utf8(text)) text.clear();
  // The workspace stand-in lives on the main thread, so the reveal is a main-thread task.
  spawn_detached(*state_->foreground, [text] {
    apple::NSWorkspace::sharedWorkspace()->selectFile_inFileViewerRootedAtPath(text, "");
  });
}

void MacPlatform::open_with_system(const std::filesystem::path& path) {
  std::string p = path.string();
  // Runs in the background because the task waits for the child process, which would otherwise
  // hold up the caller.
  spawn_detached(*state_->background, [p] {
    // The "--" ends the options, so a path beginning with a dash is still taken as a path. The
    // pointers collected below refer into these strings, so argv must not change before the spawn.
    std::vector<std::string> argv = {"open", "--", p};
    std::vector<char*> args;
    for (auto& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    pid_t pid = 0;
    int rc = posix_spawnp(&pid, "open", nullptr, nullptr, args.data(), environ);
    if (rc != 0) {
      logger().error("invoking open command: {}", std::strerror(rc));
      return;
    }
    int status = 0;
    // Waiting collects the child's exit status so that it does not linger as a zombie. A signal
    // can interrupt the wait, hence the retry on EINTR. The exit status itself is not examined.
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
  });
}

void MacPlatform::add_recent_document(const std::filesystem::path& path) {
  std::string text = path.string();
  // A path that is not UTF-8 is passed over silently, since a recent document is only a
  // convenience.
  if (!apple::is_utf8(text)) return;
  apple::NSDocumentController::sharedDocumentController()->noteNewRecentDocumentURL(
      apple::NSURL::fileURLWithPath(text));
}

void MacPlatform::set_cursor_style(kiln::CursorStyle style) {
  auto is_ours = [](apple::NSWindow* w) {
    return w && (w->isKindOfClass(apple::objc_getClass("KilnWindow")) ||
                 w->isKindOfClass(apple::objc_getClass("KilnPanel")));
  };
  apple::NSWindow* w = app()->keyWindow();
  // While a system dialog is the key window, the style goes to the main window behind it. If that
  // is not one of this layer's windows either, nothing changes.
  if (!is_ours(w)) w = app()->mainWindow();
  if (!is_ours(w)) return;
  window::set_cursor_style(w, style);
}

void MacPlatform::hide_cursor_until_mouse_moves() {
  // exchange returns the old value, so the cursor is hidden only on the change from visible to
  // hidden, and repeated calls while typing cost one atomic operation. The flag has to be set back
  // to true elsewhere before this hides the cursor again.
  if (state_->cursor_visible->exchange(false)) apple::NSCursor::setHiddenUntilMouseMoves(true);
}

bool MacPlatform::is_cursor_visible() const { return state_->cursor_visible->load(); }

bool MacPlatform::should_auto_hide_scrollbars() const {
  return apple::NSScroller::preferredScrollerStyle() == 1;
}

kiln::IdleSleepGuard MacPlatform::prevent_idle_sleep(const std::string& reason) {
  auto token =
      apple::NSProcessInfo::processInfo()->beginActivityWithOptions_reason(0xFFFFFF, reason);
  // The guard's callback ends the activity. Capturing the token keeps it alive until then, as the
  // same object must be handed back to the process info.
  return kiln::IdleSleepGuard(
      [token] { apple::NSProcessInfo::processInfo()->endActivity(token.get()); });
}

// ---------------------------------------------------------------------------------------------
// Clipboard

std::optional<kiln::ClipboardItem> MacPlatform::read_from_clipboard() {
  std::lock_guard lock(state_->mutex);
  // Both pasteboards are filled in by create, so this and the three methods below dereference the
  // optional without a test.
  return state_->general_pasteboard->read();
}

void MacPlatform::write_to_clipboard(const kiln::ClipboardItem& item) {
  std::lock_guard lock(state_->mutex);
  state_->general_pasteboard->write(item);
}

std::optional<kiln::ClipboardItem> MacPlatform::read_from_find_pasteboard() {
  std::lock_guard lock(state_->mutex);
  return state_->find_pasteboard->read();
}

void MacPlatform::write_to_find_pasteboard(const kiln::ClipboardItem& item) {
  std::lock_guard lock(state_->mutex);
  state_->find_pasteboard->write(item);
}

// ---------------------------------------------------------------------------------------------
// Credentials: internet-password items keyed by URL.

namespace {
base::Error keychain_error(const char* step, apple::OSStatus status) {
  // A cancelled prompt gets its own sentence, as it is the user's choice. Other codes are reported
  // with the step: "Update" and -50 give "keychain Update failed with OSStatus -50".
  if (status == apple::errSecUserCanceled) return base::Error("Keychain access was cancelled.");
  return base::Error("keychain " + std::string(step) + " failed with OSStatus " +
                     std::to_string(status));
}

base::Error invalid_response(const char* why) {
  return base::Error(std::string("invalid keychain response: ") + why);
}

// Names the class and the URL but no account, so it matches an item for the URL under any user
// name. Reading, updating and deleting depend on that, since their callers may not know the stored
// name.
apple::SecDictionary item_query(const std::string& url) {
  return {{apple::kSecClass, std::string(apple::kSecClassInternetPassword)},
          {apple::kSecAttrServer, url}};
}

base::Result<std::optional<kiln::Credentials>> keychain_read(const std::string& url) {
  auto query = item_query(url);
  // Asking for the attributes and the data together makes the Keychain return a dictionary holding
  // both, which is the shape the checks below expect.
  query[apple::kSecReturnAttributes] = true;
  query[apple::kSecReturnData] = true;
  apple::SecResult result;
  apple::OSStatus status = apple::SecItemCopyMatching(query, &result);
  // No item is a successful read with an empty value, not an error, so callers can tell "nothing
  // stored" from "could not read".
  if (status == apple::errSecItemNotFound) return std::optional<kiln::Credentials>();
  if (status != apple::errSecSuccess) return keychain_error("Read", status);
  if (std::holds_alternative<std::monostate>(result))
    return invalid_response("keychain returned no item");
  // From here each part is checked for presence and then for type. The result is a variant, so a
  // missing or oddly typed part becomes an error with its own message.
  auto* item = std::get_if<apple::SecDictionary>(&result);
  if (!item) return invalid_response("keychain item was not a dictionary");
  auto account = item->find(apple::kSecAttrAccount);
  if (account == item->end()) return invalid_response("account was missing from keychain item");
  auto* name = std::get_if<std::string>(&account->second);
  if (!name) return invalid_response("account was not a string");
  auto data = item->find(apple::kSecValueData);
  if (data == item->end()) return invalid_response("password was missing from keychain item");
  auto* bytes = std::get_if<apple::NSData>(&data->second);
  if (!bytes) return invalid_response("password was not data");
  return std::optional<kiln::Credentials>(kiln::Credentials{*name, bytes->vec()});
}

apple::SecDictionary new_item(const std::string& url, const std::string& username,
                              const std::vector<std::uint8_t>& password) {
  // Starts from the same fields the queries use, so an item added here is found by later reads,
  // updates and deletes.
  auto item = item_query(url);
  item[apple::kSecAttrAccount] = username;
  item[apple::kSecValueData] = apple::NSData(password);
  return item;
}

base::Result<void> keychain_write(const std::string& url, const std::string& username,
                                  const std::vector<std::uint8_t>& password) {
  apple::SecDictionary update = {{apple::kSecAttrAccount, username},
                                 {apple::kSecValueData, apple::NSData(password)}};
  // Updates first and adds only when there is nothing to update. The update carries the account
  // too, so saving under a new user name changes the existing item instead of adding a second one
  // for the URL.
  apple::OSStatus status = apple::SecItemUpdate(item_query(url), update);
  if (status == apple::errSecSuccess) return {};
  if (status != apple::errSecItemNotFound) return keychain_error("Update", status);
  status = apple::SecItemAdd(new_item(url, username, password), nullptr);
  if (status != apple::errSecSuccess) return keychain_error("Create", status);
  return {};
}

base::Result<bool> keychain_write_if_absent(const std::string& url, const std::string& username,
                                            const std::vector<std::uint8_t>& password) {
  // The Keychain keys an internet password by server and account, so an add under another user
  // name would make a second item for the URL; any item for the URL counts as existing.
  apple::SecResult found;
  apple::OSStatus status = apple::SecItemCopyMatching(item_query(url), &found);
  if (status == apple::errSecSuccess) return false;
  if (status != apple::errSecItemNotFound) return keychain_error("Read", status);
  status = apple::SecItemAdd(new_item(url, username, password), nullptr);
  if (status == apple::errSecSuccess) return true;
  // Another writer may add the item between the lookup and the add. The Keychain then reports a
  // duplicate, which means the same as finding one earlier: nothing was written.
  if (status == apple::errSecDuplicateItem) return false;
  return keychain_error("Create", status);
}

base::Result<void> keychain_delete(const std::string& url) {
  apple::OSStatus status = apple::SecItemDelete(item_query(url));
  // Deleting a URL that has no item is reported as an error, unlike reading one.
  if (status != apple::errSecSuccess) return keychain_error("Delete", status);
  return {};
}
}  // namespace

kiln::Answer<base::Result<std::optional<kiln::Credentials>>> MacPlatform::read_credentials(
    const std::string& url) {
  // Keychain calls can block while the system asks the user for access, so this and the three
  // methods below run them on the background executor. The URL is captured by value because the
  // task outlives the call.
  return answer_from<base::Result<std::optional<kiln::Credentials>>>(
      *state_->background, [url] { return keychain_read(url); });
}

kiln::Answer<base::Result<void>> MacPlatform::write_credentials(
    const std::string& url, const std::string& username, std::vector<std::uint8_t> password) {
  return answer_from<base::Result<void>>(*state_->background,
                                         [url, username, password = std::move(password)] {
                                           return keychain_write(url, username, password);
                                         });
}

kiln::Answer<base::Result<bool>> MacPlatform::write_credentials_if_not_exists(
    const std::string& url, const std::string& username, std::vector<std::uint8_t> password) {
  return answer_from<base::Result<bool>>(*state_->background,
                                         [url, username, password = std::move(password)] {
                                           return keychain_write_if_absent(url, username, password);
                                         });
}

kiln::Answer<base::Result<void>> MacPlatform::delete_credentials(const std::string& url) {
  return answer_from<base::Result<void>>(*state_->background,
                                         [url] { return keychain_delete(url); });
}

// ---------------------------------------------------------------------------------------------
// Menus

void MacPlatform::set_menus(std::vector<kiln::Menu> menus, const kiln::Keymap& keymap) {
  apple::NSApplication* application = app();
  // The lock is held while the items are built because building appends to menu_actions, which is
  // part of the shared state.
  std::unique_lock lock(state_->mutex);
  apple::NSObject* delegate = application->delegate();
  auto main_menu = apple::make<apple::NSMenu>();
  main_menu->setDelegate(delegate);
  for (const auto& menu : menus) {
    auto submenu = apple::make<apple::NSMenu>(menu.name);
    submenu->setDelegate(delegate);
    for (const auto& item : menu.items) {
      // Menu bar and dock menu append to the same vector and neither clears it, so tags of earlier
      // items stay valid. If five actions are stored already, the first new action item gets tag
      // 5.
      auto built = build_menu_item(item, delegate, state_->menu_actions, keymap);
      submenu->addItem(built.get());
    }
    // The menu bar shows items, not menus, so each menu hangs on a holder item that has a title
    // but no action of its own.
    auto holder = apple::make<apple::NSMenuItem>(menu.name, apple::SEL(), "");
    holder->setSubmenu(submenu.get());
    main_menu->addItem(holder.get());
    // AppKit keeps its list of open windows in the menu it is given here. The match is on the
    // exact title, so a translated or renamed menu is not registered.
    if (menu.name == "Window") application->setWindowsMenu(submenu.get());
  }
  lock.unlock();
  application->setMainMenu(main_menu.get());
  // Declared before the lock is taken again and destroyed at the end of the function, so the old
  // menus are freed after the unlock.
  std::optional<std::vector<kiln::Menu>> previous;
  lock.lock();
  previous = std::exchange(state_->menus, std::move(menus));
  lock.unlock();
}

std::optional<std::vector<kiln::Menu>> MacPlatform::get_menus() const {
  // The return value is copied while the lock is held, so the caller's menus are unaffected by a
  // later set_menus.
  std::lock_guard lock(state_->mutex);
  return state_->menus;
}

void MacPlatform::set_dock_menu(std::vector<kiln::MenuItem> items, const kiln::Keymap& keymap) {
  apple::NSApplication* application = app();
  std::unique_lock lock(state_->mutex);
  apple::NSObject* delegate = application->delegate();
  auto menu = apple::make<apple::NSMenu>();
  menu->setDelegate(delegate);
  for (const auto& item : items) {
    auto built = build_menu_item(item, delegate, state_->menu_actions, keymap);
    menu->addItem(built.get());
  }
  // The old dock menu is kept in a local so that its release happens after the unlock, not in the
  // middle of the assignment.
  auto previous = std::exchange(state_->dock_menu, std::move(menu));
  lock.unlock();
}

// ---------------------------------------------------------------------------------------------
// System notifications

void MacPlatform::show_system_notification(kiln::SystemNotification notification) {
  std::lock_guard lock(state_->mutex);
  // The three notification methods touch the shared notification state under the lock and pass
  // along the foreground executor for work that belongs on the main thread.
  system_notifications::show(state_->notifications, *state_->foreground, notification);
}

void MacPlatform::dismiss_system_notification(const std::string& identifier) {
  std::lock_guard lock(state_->mutex);
  system_notifications::dismiss(state_->notifications, *state_->foreground, identifier);
}

void MacPlatform::on_system_notification_response(
    std::function<void(kiln::SystemNotificationResponse)> cb) {
  std::lock_guard lock(state_->mutex);
  system_notifications::set_response_callback(state_->notifications, *state_->foreground,
                                              std::move(cb));
}

// ---------------------------------------------------------------------------------------------
// Keyboard

kiln::KeyboardLayout MacPlatform::keyboard_layout() const {
  // Asks the system on each call, while keyboard_mapper below returns the mapper stored in the
  // state.
  auto layout = keyboard::current_layout();
  return kiln::KeyboardLayout{layout.id, layout.name};
}

std::shared_ptr<const kiln::PlatformKeyboardMapper> MacPlatform::keyboard_mapper() const {
  std::lock_guard lock(state_->mutex);
  return state_->keyboard_mapper;
}

// ---------------------------------------------------------------------------------------------
// Callback registration: the slot's previous callback is dropped, then the new one stored.

namespace {
template <class F>
void store(MacPlatformState& s, F MacPlatformState::*slot, F cb) {
  // F is deduced from both the slot and the callback, so storing a callback of another signature
  // does not compile. The old callback's captures are destroyed while the lock is held, so their
  // destructors must not call back into the platform.
  std::lock_guard lock(s.mutex);
  s.*slot = nullptr;
  s.*slot = std::move(cb);
}
}  // namespace

void MacPlatform::on_quit(std::function<void()> cb) {
  store(*state_, &MacPlatformState::quit, std::move(cb));
}
void MacPlatform::on_reopen(std::function<void()> cb) {
  store(*state_, &MacPlatformState::reopen, std::move(cb));
}
void MacPlatform::on_open_urls(std::function<void(std::vector<std::string>)> cb) {
  store(*state_, &MacPlatformState::open_urls, std::move(cb));
}
void MacPlatform::on_displays_changed(std::function<void()> cb) {
  store(*state_, &MacPlatformState::displays_changed, std::move(cb));
}
void MacPlatform::on_system_sleep(std::function<void()> cb) {
  store(*state_, &MacPlatformState::system_sleep, std::move(cb));
  // The callback is stored first, so it is in place when the first event arrives. If the
  // application is not running yet, this does nothing.
  ensure_sleep_wake_observers(*state_);
}
void MacPlatform::on_system_wake(std::function<void()> cb) {
  store(*state_, &MacPlatformState::system_wake, std::move(cb));
  ensure_sleep_wake_observers(*state_);
}
void MacPlatform::on_keyboard_layout_change(std::function<void()> cb) {
  store(*state_, &MacPlatformState::keyboard_layout_changed, std::move(cb));
}
void MacPlatform::on_app_menu_action(std::function<void(const kiln::Action&)> cb) {
  store(*state_, &MacPlatformState::app_menu_action, std::move(cb));
}
void MacPlatform::on_will_open_app_menu(std::function<void()> cb) {
  store(*state_, &MacPlatformState::will_open_app_menu, std::move(cb));
}
void MacPlatform::on_validate_app_menu_command(std::function<bool(const kiln::Action&)> cb) {
  store(*state_, &MacPlatformState::validate_app_menu_command, std::move(cb));
}

namespace {
// Observes a process-info notification; each one runs `cb` on the main thread.
Subscription observe_process_info(MacPlatformState& s, const apple::NSString& name,
                                  std::function<void()> cb) {
  std::shared_ptr<kiln::ForegroundExecutor> foreground;
  {
    std::lock_guard lock(s.mutex);
    // The executor's pointer is copied under the lock, so the observer block can use it later
    // without touching the state or its mutex.
    foreground = s.foreground;
  }
  // The block and the tasks it queues share one callback object. A task queued before the
  // subscription is removed therefore still has a live callback, and may run it after the removal.
  auto shared = std::make_shared<std::function<void()>>(std::move(cb));
  auto* center = apple::NSNotificationCenter::defaultCenter();
  auto token = center->addObserverForName_object_queue_usingBlock(
      name, apple::NSProcessInfo::processInfo(), nullptr,
      [foreground, shared](apple::NSNotification*) {
        // The notification can arrive on another thread, as no queue is given, so the block only
        // queues a task and the callback itself runs on the main thread.
        spawn_detached(*foreground, [shared] { (*shared)(); });
      });
  return Subscription(center, std::move(token));
}
}  // namespace

void MacPlatform::on_thermal_state_change(std::function<void()> cb) {
  auto sub = observe_process_info(*state_, apple::NSProcessInfoThermalStateDidChangeNotification,
                                  std::move(cb));
  std::unique_lock lock(state_->mutex);
  // The new observer is registered before the swap, so no change is missed between the two. The
  // swap puts the old subscription into sub, which is destroyed on return, so its observer is
  // removed after the unlock.
  std::swap(state_->thermal_subscription, sub);
  lock.unlock();
}

void MacPlatform::on_power_mode_change(std::function<void()> cb) {
  auto sub = observe_process_info(*state_, apple::NSProcessInfoPowerStateDidChangeNotification,
                                  std::move(cb));
  std::unique_lock lock(state_->mutex);
  // Same order as for the thermal state: register, swap under the lock, and let the old observer
  // go once the lock is released.
  std::swap(state_->power_subscription, sub);
  lock.unlock();
}

}  // namespace kiln_macos::platform
