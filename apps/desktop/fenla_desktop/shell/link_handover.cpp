#include "fenla_desktop/shell/link_handover.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sys/file.h>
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

// One line from a peer: up to the first line break or the end, at most `limit` bytes.
struct Line {
  enum class Status { whole, too_long, broke_off };
  Status status;
  std::string text;  // with `too_long`, what came before the limit
};

Line read_line(int fd, size_t limit) {
  std::string text;
  char buf[512];
  while (text.size() < limit) {
    ssize_t n = recv(fd, buf, sizeof buf, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return {Line::Status::broke_off, std::move(text)};
    if (n == 0) return {Line::Status::whole, std::move(text)};
    text.append(buf, static_cast<size_t>(n));
    if (auto nl = text.find('\n'); nl != std::string::npos && nl < limit) {
      text.resize(nl);
      return {Line::Status::whole, std::move(text)};
    }
  }
  text.resize(limit);
  return {Line::Status::too_long, std::move(text)};
}

// Sends one line to the program listening on `socket` and reads its one-line answer.
base::Result<std::string> ask(const fs::path& socket, std::string_view line) {
  int error = 0;
  int fd = connect_to(socket, error);
  if (fd < 0) return base::Error(fmt::format("{}: {}", socket.string(), errno_text(error)));
  set_timeouts(fd, kAnswerTimeoutSeconds);
  std::string message(line);
  message += '\n';
  std::optional<Line> answer;
  if (write_all(fd, message)) {
    shutdown(fd, SHUT_WR);
    answer = read_line(fd, 64);
  }
  close(fd);
  if (!answer || answer->status != Line::Status::whole || answer->text.empty())
    return base::Error(socket.string() + ": no answer from the running program");
  return std::move(answer->text) + "\n";
}

fs::path beside(const fs::path& socket, std::string_view suffix) {
  return fs::path(socket.native() + std::string(suffix));
}

// A lock file of this user's, opened (made with mode 0600 when missing) without following a link.
int open_lock(const fs::path& path, int& error) {
  int fd = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) error = errno;
  return fd;
}

int lock_file(int fd, int how) {
  int rc;
  while ((rc = flock(fd, how)) != 0 && errno == EINTR) {
  }
  return rc;
}

// Claims and the end of an owner take turns on this lock, so a start that finds the folder held
// finds its owner listening.
constexpr std::string_view kTurnSuffix = ".claim";
// Held by the folder's program for its whole run.
constexpr std::string_view kOwnerSuffix = ".lock";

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
  auto answer = ask(socket, url);
  if (!answer.ok()) return std::move(answer).error();
  if (*answer == kTaken) return Handed::taken;
  if (*answer == kRefused) return Handed::refused;
  return base::Error(socket.string() + ": an answer that is neither taken nor refused");
}

base::Result<void> come_forward(const fs::path& socket) {
  auto answer = ask(socket, kComeForwardMessage);
  if (!answer.ok()) return std::move(answer).error();
  if (*answer != kTaken) return base::Error(socket.string() + ": the running program refused");
  return base::ok();
}

base::Result<std::unique_ptr<LinkListener>> LinkListener::claim(fs::path socket) {
  sockaddr_un addr{};
  if (!address_for(socket, addr)) return base::Error(socket.string() + ": too long for a socket");
  int error = 0;
  const int turn = open_lock(beside(socket, kTurnSuffix), error);
  if (turn < 0)
    return base::Error(fmt::format("{}{}: {}", socket.string(), kTurnSuffix, errno_text(error)));
  // The turn ends with this function, whatever it answers.
  struct EndTurn {
    int fd;
    ~EndTurn() { close(fd); }
  } end_turn{turn};
  if (lock_file(turn, LOCK_EX) != 0)
    return base::Error(fmt::format("{}{}: {}", socket.string(), kTurnSuffix, errno_text(errno)));
  const int lock = open_lock(beside(socket, kOwnerSuffix), error);
  if (lock < 0)
    return base::Error(fmt::format("{}{}: {}", socket.string(), kOwnerSuffix, errno_text(error)));
  if (lock_file(lock, LOCK_EX | LOCK_NB) != 0) {
    const int e = errno;
    close(lock);
    if (e == EWOULDBLOCK) return HeldByAnother{socket.string()};
    return base::Error(fmt::format("{}{}: {}", socket.string(), kOwnerSuffix, errno_text(e)));
  }
  auto fail = [&](std::string message) {
    close(lock);
    return base::Error(std::move(message));
  };
  // Owners hold the lock for life: a socket found now was left by a program that ended.
  bool replaced = false;
  struct stat st{};
  if (lstat(socket.c_str(), &st) == 0) {
    if (!S_ISSOCK(st.st_mode) || st.st_uid != getuid())
      return fail(socket.string() + ": something else than this user's socket is there");
    if (unlink(socket.c_str()) != 0)
      return fail(fmt::format("{}: {}", socket.string(), errno_text(errno)));
    replaced = true;
  }
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return fail(fmt::format("socket: {}", errno_text(errno)));
  if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    const int e = errno;
    close(fd);
    return fail(fmt::format("{}: {}", socket.string(), errno_text(e)));
  }
  chmod(socket.c_str(), 0600);
  if (::listen(fd, 8) != 0) {
    const int e = errno;
    close(fd);
    unlink(socket.c_str());
    return fail(fmt::format("listen: {}", errno_text(e)));
  }
  return std::unique_ptr<LinkListener>(new LinkListener(std::move(socket), fd, lock, replaced));
}

