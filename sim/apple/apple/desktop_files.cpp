#include "apple/desktop_files.h"

#include <gio/gio.h>
#include <spawn.h>
#include <sys/wait.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <vector>

#include "apple/session_bus.h"
#include "base/log.h"

extern char** environ;

namespace apple::desktop_files {
namespace {

base::log::Logger& workspace_logger() {
  static base::log::Logger l = base::log::get("sim_apple::workspace");
  return l;
}

// How long the file manager may take to answer before the folder is opened instead.
constexpr int kShowItemsTimeoutMs = 3000;

std::string file_uri(const std::string& path) {
  std::error_code ec;
  auto absolute = std::filesystem::absolute(path, ec);
  gchar* uri = g_filename_to_uri(ec ? path.c_str() : absolute.c_str(), nullptr, nullptr);
  std::string out = uri ? uri : "";
  g_free(uri);
  return out;
}

// The file manager's answer to ShowItems; an error when none is on the bus or it refused.
base::Result<void> show_items(const std::string& path) {
  const std::string uri = file_uri(path);
  if (uri.empty()) return base::Error("the path cannot be made a file address");
  if (!session_bus_known()) return base::Error("no session bus");
  GError* error = nullptr;
  GDBusConnection* bus = session_bus_connection(&error);
  if (!bus) {
    std::string m = error->message;
    g_error_free(error);
    return base::Error("no session bus: " + m);
  }
  GVariantBuilder uris;
  g_variant_builder_init(&uris, G_VARIANT_TYPE("as"));
  g_variant_builder_add(&uris, "s", uri.c_str());
  GVariant* reply = g_dbus_connection_call_sync(
      bus, "org.freedesktop.FileManager1", "/org/freedesktop/FileManager1",
      "org.freedesktop.FileManager1", "ShowItems", g_variant_new("(ass)", &uris, ""), nullptr,
      G_DBUS_CALL_FLAGS_NONE, kShowItemsTimeoutMs, nullptr, &error);
  g_object_unref(bus);
  if (!reply) {
    std::string m = error->message;
    g_error_free(error);
    return base::Error("the file manager did not show it: " + m);
  }
  g_variant_unref(reply);
  return base::ok();
}

}  // namespace

base::Result<void> open(const std::string& target) {
  std::vector<std::string> args = {"xdg-open", target};
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = 0;
  const int rc = posix_spawnp(&pid, "xdg-open", nullptr, nullptr, argv.data(), environ);
  if (rc != 0) return base::Error(std::string("xdg-open cannot be started: ") + std::strerror(rc));
  int status = 0;
  while (waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return base::Error("xdg-open was lost");
  }
  if (!WIFEXITED(status)) return base::Error("xdg-open was ended by a signal");
  if (WEXITSTATUS(status) != 0)
    return base::Error("xdg-open exited with status " + std::to_string(WEXITSTATUS(status)));
  return base::ok();
}

base::Result<void> reveal(const std::string& path) {
  auto shown = show_items(path);
  if (shown) return shown;
  workspace_logger().info("{}; opening the folder instead", shown.error().to_string());
  std::filesystem::path folder = std::filesystem::path(path).parent_path();
  if (folder.empty()) folder = ".";
  return open(folder.string());
}

}  // namespace apple::desktop_files
