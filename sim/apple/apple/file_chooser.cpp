#include "apple/file_chooser.h"

#include <fcntl.h>
#include <gio/gio.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
// glibc 2.36's header leaves out the C linkage.
extern "C" {
#include <sys/syscall.h>
}
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <thread>

#include "apple/session_bus.h"
#include "apple/worker_threads.h"
#include "base/log.h"

extern char** environ;

namespace apple::file_chooser {
namespace {

base::log::Logger& logger() {
  static base::log::Logger l = base::log::get("sim_apple::file_chooser");
  return l;
}

// Between the paths zenity prints for a multiple choice: a control character no file name
// chosen in a dialog carries, unlike the default "|".
constexpr char kSeparator = '\x1e';

// How long the portal may take to take the request (it may be started for it); the user's
// choice itself has no limit.
constexpr int kPortalCallTimeoutMs = 10000;

// zenity's exit status for a cancelled or closed dialog.
constexpr int kZenityCancelled = 1;

// How long an ended zenity has for SIGTERM before it gets SIGKILL.
constexpr auto kZenityTermGrace = std::chrono::seconds(2);

// One dialog being shown, as end_open_dialogs() reaches it; its fields are under the registry's
// mutex. The dialog's own thread sets and clears its way of being ended.
struct Dialog {
  bool ended = false;
  int zenity_wake = -1;            // write end of the zenity wait's wake-up pipe, else -1
  GCancellable* portal = nullptr;  // the portal wait's, else null
};

// The dialogs open now, and the threads of choose_in_background(). Kept for the whole process,
// so that a dialog's thread never outlives it.
struct Registry {
  std::mutex mutex;
  std::set<Dialog*> open;
  WorkerThreads threads;
};
Registry& registry() {
  static Registry* r = new Registry();
  return *r;
}

// Under the registry's mutex.
void end_locked(Dialog& d) {
  d.ended = true;
  if (d.zenity_wake >= 0) {
    const char c = 0;
    (void)!::write(d.zenity_wake, &c, 1);
  }
  if (d.portal) g_cancellable_cancel(d.portal);
}

bool ended(Dialog& d) {
  std::lock_guard lock(registry().mutex);
  return d.ended;
}

// A dialog of a caller's own thread (choose, choose_with_*), open while it lives.
struct OpenDialog {
  Dialog dialog;
  OpenDialog() {
    std::lock_guard lock(registry().mutex);
    registry().open.insert(&dialog);
  }
  ~OpenDialog() {
    std::lock_guard lock(registry().mutex);
    registry().open.erase(&dialog);
  }
  OpenDialog(const OpenDialog&) = delete;
  OpenDialog& operator=(const OpenDialog&) = delete;
};

std::optional<std::vector<std::string>> ended_answer() {
  logger().info("the file dialog was ended by the program: taken as cancelled");
  return std::nullopt;
}

std::string folder_with_slash(std::string folder) {
  if (!folder.empty() && folder.back() != '/') folder += '/';
  return folder;
}

std::string error_text(GError* error) {
  std::string m = error ? error->message : "unknown error";
  if (error) g_error_free(error);
  return m;
}

// ----- the portal ------------------------------------------------------------------------------

struct PortalWait {
  bool done = false;
  bool answered = false;  // the portal's Response came
  guint32 response = 2;
  std::vector<std::string> paths;
  bool portal_gone = false;
};

void on_response(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*,
                 GVariant* params, gpointer data) {
  auto* wait = static_cast<PortalWait*>(data);
  GVariant* results = nullptr;
  g_variant_get(params, "(u@a{sv})", &wait->response, &results);
  if (GVariant* uris = g_variant_lookup_value(results, "uris", G_VARIANT_TYPE("as"))) {
    GVariantIter it;
    g_variant_iter_init(&it, uris);
    const gchar* uri = nullptr;
    while (g_variant_iter_next(&it, "&s", &uri)) {
      // Only local files are paths; anything else the portal offers is skipped.
      if (gchar* path = g_filename_from_uri(uri, nullptr, nullptr)) {
        wait->paths.emplace_back(path);
        g_free(path);
      }
    }
    g_variant_unref(uris);
  }
  g_variant_unref(results);
  wait->answered = true;
  wait->done = true;
}

void on_owner_changed(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*,
                      GVariant* params, gpointer data) {
  auto* wait = static_cast<PortalWait*>(data);
  const gchar *name = nullptr, *from = nullptr, *to = nullptr;
  g_variant_get(params, "(&s&s&s)", &name, &from, &to);
  if (to && !*to) {
    wait->portal_gone = true;
    wait->done = true;
  }
}

GVariant* portal_options(const Request& r, const std::string& token) {
  GVariantBuilder b;
  g_variant_builder_init(&b, G_VARIANT_TYPE("a{sv}"));
  g_variant_builder_add(&b, "{sv}", "handle_token", g_variant_new_string(token.c_str()));
  g_variant_builder_add(&b, "{sv}", "modal", g_variant_new_boolean(TRUE));
  if (!r.title.empty())
    g_variant_builder_add(&b, "{sv}", "accept_label", g_variant_new_string(r.title.c_str()));
  if (!r.save) {
    g_variant_builder_add(&b, "{sv}", "multiple", g_variant_new_boolean(r.multiple));
    g_variant_builder_add(&b, "{sv}", "directory",
                          g_variant_new_boolean(r.directories && !r.files));
  } else if (!r.name.empty()) {
    g_variant_builder_add(&b, "{sv}", "current_name", g_variant_new_string(r.name.c_str()));
  }
  if (!r.folder.empty()) {
    g_variant_builder_add(&b, "{sv}", "current_folder",
                          g_variant_new_bytestring(r.folder.c_str()));
  }
  if (!r.extensions.empty()) {
    GVariantBuilder patterns;
    g_variant_builder_init(&patterns, G_VARIANT_TYPE("a(us)"));
    for (const auto& e : r.extensions)
      g_variant_builder_add(&patterns, "(us)", 0u, ("*." + e).c_str());
    GVariantBuilder filters;
    g_variant_builder_init(&filters, G_VARIANT_TYPE("a(sa(us))"));
    g_variant_builder_add(&filters, "(sa(us))", "Allowed files", &patterns);
    g_variant_builder_add(&b, "{sv}", "filters", g_variant_builder_end(&filters));
  }
  return g_variant_builder_end(&b);
}

// The request object the portal will answer on: its path is made of our name on the bus and the
// token we chose, so the answer can be listened for before the request is sent.
std::string request_path(GDBusConnection* bus, const std::string& token) {
  std::string sender = g_dbus_connection_get_unique_name(bus);
  if (!sender.empty() && sender[0] == ':') sender.erase(0, 1);
  for (char& c : sender)
    if (c == '.') c = '_';
  return "/org/freedesktop/portal/desktop/request/" + sender + "/" + token;
}

gboolean on_ended(GCancellable*, gpointer data) {
  static_cast<PortalWait*>(data)->done = true;
  return G_SOURCE_REMOVE;
}

// How long closing a portal's request may wait for the bus to take the message (at the program's
// end the main thread waits for it).
constexpr auto kCloseFlushLimit = std::chrono::milliseconds(500);

// A flush of the bus that its waiter may give up on: the last of the waiter and the flush's
// answer frees it.
struct Flush {
  std::atomic<int> holders{2};
  std::atomic<bool> done{false};
  void let_go() {
    if (--holders == 0) delete this;
  }
};

void on_flushed(GObject* bus, GAsyncResult* result, gpointer data) {
  g_dbus_connection_flush_finish(G_DBUS_CONNECTION(bus), result, nullptr);
  auto* flush = static_cast<Flush*>(data);
  flush->done = true;
  flush->let_go();
}

gboolean on_flush_limit(gpointer data) {
  *static_cast<bool*>(data) = true;
  return G_SOURCE_REMOVE;
}

// Closes the portal's request (its dialog goes) without waiting for an answer, and gives the bus
// at most kCloseFlushLimit to send it: a portal or bus that no longer answers cannot hold the
// program's end. Runs on the dialog's thread, whose default context is `context`.
void close_request(GDBusConnection* bus, const std::string& path, GMainContext* context) {
  GDBusMessage* m = g_dbus_message_new_method_call("org.freedesktop.portal.Desktop", path.c_str(),
                                                   "org.freedesktop.portal.Request", "Close");
  g_dbus_message_set_flags(m, G_DBUS_MESSAGE_FLAGS_NO_REPLY_EXPECTED);
  g_dbus_connection_send_message(bus, m, G_DBUS_SEND_MESSAGE_FLAGS_NONE, nullptr, nullptr);
  g_object_unref(m);
  auto* flush = new Flush();
  g_dbus_connection_flush(bus, nullptr, on_flushed, flush);
  bool over = false;
  GSource* limit = g_timeout_source_new(guint(kCloseFlushLimit.count()));
  g_source_set_callback(limit, on_flush_limit, &over, nullptr);
  g_source_attach(limit, context);
  while (!flush->done && !over) g_main_context_iteration(context, TRUE);
  g_source_destroy(limit);
  g_source_unref(limit);
  if (!flush->done) logger().warn("the session bus did not take the dialog's close in time");
  flush->let_go();
}

// The portal's dialog for `dialog`, which is open; end_open_dialogs() cancels its wait.
Answer portal_for(const Request& request, Dialog& dialog) {
  if (!session_bus_known()) return base::Error("no session bus");
  GMainContext* context = g_main_context_new();
  g_main_context_push_thread_default(context);
  struct Cleanup {
    GMainContext* context;
    ~Cleanup() {
      g_main_context_pop_thread_default(context);
      g_main_context_unref(context);
    }
  } cleanup{context};

  GError* error = nullptr;
  GDBusConnection* bus = session_bus_connection(&error);
  if (!bus) return base::Error("no session bus: " + error_text(error));
  GCancellable* cancel = g_cancellable_new();
  {
    std::lock_guard lock(registry().mutex);
    dialog.portal = cancel;
    if (dialog.ended) g_cancellable_cancel(cancel);
  }
  struct Unregister {
    Dialog& dialog;
    GCancellable* cancel;
    ~Unregister() {
      {
        std::lock_guard lock(registry().mutex);
        dialog.portal = nullptr;
      }
      g_object_unref(cancel);
    }
  } unregister{dialog, cancel};
  static std::atomic<unsigned> counter{0};
  const std::string token =
      "fenla" + std::to_string(::getpid()) + "_" + std::to_string(++counter);
  PortalWait wait;
  std::string path = request_path(bus, token);
  guint response_sub = g_dbus_connection_signal_subscribe(
      bus, nullptr, "org.freedesktop.portal.Request", "Response", path.c_str(), nullptr,
      G_DBUS_SIGNAL_FLAGS_NONE, on_response, &wait, nullptr);
  guint owner_sub = g_dbus_connection_signal_subscribe(
      bus, "org.freedesktop.DBus", "org.freedesktop.DBus", "NameOwnerChanged",
      "/org/freedesktop/DBus", "org.freedesktop.portal.Desktop", G_DBUS_SIGNAL_FLAGS_NONE,
      on_owner_changed, &wait, nullptr);
  GVariant* reply = g_dbus_connection_call_sync(
      bus, "org.freedesktop.portal.Desktop", "/org/freedesktop/portal/desktop",
      "org.freedesktop.portal.FileChooser", request.save ? "SaveFile" : "OpenFile",
      g_variant_new("(ss@a{sv})", "", request.title.c_str(), portal_options(request, token)),
      G_VARIANT_TYPE("(o)"), G_DBUS_CALL_FLAGS_NONE, kPortalCallTimeoutMs, cancel, &error);
  auto unsubscribe = [&] {
    g_dbus_connection_signal_unsubscribe(bus, response_sub);
    g_dbus_connection_signal_unsubscribe(bus, owner_sub);
    g_object_unref(bus);
  };
  if (!reply && g_cancellable_is_cancelled(cancel)) {
    // The portal may have taken the request already: its dialog goes too.
    close_request(bus, path, context);
    unsubscribe();
    g_clear_error(&error);
    return ended_answer();
  }
  if (!reply) {
    unsubscribe();
    return base::Error("no desktop portal answered: " + error_text(error));
  }
  const gchar* handle = nullptr;
  g_variant_get(reply, "(&o)", &handle);
  if (handle && path != handle) {
    // An older portal chose its own path: listen there (an answer this fast is not a user's).
    g_dbus_connection_signal_unsubscribe(bus, response_sub);
    path = handle;
    response_sub = g_dbus_connection_signal_subscribe(
        bus, nullptr, "org.freedesktop.portal.Request", "Response", path.c_str(), nullptr,
        G_DBUS_SIGNAL_FLAGS_NONE, on_response, &wait, nullptr);
  }
  g_variant_unref(reply);
  GSource* ending = g_cancellable_source_new(cancel);
  g_source_set_callback(ending, G_SOURCE_FUNC(on_ended), &wait, nullptr);
  g_source_attach(ending, context);
  while (!wait.done) g_main_context_iteration(context, TRUE);
  g_source_destroy(ending);
  g_source_unref(ending);
  if (g_cancellable_is_cancelled(cancel) && !wait.answered) {
    close_request(bus, path, context);
    unsubscribe();
    return ended_answer();
  }
  unsubscribe();
  if (wait.portal_gone) {
    logger().warn("the desktop portal ended during the choice: taken as cancelled");
    return std::optional<std::vector<std::string>>();
  }
  // 0: chosen; 1: cancelled by the user; 2: ended some other way.
  if (wait.response != 0) {
    if (wait.response != 1) logger().warn("the file chooser ended with {}", wait.response);
    return std::optional<std::vector<std::string>>();
  }
  return std::optional<std::vector<std::string>>(std::move(wait.paths));
}

}  // namespace

Answer choose_with_portal(const Request& request) {
  OpenDialog open;
  return portal_for(request, open.dialog);
}

std::vector<std::string> zenity_arguments(const Request& r) {
  std::vector<std::string> args = {"zenity", "--file-selection"};
  if (!r.title.empty()) args.push_back("--title=" + r.title);
  if (r.save) {
    args.push_back("--save");
    args.push_back("--confirm-overwrite");
    if (!r.folder.empty() || !r.name.empty())
      args.push_back("--filename=" + (r.folder.empty() ? "" : folder_with_slash(r.folder)) + r.name);
  } else {
    if (r.directories && !r.files) args.push_back("--directory");
    if (r.multiple) {
      args.push_back("--multiple");
      args.push_back(std::string("--separator=") + kSeparator);
    }
    if (!r.folder.empty()) args.push_back("--filename=" + folder_with_slash(r.folder));
  }
  if (!r.extensions.empty()) {
    std::string filter = "Allowed files |";
    for (const auto& e : r.extensions) filter += " *." + e;
    args.push_back("--file-filter=" + filter);
  }
  return args;
}

std::vector<std::string> zenity_paths(std::string_view output) {
  while (!output.empty() && output.back() == '\n') output.remove_suffix(1);
  std::vector<std::string> out;
  while (!output.empty()) {
    const auto at = output.find(kSeparator);
    std::string_view one = output.substr(0, at);
    if (!one.empty()) out.emplace_back(one);
    if (at == std::string_view::npos) break;
    output.remove_prefix(at + 1);
  }
  return out;
}

namespace {

// Logs each whole line of zenity's standard error (GTK's and dconf's warnings) at debug level,
// keeping a partial last line for the next read.
void log_noise(std::string& noise, bool all) {
  std::size_t start = 0;
  for (std::size_t nl; (nl = noise.find('\n', start)) != std::string::npos; start = nl + 1) {
    if (nl > start) logger().debug("zenity: {}", std::string_view(noise).substr(start, nl - start));
  }
  noise.erase(0, start);
  if (all && !noise.empty()) {
    logger().debug("zenity: {}", noise);
    noise.clear();
  }
}

// Reads what is there on `fd` (non-blocking) into `into`; false at its end.
bool read_some(int fd, std::string& into) {
  char buf[4096];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n > 0) {
      into.append(buf, std::size_t(n));
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else {
      return n < 0 && errno == EAGAIN;
    }
  }
}

// zenity's dialog for `dialog`, which is open; end_open_dialogs() wakes the wait, which then
// ends zenity (SIGTERM, SIGKILL after a grace).
Answer zenity_for(const Request& request, Dialog& dialog) {
  std::vector<std::string> args = zenity_arguments(request);
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  // [0]: its standard output (the paths), [1]: its standard error, [2]: our wake-up.
  int pipes[3][2] = {{-1, -1}, {-1, -1}, {-1, -1}};
  auto close_all = [&] {
    for (auto& p : pipes)
      for (int& fd : p)
        if (fd >= 0) ::close(std::exchange(fd, -1));
  };
  for (auto& p : pipes) {
    if (::pipe2(p, O_CLOEXEC) != 0) {
      close_all();
      return base::Error("no pipe for zenity");
    }
  }
  for (auto& p : pipes) ::fcntl(p[0], F_SETFL, O_NONBLOCK);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, pipes[0][1], STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&actions, pipes[1][1], STDERR_FILENO);
  pid_t pid = 0;
  int rc = 0;
  {
    // Able to be ended from the moment it runs.
    std::lock_guard lock(registry().mutex);
    if (dialog.ended) {
      posix_spawn_file_actions_destroy(&actions);
      close_all();
      return ended_answer();
    }
    rc = posix_spawnp(&pid, "zenity", &actions, nullptr, argv.data(), environ);
    if (rc == 0) dialog.zenity_wake = pipes[2][1];
  }
  posix_spawn_file_actions_destroy(&actions);
  ::close(std::exchange(pipes[0][1], -1));
  ::close(std::exchange(pipes[1][1], -1));
  if (rc != 0) {
    close_all();
    return base::Error(std::string("zenity cannot be started: ") + std::strerror(rc));
  }
  // zenity's end, even while something it started still holds its output open.
  // glibc 2.36 declares pidfd_open without C linkage for C++: the system call itself.
  const int exited = int(::syscall(SYS_pidfd_open, pid, 0));
  std::string output, noise;
  pollfd p[4] = {{pipes[0][0], POLLIN, 0}, {pipes[1][0], POLLIN, 0}, {pipes[2][0], POLLIN, 0},
                 {exited, POLLIN, 0}};
  std::optional<std::chrono::steady_clock::time_point> kill_at;
  while (p[0].fd >= 0 || p[1].fd >= 0) {
    int timeout = -1;
    if (kill_at) {
      const auto left = *kill_at - std::chrono::steady_clock::now();
      timeout = int(std::max<long>(0, std::chrono::ceil<std::chrono::milliseconds>(left).count()));
    }
    const int n = ::poll(p, 4, timeout);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) break;
    if (n == 0 && kill_at) {
      logger().warn("zenity outlived SIGTERM; killed");
      ::kill(pid, SIGKILL);  // not reaped yet: the pid is still zenity's
      kill_at.reset();
      continue;
    }
    if (p[0].revents && !read_some(p[0].fd, output)) p[0].fd = -1;
    if (p[1].revents) {
      if (!read_some(p[1].fd, noise)) p[1].fd = -1;
      log_noise(noise, false);
    }
    if (p[2].revents) {
      ::kill(pid, SIGTERM);
      kill_at = std::chrono::steady_clock::now() + kZenityTermGrace;
      p[2].fd = -1;
    }
    if (p[3].revents) {
      // What it wrote before it ended is all in the pipes now.
      if (p[0].fd >= 0) read_some(p[0].fd, output);
      if (p[1].fd >= 0) read_some(p[1].fd, noise);
      break;
    }
  }
  log_noise(noise, true);
  {
    std::lock_guard lock(registry().mutex);
    dialog.zenity_wake = -1;
  }
  close_all();
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (exited >= 0) ::close(exited);
  if (ended(dialog)) return ended_answer();
  if (WIFSIGNALED(status)) {
    logger().warn("the file dialog was ended by signal {} from outside: taken as cancelled",
                  WTERMSIG(status));
    return std::optional<std::vector<std::string>>();
  }
  const int code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  if (code == kZenityCancelled) return std::optional<std::vector<std::string>>();
  if (code != 0) return base::Error("zenity exited with status " + std::to_string(code));
  std::vector<std::string> paths = zenity_paths(output);
  if (paths.empty()) return std::optional<std::vector<std::string>>();
  return std::optional<std::vector<std::string>>(std::move(paths));
}