base::Result<std::unique_ptr<LinkListener>> LinkListener::listen(fs::path socket,
                                                                 Deliver deliver,
                                                                 ComeForward come_forward) {
  auto claimed = claim(std::move(socket));
  if (claimed.ok()) (*claimed)->start(std::move(deliver), std::move(come_forward));
  return claimed;
}

LinkListener::LinkListener(fs::path path, int fd, int lock_fd, bool replaced_stale)
    : path_(std::move(path)), fd_(fd), lock_fd_(lock_fd), replaced_stale_(replaced_stale) {
  struct stat st{};
  if (lstat(path_.c_str(), &st) == 0) inode_ = st.st_ino;
}

void LinkListener::start(Deliver deliver, ComeForward come_forward) {
  if (thread_.joinable()) return;
  deliver_ = std::move(deliver);
  come_forward_ = std::move(come_forward);
  if (replaced_stale_) log().info("call links: removed the stale socket {}", path_.string());
  int wake[2];
  if (pipe2(wake, O_CLOEXEC) != 0) {
    log().warn("call links: not taking links from other starts: pipe: {}", errno_text(errno));
    return;
  }
  wake_read_ = wake[0];
  wake_write_ = wake[1];
  thread_ = std::thread([this] { run(); });
}

LinkListener::~LinkListener() {
  if (thread_.joinable()) {
    const char stop = 1;
    (void)!write(wake_write_, &stop, 1);
    thread_.join();
  }
  if (wake_read_ >= 0) close(wake_read_);
  if (wake_write_ >= 0) close(wake_write_);
  // In turn with claims: a start that finds the lock still held then finds this socket gone only
  // after the lock is free, and claims the folder on its next try.
  int error = 0;
  const int turn = open_lock(beside(path_, kTurnSuffix), error);
  if (turn >= 0) (void)lock_file(turn, LOCK_EX);
  close(fd_);
  // Only this listener's own socket goes.
  struct stat st{};
  if (lstat(path_.c_str(), &st) == 0 && S_ISSOCK(st.st_mode) && st.st_ino == inode_)
    unlink(path_.c_str());
  close(lock_fd_);
  if (turn >= 0) close(turn);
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
  Line line = read_line(client, kMaxMessageBytes);
  switch (line.status) {
    case Line::Status::too_long:
      log().warn("call links: a hand-over longer than {} bytes, refused: {}", kMaxMessageBytes,
                 escaped_for_log(line.text, 64));
      (void)write_all(client, kRefused);
      return;
    case Line::Status::broke_off:
      log().warn("call links: a hand-over that broke off: {}", escaped_for_log(line.text));
      (void)write_all(client, kRefused);
      return;
    case Line::Status::whole:
      break;
  }
  if (line.text == kComeForwardMessage) {
    log().info("call links: another start asks this program to come forward");
    if (come_forward_) come_forward_();
    (void)write_all(client, kTaken);
    return;
  }
  if (!is_acceptable_link(line.text)) {
    log().warn("not a call link: {}", escaped_for_log(line.text));
    (void)write_all(client, kRefused);
    return;
  }
  // Visible ASCII only, checked above.
  log().info("call links: taken from another start of the program: {}", line.text);
  deliver_(std::move(line.text));
  (void)write_all(client, kTaken);
}

FolderStart start_on_folder(const fs::path& socket, std::vector<std::string> links) {
  FolderStart out;
  // A failed try means the owner ended meanwhile (its lock is then free) or does not answer.
  constexpr int kTries = 3;
  for (int i = 0; i < kTries; ++i) {
    auto claimed = LinkListener::claim(socket);
    if (claimed.ok()) {
      out.listener = std::move(*claimed);
      out.left = std::move(links);
      return out;
    }
    if (!claimed.error().is<HeldByAnother>()) {
      out.notes.push_back("call links: not taking links from other starts: " +
                          claimed.error().to_string());
      out.left = std::move(links);
      return out;
    }
    if (links.empty()) {
      auto asked = come_forward(socket);
      if (asked.ok()) {
        out.handed = true;
        return out;
      }
      out.notes.push_back("call links: the running program did not come forward (" +
                          asked.error().to_string() + ")");
      continue;
    }
    // Each link goes once: one handed over is not handed again on the next try.
    while (!links.empty()) {
      auto handed = hand_over(socket, links.front());
      if (!handed.ok()) {
        out.notes.push_back("call links: the running program did not take " +
                            escaped_for_log(links.front()) + " (" + handed.error().to_string() +
                            ")");
        break;
      }
      if (*handed == Handed::refused) out.refused.push_back(links.front());
      links.erase(links.begin());
    }
    if (links.empty()) {
      out.handed = true;
      return out;
    }
  }
  out.unanswered = true;
  out.left = std::move(links);
  return out;
}

std::string escaped_for_log(std::string_view bytes, size_t limit) {
  std::string out;
  for (unsigned char c : bytes.substr(0, limit)) {
    if (c >= 0x20 && c < 0x7f && c != '\\')
      out += static_cast<char>(c);
    else
      out += fmt::format("\\x{:02x}", c);
  }
  if (bytes.size() > limit) out += fmt::format("... ({} bytes)", bytes.size());
  return out;
}

}  // namespace fenla_desktop::links
