#include "apple/desktop_files.h"

#include <fcntl.h>
#include <gio/gio.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/mman.h>
// glibc 2.36's header leaves out the C linkage.
extern "C" {
#include <sys/syscall.h>
}
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <vector>

#include "apple/session_bus.h"
#include "apple/worker_threads.h"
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

// What of xdg-open's output is kept for the log; what it starts may write on, and then meets a
// full file rather than a full or closed pipe (which would stall or kill it).
constexpr off_t kOutputBytes = 64 * 1024;

using Clock = std::chrono::steady_clock;

// One open or reveal running, as end_jobs() reaches it; its fields are under the registry's
// mutex. The job's own thread sets and clears its ways of being ended.
struct Job {
  bool ended = false;
  std::optional<Clock::time_point> kill_at;  // xdg-open is killed then
  int wake = -1;                             // write end of the xdg-open wait's wake-up pipe
  GCancellable* cancel = nullptr;            // the file manager call's, else null
};

// The jobs running now, and the threads of in_background(). Kept for the whole process, so that
// a job's thread never outlives it.
struct Registry {
  std::mutex mutex;
  std::set<Job*> running;
  WorkerThreads threads;
};
Registry& registry() {
  static Registry* r = new Registry();
  return *r;
}

// The job of a worker thread, else none: open() and reveal() then register one of their own.
thread_local Job* worker_job = nullptr;

// A job of a caller's own thread, registered while it lives.
class CallerJob {
 public:
  CallerJob() : job_(worker_job ? worker_job : &own_) {
    if (job_ != &own_) return;
    std::lock_guard lock(registry().mutex);
    registry().running.insert(&own_);
  }
  ~CallerJob() {
    if (job_ != &own_) return;
    std::lock_guard lock(registry().mutex);
    registry().running.erase(&own_);
  }
  CallerJob(const CallerJob&) = delete;
  CallerJob& operator=(const CallerJob&) = delete;
  Job& job() { return *job_; }

 private:
  Job own_;
  Job* job_;
};

bool ended(Job& job) {
  std::lock_guard lock(registry().mutex);
  return job.ended;
}

// Each line of what xdg-open wrote, at debug level.
void log_output(int fd) {
  const off_t written = std::min<off_t>(::lseek(fd, 0, SEEK_CUR), kOutputBytes);
  if (written <= 0) return;
  std::string text(static_cast<std::size_t>(written), '\0');
  const ssize_t n = ::pread(fd, text.data(), text.size(), 0);
  text.resize(n > 0 ? std::size_t(n) : 0);
  std::size_t start = 0;
  for (std::size_t nl; start < text.size(); start = nl + 1) {
    nl = text.find('\n', start);
    if (nl == std::string::npos) nl = text.size();
    if (nl > start)
      workspace_logger().debug("xdg-open: {}", std::string_view(text).substr(start, nl - start));
  }
}

// Runs xdg-open for `job`, which is running; end_jobs() wakes the wait, which kills xdg-open once
// its grace is over.
base::Result<void> xdg_open(const std::string& target, Job& job) {
  std::vector<std::string> args = {"xdg-open", target};
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  const int out = ::memfd_create("xdg-open output", MFD_CLOEXEC | MFD_ALLOW_SEALING);
  if (out < 0)
    return base::Error(std::string("no room for xdg-open's output: ") + std::strerror(errno));
  (void)!::ftruncate(out, kOutputBytes);
  (void)::fcntl(out, F_ADD_SEALS, F_SEAL_GROW | F_SEAL_SHRINK | F_SEAL_SEAL);
  int wake[2] = {-1, -1};
  if (::pipe2(wake, O_CLOEXEC | O_NONBLOCK) != 0) {
    ::close(out);
    return base::Error("no pipe for xdg-open");
  }
  const auto close_all = [&] {
    ::close(out);
    ::close(wake[0]);
    ::close(wake[1]);
  };
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, out, STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&actions, out, STDERR_FILENO);
  pid_t pid = 0;
  int rc = 0;
  {
    // Able to be ended from the moment it runs.
    std::lock_guard lock(registry().mutex);
    if (job.ended) {
      posix_spawn_file_actions_destroy(&actions);
      close_all();
      return base::Error("the program is ending");
    }
    rc = posix_spawnp(&pid, "xdg-open", &actions, nullptr, argv.data(), environ);
    if (rc == 0) job.wake = wake[1];
  }
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) {
    close_all();
    return base::Error(std::string("xdg-open cannot be started: ") + std::strerror(rc));
  }
  // xdg-open's end, even while something it started still holds its output.
  const int exited = int(::syscall(SYS_pidfd_open, pid, 0));
  bool killed = false;
  int status = 0;
  bool reaped = false;
  std::optional<Clock::time_point> kill_at;
  for (;;) {
    int timeout = exited >= 0 ? -1 : 100;  // without a pidfd, look every 100 ms
    if (kill_at) {
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(*kill_at - Clock::now());
      timeout =
          std::max<int>(0, std::min<long>(timeout < 0 ? left.count() : timeout, left.count()));
    }
    pollfd p[2] = {{wake[0], POLLIN, 0}, {exited, POLLIN, 0}};
    const int n = ::poll(p, exited >= 0 ? 2 : 1, timeout);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) break;
    if (p[0].revents) {
      char drain[16];
      while (::read(wake[0], drain, sizeof drain) > 0) {
      }
      std::lock_guard lock(registry().mutex);
      kill_at = job.kill_at;
    }
    if (exited >= 0 && p[1].revents) break;
    if (exited < 0 && ::waitpid(pid, &status, WNOHANG) == pid) {
      reaped = true;
      break;
    }
    if (kill_at && Clock::now() >= *kill_at && !killed) {
      ::kill(pid, SIGKILL);  // not reaped yet: the pid is still xdg-open's
      killed = true;
      kill_at.reset();
    }
  }
  {
    std::lock_guard lock(registry().mutex);
    job.wake = -1;
  }
  while (!reaped && ::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (exited >= 0) ::close(exited);
  log_output(out);
  close_all();
  if (killed) {
    workspace_logger().warn("xdg-open {} had not ended when the program did; killed", target);
    return base::Error("xdg-open was ended as the program ended");
  }
  if (!WIFEXITED(status)) return base::Error("xdg-open was ended by a signal");
  if (WEXITSTATUS(status) != 0)
    return base::Error("xdg-open exited with status " + std::to_string(WEXITSTATUS(status)));
  return base::ok();
}

