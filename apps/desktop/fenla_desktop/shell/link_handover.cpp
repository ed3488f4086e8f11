#include "fenla_desktop/shell/link_handover.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <fmt/format.h>

#include "base/log.h"
#include "fenla_desktop/store/call_link.h"

namespace fenla_desktop::links {

namespace fs = std::filesystem;

namespace {

base::log::Logger log() { return base::log::get("fenla_desktop"); }

std::string errno_text(int e) { return std::strerror(e); }

// A peer that connects and says nothing keeps the listener at most this long.
constexpr int kPeerTimeoutSeconds = 2;
// The second program waits this long for the running one's answer.
constexpr int kAnswerTimeoutSeconds = 5;

constexpr std::string_view kTaken = "ok\n";
constexpr std::string_view kRefused = "refused\n";

bool is_value_option(std::string_view arg) {
  return arg == "--server" || arg == "--reserve" || arg == "--web" || arg == "--name" ||
         arg == "--room";
}

uint64_t fnv1a(std::string_view text) {
  uint64_t h = 14695981039346656037ull;
  for (unsigned char c : text) {
    h ^= c;
    h *= 1099511628211ull;
  }
  return h;
}

void set_timeouts(int fd, int seconds) {
  timeval tv{seconds, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}

bool address_for(const fs::path& path, sockaddr_un& addr) {
  const std::string& text = path.native();
  if (text.empty() || text.size() >= sizeof addr.sun_path) return false;
  std::memset(&addr, 0, sizeof addr);
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, text.data(), text.size());
  return true;
}

// A folder only this user may enter, made with mode 0700 when missing.
base::Result<void> private_folder(const fs::path& dir, bool create) {
  if (create && mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST)
    return base::Error(fmt::format("cannot make {}: {}", dir.string(), errno_text(errno)));
  struct stat st{};
  if (lstat(dir.c_str(), &st) != 0)
    return base::Error(fmt::format("{}: {}", dir.string(), errno_text(errno)));
  if (!S_ISDIR(st.st_mode)) return base::Error(dir.string() + " is not a folder");
  if (st.st_uid != getuid()) return base::Error(dir.string() + " belongs to another user");
  if ((st.st_mode & 077) != 0) return base::Error(dir.string() + " is open to other users");
  return base::ok();
}

int connect_to(const fs::path& path, int& error) {
  sockaddr_un addr{};
  if (!address_for(path, addr)) {
    error = ENAMETOOLONG;
    return -1;
  }
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    error = errno;
    return -1;
  }
  if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    error = errno;
    close(fd);
    return -1;
  }
  return fd;
}

bool write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

// Reads up to the first line break or the end, at most `limit` bytes. Nothing when the peer
// went silent, broke off, or sent more than `limit` without a line break.
std::optional<std::string> read_line(int fd, size_t limit) {
  std::string text;
  char buf[512];
  while (text.size() <= limit) {
    ssize_t n = recv(fd, buf, sizeof buf, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::nullopt;
    if (n == 0) break;
    text.append(buf, static_cast<size_t>(n));
    if (auto nl = text.find('\n'); nl != std::string::npos) {
      text.resize(nl);
      return text.size() < limit ? std::optional(std::move(text)) : std::nullopt;
    }
  }
  if (text.size() >= limit) return std::nullopt;
  return text;
}

}  // namespace

SplitArguments split_link_arguments(std::span<const std::string> args) {
  SplitArguments out;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    if (is_value_option(arg)) {
      out.rest.push_back(arg);
      if (i + 1 < args.size()) out.rest.push_back(args[++i]);
    } else if (arg.starts_with("fenla:") || arg.starts_with("larkmoot:")) {
      out.links.push_back(arg);
    } else {
      out.rest.push_back(arg);
    }
  }
  return out;
}

bool is_acceptable_link(std::string_view text) {
  for (unsigned char c : text)
    if (c <= 0x20 || c >= 0x7f) return false;
  return parse_call_link(text).has_value();
}

base::Result<fs::path> socket_path(const fs::path& data_folder,
                                   const std::function<const char*(const char*)>& getenv) {
  std::error_code ec;
  fs::path folder = fs::weakly_canonical(fs::absolute(data_folder, ec), ec);
  if (ec) folder = data_folder.lexically_normal();
  const std::string name = fmt::format("fenla-link-{:016x}.sock", fnv1a(folder.native()));

  fs::path dir;
  const char* runtime = getenv("XDG_RUNTIME_DIR");
  if (runtime && *runtime == '/' && private_folder(runtime, false).ok()) {
    dir = runtime;
  } else {
    dir = fs::path("/tmp") / fmt::format("fenla-{}", getuid());
    auto made = private_folder(dir, true);
    if (!made.ok()) return std::move(made).context("call-link socket folder").error();
  }
  fs::path path = dir / name;
  sockaddr_un addr{};
  if (!address_for(path, addr)) return base::Error(path.string() + ": too long for a socket");
  return path;
}

