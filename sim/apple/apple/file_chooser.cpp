#include "apple/file_chooser.h"

#include <fcntl.h>
#include <gio/gio.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <set>

#include "apple/session_bus.h"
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

// The dialogs running now, so that they can be ended with the program.
std::mutex& dialogs_mutex() {
  static std::mutex m;
  return m;
}
std::set<pid_t>& dialogs() {
  static std::set<pid_t> pids;
  return pids;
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

}  // namespace

Answer choose_with_portal(const Request& request) {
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
      G_VARIANT_TYPE("(o)"), G_DBUS_CALL_FLAGS_NONE, kPortalCallTimeoutMs, nullptr, &error);
  auto unsubscribe = [&] {
    g_dbus_connection_signal_unsubscribe(bus, response_sub);
    g_dbus_connection_signal_unsubscribe(bus, owner_sub);
    g_object_unref(bus);
  };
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
  while (!wait.done) g_main_context_iteration(context, TRUE);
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

Answer choose_with_zenity(const Request& request) {
  std::vector<std::string> args = zenity_arguments(request);
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return base::Error("no pipe for zenity");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
  pid_t pid = 0;
  int rc;
  {
    // Registered before it can be killed, so end_open_dialogs() never misses one.
    std::lock_guard lock(dialogs_mutex());
    rc = posix_spawnp(&pid, "zenity", &actions, nullptr, argv.data(), environ);
    if (rc == 0) dialogs().insert(pid);
  }
  posix_spawn_file_actions_destroy(&actions);
  ::close(fds[1]);
  if (rc != 0) {
    ::close(fds[0]);
    return base::Error(std::string("zenity cannot be started: ") + std::strerror(rc));
  }
  std::string output;
  char buf[4096];
  for (;;) {
    const ssize_t n = ::read(fds[0], buf, sizeof buf);
    if (n > 0) {
      output.append(buf, std::size_t(n));
    } else if (n == 0 || errno != EINTR) {
      break;
    }
  }
  ::close(fds[0]);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  {
    std::lock_guard lock(dialogs_mutex());
    dialogs().erase(pid);
  }
  if (WIFSIGNALED(status)) {
    logger().warn("the file dialog was ended by signal {}: taken as cancelled", WTERMSIG(status));
    return std::optional<std::vector<std::string>>();
  }
  const int code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  if (code == kZenityCancelled) return std::optional<std::vector<std::string>>();
  if (code != 0) return base::Error("zenity exited with status " + std::to_string(code));
  std::vector<std::string> paths = zenity_paths(output);
  if (paths.empty()) return std::optional<std::vector<std::string>>();
  return std::optional<std::vector<std::string>>(std::move(paths));
}

Answer choose(const Request& request) {
  if (session_bus_known()) {
    Answer portal = choose_with_portal(request);
    if (portal) return portal;
    logger().debug("{}; asking zenity", portal.error().to_string());
  }
  return choose_with_zenity(request);
}

void end_open_dialogs() {
  std::lock_guard lock(dialogs_mutex());
  for (pid_t pid : dialogs()) ::kill(pid, SIGTERM);
}

}  // namespace apple::file_chooser