std::string file_uri(const std::string& path) {
  std::error_code ec;
  auto absolute = std::filesystem::absolute(path, ec);
  gchar* uri = g_filename_to_uri(ec ? path.c_str() : absolute.c_str(), nullptr, nullptr);
  std::string out = uri ? uri : "";
  g_free(uri);
  return out;
}

// The file manager's answer to ShowItems; an error when none is on the bus or it refused.
base::Result<void> show_items(const std::string& path, Job& job) {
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
  GCancellable* cancel = g_cancellable_new();
  {
    std::lock_guard lock(registry().mutex);
    job.cancel = cancel;
    if (job.ended) g_cancellable_cancel(cancel);
  }
  GVariantBuilder uris;
  g_variant_builder_init(&uris, G_VARIANT_TYPE("as"));
  g_variant_builder_add(&uris, "s", uri.c_str());
  GVariant* reply = g_dbus_connection_call_sync(
      bus, "org.freedesktop.FileManager1", "/org/freedesktop/FileManager1",
      "org.freedesktop.FileManager1", "ShowItems", g_variant_new("(ass)", &uris, ""), nullptr,
      G_DBUS_CALL_FLAGS_NONE, kShowItemsTimeoutMs, cancel, &error);
  g_object_unref(bus);
  {
    std::lock_guard lock(registry().mutex);
    job.cancel = nullptr;
  }
  g_object_unref(cancel);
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
  CallerJob job;
  return xdg_open(target, job.job());
}

base::Result<void> reveal(const std::string& path) {
  CallerJob job;
  auto shown = show_items(path, job.job());
  if (shown) return shown;
  if (ended(job.job())) return base::Error("the program is ending");
  workspace_logger().info("{}; opening the folder instead", shown.error().to_string());
  std::filesystem::path folder = std::filesystem::path(path).parent_path();
  if (folder.empty()) folder = ".";
  return xdg_open(folder.string(), job.job());
}

void in_background(std::function<base::Result<void>()> job,
                   std::function<void(const base::Error&)> failed) {
  static std::once_flag at_exit;
  std::call_once(at_exit, [] { std::atexit([] { end_jobs(); }); });
  auto state = std::make_shared<Job>();
  // Registered before it runs, so end_jobs() never misses it.
  std::lock_guard lock(registry().mutex);
  registry().running.insert(state.get());
  registry().threads.start("desktop-open",
                           [state, job = std::move(job), failed = std::move(failed)] {
                             worker_job = state.get();
                             auto done = job();
                             bool was_ended = false;
                             {
                               std::lock_guard lock(registry().mutex);
                               registry().running.erase(state.get());
                               was_ended = state->ended;
                             }
                             if (!done && !was_ended && failed) failed(done.error());
                           });
}

void end_jobs(std::chrono::milliseconds grace) {
  WorkerThreads::Taken threads;
  {
    std::lock_guard lock(registry().mutex);
    const auto kill_at = Clock::now() + grace;
    for (Job* job : registry().running) {
      job->ended = true;
      job->kill_at = kill_at;
      if (job->wake >= 0) {
        const char c = 0;
        (void)!::write(job->wake, &c, 1);
      }
      if (job->cancel) g_cancellable_cancel(job->cancel);
    }
    threads = registry().threads.take();
  }
  threads.join();
}

}  // namespace apple::desktop_files