Answer choose_for(const Request& request, Dialog& dialog) {
  if (session_bus_known()) {
    Answer portal = portal_for(request, dialog);
    if (portal) return portal;
    logger().debug("{}; asking zenity", portal.error().to_string());
  }
  return zenity_for(request, dialog);
}

}  // namespace

Answer choose_with_zenity(const Request& request) {
  OpenDialog open;
  return zenity_for(request, open.dialog);
}

Answer choose(const Request& request) {
  OpenDialog open;
  return choose_for(request, open.dialog);
}

void choose_in_background(Request request, std::function<void(Answer)> answered) {
  auto dialog = std::make_shared<Dialog>();
  // Open before it runs, so end_open_dialogs() never misses it.
  std::lock_guard lock(registry().mutex);
  registry().open.insert(dialog.get());
  registry().threads.start("file-dialog",
                           [dialog, request = std::move(request), answered = std::move(answered)] {
                             Answer answer = choose_for(request, *dialog);
                             {
                               std::lock_guard lock(registry().mutex);
                               registry().open.erase(dialog.get());
                             }
                             answered(std::move(answer));
                           });
}

void end_open_dialogs() {
  WorkerThreads::Taken threads;
  {
    std::lock_guard lock(registry().mutex);
    for (Dialog* d : registry().open) end_locked(*d);
    threads = registry().threads.take();
  }
  threads.join();
}

}  // namespace apple::file_chooser
