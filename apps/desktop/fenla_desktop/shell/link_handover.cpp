#include "fenla_desktop/shell/link_handover.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <poll.h>
#include <pthread.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <limits>
#include <sstream>

#include "base/async.h"
#include "base/log.h"
#include "fenla_desktop/store/call_link.h"

namespace fenla_desktop::links {

namespace fs = std::filesystem;

namespace {

base::log::Logger log() { return base::log::get("fenla_desktop"); }

std::string errno_text(int e) { return std::strerror(e); }

constexpr std::string_view kTaken = "ok";
constexpr std::string_view kRefused = "refused";
// Peers answered side by side; more wait in the socket's backlog.
constexpr size_t kMaxPeers = 32;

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

// Without waiting: a listener whose backlog is full (its program stopped with starts queued)
// refuses with EAGAIN rather than holding this start.
int connect_to(const fs::path& path, int& error) {
  sockaddr_un addr{};
  if (!address_for(path, addr)) {
    error = ENAMETOOLONG;
    return -1;
  }
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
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

// Byte 0 of the lock file is held by the folder's program for its whole run. Byte 1 is a turn that
// claims, looks and ends take, so a start that finds the folder held finds its owner listening
// (or sure to take no links). Locks of the open file, not of the process: every start and owner
// is its own, threads of one process included.
constexpr off_t kOwnerByte = 0;
constexpr off_t kTurnByte = 1;

int lock_byte(int fd, off_t byte, short type, bool wait) {
  struct flock range {};
  range.l_type = type;
  range.l_whence = SEEK_SET;
  range.l_start = byte;
  range.l_len = 1;
  int rc;
  while ((rc = fcntl(fd, wait ? F_OFD_SETLKW : F_OFD_SETLK, &range)) != 0 && errno == EINTR) {
  }
  return rc;
}

// The folder's lock file, made (mode 0600, the folder 0700 when it is new) when missing.
base::Result<int> open_folder_lock(const fs::path& data_folder) {
  std::error_code ec;
  if (!fs::exists(data_folder, ec)) {
    fs::create_directories(data_folder, ec);
    if (ec)
      return base::Error(fmt::format("cannot make {}: {}", data_folder.string(), ec.message()));
    fs::permissions(data_folder, fs::perms::owner_all, fs::perm_options::replace, ec);
  }
  const fs::path path = lock_path(data_folder);
  int fd = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return base::Error(fmt::format("{}: {}", path.string(), errno_text(errno)));
  struct stat st {};
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    close(fd);
    return base::Error(path.string() + " is not a file");
  }
  return fd;
}

// A start's waits: short real waits for an event, each followed by a look at the runtime's clock,
// so that a test's clock decides when the bound has passed.
constexpr int kSliceMs = 20;

struct WaitClock {
  base::async::Instant deadline;
  base::async::Instant notice_at;
  bool late() const { return base::async::clock::now() >= deadline; }
  bool noticeable() const { return base::async::clock::now() >= notice_at; }
  // Waits a slice for `fd` to become readable (-1: only the slice); true when it is.
  static bool slice(int fd) {
    pollfd pfd{fd, POLLIN, 0};
    const int n = fd >= 0 ? poll(&pfd, 1, kSliceMs) : poll(nullptr, 0, kSliceMs);
    return n > 0;
  }
};

enum class Turn { taken, late, failed };

// The turn of the folder's lock, taken as soon as nobody holds it: only a program stopped in the
// middle of its claim or its end holds it for longer than a moment.
Turn take_turn(int fd, const WaitClock& clock, const std::function<void()>& wait_notice) {
  for (;;) {
    if (lock_byte(fd, kTurnByte, F_WRLCK, false) == 0) return Turn::taken;
    if (errno != EAGAIN && errno != EACCES) return Turn::failed;
    if (clock.noticeable()) wait_notice();
    if (clock.late()) return Turn::late;
    WaitClock::slice(-1);
  }
}

enum class Answer { taken, refused, strange, gone, late };

// Sends one line to the folder's program on `fd` (then closed) and reads its answer until the
// clock's deadline; `gone` when the connection ends unanswered (the program ended or stopped
// answering), `late` when the deadline passed first. `wait_notice` is told when no answer came by
// the clock's notice.
Answer exchange(int fd, std::string_view line, const WaitClock& clock,
                const std::function<void()>& wait_notice) {
  struct Closer {
    int fd;
    ~Closer() { close(fd); }
  } closer{fd};
  std::string message(line);
  message += '\n';
  if (!write_all(fd, message)) return Answer::gone;
  shutdown(fd, SHUT_WR);
  std::string text;
  for (;;) {
    if (!WaitClock::slice(fd)) {
      if (clock.noticeable() && wait_notice) wait_notice();
      if (clock.late()) return Answer::late;
      continue;
    }
    char buf[64];
    const ssize_t got = recv(fd, buf, sizeof buf, MSG_DONTWAIT);
    if (got < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) continue;
    if (got > 0) {
      text.append(buf, static_cast<size_t>(got));
      if (auto nl = text.find('\n'); nl != std::string::npos) {
        text.resize(nl);
        break;
      }
      if (text.size() > 64) return Answer::strange;
      continue;
    }
    if (text.empty()) return Answer::gone;
    break;  // the answer without its line break
  }
  if (text == kTaken) return Answer::taken;
  if (text == kRefused) return Answer::refused;
  return Answer::strange;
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

fs::path lock_path(const fs::path& data_folder) { return data_folder / "fenla.lock"; }

std::optional<unsigned long long> process_start(pid_t pid) {
  if (pid <= 0) return std::nullopt;
  std::ifstream in(fmt::format("/proc/{}/stat", pid));
  std::string stat;
  if (!std::getline(in, stat)) return std::nullopt;
  // The name in parentheses may hold spaces and parentheses: the fields follow the last ")".
  const auto close_paren = stat.rfind(')');
  if (close_paren == std::string::npos) return std::nullopt;
  std::istringstream fields(stat.substr(close_paren + 1));
  std::string field;
  // Fields 3 to 21, then the start (22).
  for (int i = 3; i < 22; ++i)
    if (!(fields >> field)) return std::nullopt;
  unsigned long long start = 0;
  if (!(fields >> start)) return std::nullopt;
  return start;
}

base::Result<void> record_holder(int lock_fd, pid_t pid) {
  const auto start = process_start(pid);
  if (!start) return base::Error(fmt::format("no process {}", pid));
  const std::string text = fmt::format("{} {}\n", pid, *start);
  if (ftruncate(lock_fd, 0) != 0 ||
      pwrite(lock_fd, text.data(), text.size(), 0) != static_cast<ssize_t>(text.size()))
    return base::Error(fmt::format("cannot record the process: {}", errno_text(errno)));
  return base::ok();
}

FolderHolder read_holder(int lock_fd) {
  FolderHolder holder;
  char buf[64];
  const ssize_t n = pread(lock_fd, buf, sizeof buf - 1, 0);
  if (n <= 0) return holder;
  std::istringstream in(std::string(buf, static_cast<size_t>(n)));
  long long pid = 0;
  unsigned long long start = 0;
  if (!(in >> pid >> start) || pid <= 0 || pid > std::numeric_limits<pid_t>::max()) return holder;
  holder.recorded = static_cast<pid_t>(pid);
  holder.alive = process_start(*holder.recorded) == start;
  return holder;
}

std::string held_message(const fs::path& data_folder, const FolderHolder& holder) {
  const std::string folder = escaped_for_log(data_folder.native(), 400);
  if (holder.recorded && holder.alive)
    return fmt::format(
        "the fenla-desktop running on the data folder {} (process {}) takes no links: it is "
        "stopped, hangs as it quits, or has no link socket; this start ends",
        folder, *holder.recorded);
  if (holder.recorded)
    return fmt::format(
        "the data folder {} is held by a program that takes no links; the process {} it "
        "recorded has ended or is another program now; this start ends",
        folder, *holder.recorded);
  return fmt::format(
      "the data folder {} is held by a program that takes no links and recorded no process; "
      "this start ends",
      folder);
}

void LinkInbox::deliver(std::string link) {
  std::lock_guard lock(mutex_);
  if (open_links_) {
    open_links_({std::move(link)});
    return;
  }
  links_.push_back(std::move(link));
}

void LinkInbox::come_forward() {
  std::lock_guard lock(mutex_);
  if (come_forward_) {
    come_forward_();
    return;
  }
  ++forward_;
}

void LinkInbox::open(OpenLinks open_links, ComeForward come_forward) {
  std::lock_guard lock(mutex_);
  if (open_links_) return;
  open_links_ = std::move(open_links);
  come_forward_ = std::move(come_forward);
  if (!links_.empty()) open_links_(std::exchange(links_, {}));
  for (; forward_ > 0; --forward_)
    if (come_forward_) come_forward_();
}

std::vector<std::string> LinkInbox::waiting() const {
  std::lock_guard lock(mutex_);
  return links_;
}

base::Result<std::unique_ptr<LinkListener>> LinkListener::bind(fs::path socket, Options options) {
  sockaddr_un addr{};
  if (!address_for(socket, addr)) return base::Error(socket.string() + ": too long for a socket");
  // The caller holds the folder: a socket found now was left by a program that ended.
  bool replaced = false;
  struct stat st{};
  if (lstat(socket.c_str(), &st) == 0) {
    if (!S_ISSOCK(st.st_mode) || st.st_uid != getuid())
      return base::Error(socket.string() + ": something else than this user's socket is there");
    if (unlink(socket.c_str()) != 0)
      return base::Error(fmt::format("{}: {}", socket.string(), errno_text(errno)));
    replaced = true;
  }
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return base::Error(fmt::format("socket: {}", errno_text(errno)));
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    const int e = errno;
    close(fd);
    return base::Error(fmt::format("{}: {}", socket.string(), errno_text(e)));
  }
  chmod(socket.c_str(), 0600);
  if (::listen(fd, 16) != 0) {
    const int e = errno;
    close(fd);
    unlink(socket.c_str());
    return base::Error(fmt::format("listen: {}", errno_text(e)));
  }
  return std::unique_ptr<LinkListener>(new LinkListener(std::move(socket), fd, replaced, options));
}

LinkListener::LinkListener(fs::path path, int fd, bool replaced_stale, Options options)
    : path_(std::move(path)), fd_(fd), replaced_stale_(replaced_stale), options_(options) {
  struct stat st{};
  if (lstat(path_.c_str(), &st) == 0) inode_ = st.st_ino;
}

void LinkListener::start(std::shared_ptr<LinkInbox> inbox) {
  if (thread_.joinable() || !inbox) return;
  inbox_ = std::move(inbox);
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
  close(fd_);
  // Only this listener's own socket goes.
  struct stat st{};
  if (lstat(path_.c_str(), &st) == 0 && S_ISSOCK(st.st_mode) && st.st_ino == inode_)
    unlink(path_.c_str());
}

struct LinkListener::Peer {
  int fd;
  std::string bytes;
  std::chrono::steady_clock::time_point deadline;
};

void LinkListener::run() {
  pthread_setname_np(pthread_self(), "link-handover");
  using Clock = std::chrono::steady_clock;
  std::vector<Peer> peers;
  for (;;) {
    std::vector<pollfd> fds;
    fds.push_back({wake_read_, POLLIN, 0});
    // A full table leaves newcomers in the backlog (a negative descriptor is skipped).
    fds.push_back({peers.size() < kMaxPeers ? fd_ : -1, POLLIN, 0});
    for (const auto& p : peers) fds.push_back({p.fd, POLLIN, 0});
    int timeout = -1;
    auto now = Clock::now();
    for (const auto& p : peers) {
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(p.deadline - now).count();
      const int ms = static_cast<int>(std::clamp<long long>(left, 0, 60'000));
      timeout = timeout < 0 ? ms : std::min(timeout, ms);
    }
    if (poll(fds.data(), fds.size(), timeout) < 0) {
      if (errno == EINTR) continue;
      log().warn("call links: the socket stopped taking links: {}", errno_text(errno));
      break;
    }
    if (fds[0].revents) break;
    now = Clock::now();
    std::vector<Peer> kept;
    for (size_t i = 0; i < peers.size(); ++i) {
      Peer& p = peers[i];
      bool done = false;
      if (fds[i + 2].revents) done = serve(p, false);
      if (!done && now >= p.deadline) done = serve(p, true);
      if (done)
        close(p.fd);
      else
        kept.push_back(std::move(p));
    }
    peers = std::move(kept);
    if (!(fds[1].revents & POLLIN)) continue;
    while (peers.size() < kMaxPeers) {
      int client = accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
      if (client < 0) break;
      ucred peer{};
      socklen_t len = sizeof peer;
      if (getsockopt(client, SOL_SOCKET, SO_PEERCRED, &peer, &len) != 0 || peer.uid != getuid()) {
        log().warn("call links: refused a connection of user {}", peer.uid);
        close(client);
        continue;
      }
      peers.push_back({client, {}, now + options_.peer_timeout});
    }
  }
  for (auto& p : peers) close(p.fd);
}

bool LinkListener::serve(Peer& peer, bool at_end) {
  bool ended = false;
  bool broke = at_end;
  while (!at_end && peer.bytes.size() < kMaxMessageBytes) {
    char buf[512];
    const ssize_t n = recv(peer.fd, buf, sizeof buf, MSG_DONTWAIT);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      broke = errno != EAGAIN && errno != EWOULDBLOCK;
      break;
    }
    if (n == 0) {
      ended = true;
      break;
    }
    peer.bytes.append(buf, static_cast<size_t>(n));
    if (peer.bytes.find('\n') != std::string::npos) break;
  }
  const auto answer = [&](std::string_view word) {
    std::string line(word);
    line += '\n';
    (void)send(peer.fd, line.data(), line.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    return true;
  };
  std::string text;
  if (auto nl = peer.bytes.find('\n'); nl != std::string::npos && nl < kMaxMessageBytes) {
    text = peer.bytes.substr(0, nl);
  } else if (peer.bytes.size() >= kMaxMessageBytes) {
    log().warn("call links: a hand-over longer than {} bytes, refused: {}", kMaxMessageBytes,
               escaped_for_log(std::string_view(peer.bytes).substr(0, kMaxMessageBytes), 64));
    return answer(kRefused);
  } else if (ended) {
    text = peer.bytes;
  } else if (broke) {
    log().warn("call links: a hand-over that broke off: {}", escaped_for_log(peer.bytes));
    return answer(kRefused);
  } else {
    return false;  // more to come
  }
  // A start that gave up waiting (this program was stopped) closed its end and printed its link
  // as not opened: taken now, it would open behind the person's back.
  if (pollfd end{peer.fd, 0, 0}; poll(&end, 1, 0) == 1 && (end.revents & POLLHUP)) {
    log().info("call links: the start that sent this gave up waiting; not opened: {}",
               escaped_for_log(text));
    return true;
  }
  if (text == kComeForwardMessage) {
    log().info("call links: another start asks this program to come forward");
    inbox_->come_forward();
    return answer(kTaken);
  }
  if (!is_acceptable_link(text)) {
    log().warn("not a call link: {}", escaped_for_log(text));
    return answer(kRefused);
  }
  // Visible ASCII only, checked above.
  log().info("call links: taken from another start of the program: {}", text);
  inbox_->deliver(std::move(text));
  return answer(kTaken);
}

FolderOwner::FolderOwner(int lock_fd, fs::path lock_path, std::unique_ptr<LinkListener> listener)
    : lock_fd_(lock_fd), lock_path_(std::move(lock_path)), listener_(std::move(listener)) {}

void FolderOwner::start(std::shared_ptr<LinkInbox> inbox) {
  if (listener_) listener_->start(std::move(inbox));
}

void FolderOwner::stop_answering() {
  if (!listener_) return;
  (void)lock_byte(lock_fd_, kTurnByte, F_WRLCK, true);
  listener_.reset();
  (void)lock_byte(lock_fd_, kTurnByte, F_UNLCK, false);
}

FolderOwner::~FolderOwner() {
  // In turn: a start that looks now finds the folder held and answering, or free.
  (void)lock_byte(lock_fd_, kTurnByte, F_WRLCK, true);
  listener_.reset();
  // The record goes with the program, so its process id is never taken for a later one's.
  (void)!ftruncate(lock_fd_, 0);
  close(lock_fd_);  // lets go of the folder and the turn at once
}

FolderStart start_on_folder(const fs::path& data_folder, const std::optional<fs::path>& socket,
                            std::vector<std::string> links, const Waiting& waiting) {
  FolderStart out;
  auto opened = open_folder_lock(data_folder);
  if (!opened.ok()) {
    out.notes.push_back("one program per data folder: no lock: " + opened.error().to_string());
    out.left = std::move(links);
    return out;
  }
  const int fd = *opened;
  const auto began = base::async::clock::now();
  const WaitClock clock{began + waiting.bound, began + waiting.notice_after};
  bool told = false;
  const auto tell = [&](const std::string& text) {
    if (told) return;
    told = true;
    out.notes.push_back(text);
    if (waiting.notice) waiting.notice(text);
  };
  const auto give_up = [&](std::string what) {
    const int e = errno;
    close(fd);
    out.notes.push_back("one program per data folder: " + what + ": " + errno_text(e));
    out.left = std::move(links);
    return std::move(out);
  };
  // The folder's program neither took the links nor ended in time: they stay this start's.
  const auto held = [&](FolderHolder holder) {
    close(fd);
    out.held = holder;
    out.left = std::move(links);
    return std::move(out);
  };
  for (;;) {
    const Turn turn = take_turn(fd, clock, [&] {
      tell("waiting for the fenla-desktop running on this data folder to answer");
    });
    if (turn == Turn::failed) return give_up("lock");
    if (turn == Turn::late) return held(read_holder(fd));
    if (lock_byte(fd, kOwnerByte, F_WRLCK, false) == 0) {
      std::unique_ptr<LinkListener> listener;
      if (socket) {
        auto bound = LinkListener::bind(*socket, waiting.listener);
        if (bound.ok()) {
          listener = std::move(*bound);
          if (listener->replaced_stale())
            out.notes.push_back("call links: removed the stale socket " + socket->string());
        } else {
          out.notes.push_back("call links: not taking links from other starts: " +
                              bound.error().to_string());
        }
      }
      if (auto recorded = record_holder(fd, getpid()); !recorded.ok())
        out.notes.push_back("one program per data folder: " + recorded.error().to_string());
      (void)lock_byte(fd, kTurnByte, F_UNLCK, false);
      out.owner = std::make_unique<FolderOwner>(fd, lock_path(data_folder), std::move(listener));
      out.left = std::move(links);
      return out;
    }
    if (errno != EAGAIN && errno != EACCES) return give_up("lock");
    const FolderHolder holder = read_holder(fd);
    int error = 0;
    const int conn = socket ? connect_to(*socket, error) : -1;
    (void)lock_byte(fd, kTurnByte, F_UNLCK, false);
    if (conn < 0) {
      // Held by a program that takes no links now (quitting, or without a socket), or whose
      // backlog is full: this start runs if it ends in time, and looks again meanwhile.
      tell(fmt::format(
          "another fenla-desktop runs on this data folder and takes no links now; waiting for it "
          "to end (at most {} s)",
          std::chrono::ceil<std::chrono::seconds>(waiting.bound).count()));
      if (clock.late()) return held(holder);
      WaitClock::slice(-1);
      continue;
    }
    const bool forward = links.empty();
    const std::string line = forward ? std::string(kComeForwardMessage) : links.front();
    const Answer answer = exchange(conn, line, clock, [&] {
      tell("waiting for the fenla-desktop running on this data folder to answer");
    });
    if (answer == Answer::late) return held(holder);
    if (answer == Answer::gone) {
      // The program ended, or stopped answering as it quits: look again.
      if (clock.late()) return held(holder);
      WaitClock::slice(-1);
      continue;
    }
    if (!forward) {
      if (answer == Answer::refused) out.refused.push_back(line);
      if (answer == Answer::strange) out.unanswered.push_back(line);
      links.erase(links.begin());
    }
    if (links.empty()) {
      close(fd);
      out.handed = true;
      return out;
    }
  }
}

std::string held_report(const fs::path& data_folder, const FolderStart& start) {
  std::string out;
  if (!start.held) return out;
  out = "fenla-desktop: " + held_message(data_folder, *start.held) + "\n";
  for (const auto& link : start.left)
    out += "fenla-desktop: not opened: " + escaped_for_log(link, link.size()) + "\n";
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