base::Result<Handed> hand_over(const fs::path& socket, std::string_view url) {
  if (url.size() + 1 > kMaxMessageBytes) return Handed::refused;
  int error = 0;
  int fd = connect_to(socket, error);
  if (fd < 0) return base::Error(fmt::format("{}: {}", socket.string(), errno_text(error)));
  set_timeouts(fd, kAnswerTimeoutSeconds);
  std::string message(url);
  message += '\n';
  std::optional<std::string> answer;
  if (write_all(fd, message)) {
    shutdown(fd, SHUT_WR);
    answer = read_line(fd, 64);
  }
  close(fd);
  if (!answer) return base::Error(socket.string() + ": no answer from the running program");
  if (*answer + "\n" == kTaken) return Handed::taken;
  if (*answer + "\n" == kRefused) return Handed::refused;
  return base::Error(socket.string() + ": an answer that is neither taken nor refused");
}

base::Result<std::unique_ptr<LinkListener>> LinkListener::listen(fs::path socket,
                                                                 Deliver deliver) {
  sockaddr_un addr{};
  if (!address_for(socket, addr)) return base::Error(socket.string() + ": too long for a socket");
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return base::Error(fmt::format("socket: {}", errno_text(errno)));
  auto bind_once = [&] { return bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr); };
  if (bind_once() != 0) {
    const int bind_error = errno;
    struct stat st{};
    int probe_error = 0;
    int probe = bind_error == EADDRINUSE ? connect_to(socket, probe_error) : -1;
    if (probe >= 0) {
      close(probe);
      close(fd);
      return base::Error(socket.string() + ": another program takes links there");
    }
    // Left by a program that ended without removing it: nobody answers, so it is taken over.
    if (bind_error != EADDRINUSE || probe_error != ECONNREFUSED ||
        lstat(socket.c_str(), &st) != 0 || !S_ISSOCK(st.st_mode) || st.st_uid != getuid() ||
        unlink(socket.c_str()) != 0 || bind_once() != 0) {
      const int e = errno;
      close(fd);
      return base::Error(fmt::format("{}: {}", socket.string(),
                                     errno_text(bind_error == EADDRINUSE ? e : bind_error)));
    }
    log().info("call links: removed the stale socket {}", socket.string());
  }
  chmod(socket.c_str(), 0600);
  if (::listen(fd, 8) != 0) {
    const int e = errno;
    close(fd);
    unlink(socket.c_str());
    return base::Error(fmt::format("listen: {}", errno_text(e)));
  }
  int wake[2];
  if (pipe2(wake, O_CLOEXEC) != 0) {
    const int e = errno;
    close(fd);
    unlink(socket.c_str());
    return base::Error(fmt::format("pipe: {}", errno_text(e)));
  }
  return std::unique_ptr<LinkListener>(
      new LinkListener(std::move(socket), fd, wake, std::move(deliver)));
}

LinkListener::LinkListener(fs::path path, int fd, int wake[2], Deliver deliver)
    : path_(std::move(path)),
      fd_(fd),
      wake_read_(wake[0]),
      wake_write_(wake[1]),
      deliver_(std::move(deliver)) {
  struct stat st{};
  if (lstat(path_.c_str(), &st) == 0) inode_ = st.st_ino;
  thread_ = std::thread([this] { run(); });
}

LinkListener::~LinkListener() {
  const char stop = 1;
  (void)!write(wake_write_, &stop, 1);
  thread_.join();
  close(fd_);
  close(wake_read_);
  close(wake_write_);
  // A later program may have taken the name over: only this listener's own socket goes.
  struct stat st{};
  if (lstat(path_.c_str(), &st) == 0 && S_ISSOCK(st.st_mode) && st.st_ino == inode_)
    unlink(path_.c_str());
}

void LinkListener::run() {
  pthread_setname_np(pthread_self(), "link-handover");
  for (;;) {
    pollfd fds[2] = {{fd_, POLLIN, 0}, {wake_read_, POLLIN, 0}};
    if (poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      log().warn("call links: the socket stopped taking links: {}", errno_text(errno));
      return;
    }
    if (fds[1].revents) return;
    if (!(fds[0].revents & POLLIN)) continue;
    int client = accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (client < 0) continue;
    serve(client);
    close(client);
  }
}

void LinkListener::serve(int client) {
  ucred peer{};
  socklen_t len = sizeof peer;
  if (getsockopt(client, SOL_SOCKET, SO_PEERCRED, &peer, &len) != 0 || peer.uid != getuid()) {
    log().warn("call links: refused a connection of user {}", peer.uid);
    return;
  }
  set_timeouts(client, kPeerTimeoutSeconds);
  auto url = read_line(client, kMaxMessageBytes);
  if (!url) {
    log().warn("call links: a hand-over that broke off or was too long");
    (void)write_all(client, kRefused);
    return;
  }
  if (!is_acceptable_link(*url)) {
    log().warn("not a call link: {}", *url);
    (void)write_all(client, kRefused);
    return;
  }
  log().info("call links: taken from another start of the program: {}", *url);
  deliver_(std::move(*url));
  (void)write_all(client, kTaken);
}

}  // namespace fenla_desktop::links
