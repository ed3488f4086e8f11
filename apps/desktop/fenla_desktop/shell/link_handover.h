// One program per data folder: the running program holds a lock file in its data folder for its
// whole run (recording its process there), and takes call links from later starts on a unix socket
// named after the folder, which only its user can reach. A second start hands its links (or, with
// none, a request to come forward) over to it and ends. While that program starts (it answers
// within moments of taking the folder) or quits, the second start waits for it, for a bounded
// time: when it ends meanwhile the second start takes the folder over and opens its links itself;
// when it still takes no links (it has no socket, is stopped, or hangs as it quits) the second
// start gives up, naming the folder and that program.
//
// Threads: `LinkListener` serves peers on its own thread "link-handover" and calls the inbox there;
// `LinkInbox` may be called from any thread; `start_on_folder` blocks its caller for at most the
// wait's bound on the runtime's clock. The rest is pure.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/error.h"

namespace fenla_desktop::links {

// One link, with its line break, never longer than this on the socket.
inline constexpr size_t kMaxMessageBytes = 4096;

// The command line with its call links taken out: a positional argument of the schemes "fenla:"
// or "larkmoot:" (as a desktop opens such a link) is a link; an option's value never is.
struct SplitArguments {
  std::vector<std::string> rest;
  std::vector<std::string> links;
};
SplitArguments split_link_arguments(std::span<const std::string> args);

// True when `text` is a call link made only of visible ASCII, which is all the socket takes.
bool is_acceptable_link(std::string_view text);

// The socket of the program running on `data_folder`: "fenla-link-<hash>.sock" in
// $XDG_RUNTIME_DIR when that is an absolute folder of the user's, else in "/tmp/fenla-<uid>",
// made with mode 0700 when missing. An error when that folder is a link, another user's, or open
// to others, or the path is too long for a socket.
base::Result<std::filesystem::path> socket_path(
    const std::filesystem::path& data_folder,
    const std::function<const char*(const char*)>& getenv);

// The data folder's lock file, held by the folder's program for its whole run.
std::filesystem::path lock_path(const std::filesystem::path& data_folder);

// The line a start without links sends: the running program comes forward.
inline constexpr std::string_view kComeForwardMessage = "reopen";

// Links and requests to come forward that reach the program before it can open them wait here,
// in order; once it is open they go straight on. Thread-safe.
class LinkInbox {
 public:
  using OpenLinks = std::function<void(std::vector<std::string>)>;
  using ComeForward = std::function<void()>;

  void deliver(std::string link);
  void come_forward();
  // From now on links go to `open_links` and requests to `come_forward`; what waited goes first,
  // links before requests. Once.
  void open(OpenLinks open_links, ComeForward come_forward);
  // What waits, for tests and the log.
  std::vector<std::string> waiting() const;

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> links_;
  int forward_ = 0;
  OpenLinks open_links_;
  ComeForward come_forward_;
};

// Answers peers on the folder's socket: each call link goes to the inbox (answered "ok"), as does
// a request to come forward; anything else is refused. Peers are served side by side, so one that
// connects and says nothing holds up nobody; it is let go after `peer_timeout`.
class LinkListener {
 public:
  struct Options {
    std::chrono::milliseconds peer_timeout{2000};
  };
  // Binds `socket` (replacing a file left by a program that ended: the caller holds the folder's
  // lock) and listens; peers wait in the backlog until `start`.
  static base::Result<std::unique_ptr<LinkListener>> bind(std::filesystem::path socket,
                                                          Options options);
  // Starts answering on "link-handover". Once.
  void start(std::shared_ptr<LinkInbox> inbox);
  // Stops the thread and removes the socket when it is still this listener's.
  ~LinkListener();
  LinkListener(const LinkListener&) = delete;
  LinkListener& operator=(const LinkListener&) = delete;

  const std::filesystem::path& path() const { return path_; }
  bool replaced_stale() const { return replaced_stale_; }

 private:
  struct Peer;
  LinkListener(std::filesystem::path path, int fd, bool replaced_stale, Options options);
  void run();
  // True when the peer is done with (answered or let go).
  bool serve(Peer& peer, bool at_end);

  std::filesystem::path path_;
  int fd_;
  int wake_read_ = -1;
  int wake_write_ = -1;
  bool replaced_stale_;
  Options options_;
  unsigned long long inode_ = 0;
  std::shared_ptr<LinkInbox> inbox_;
  std::thread thread_;
};

// The data folder's program: holds the folder's lock until it is destroyed, and takes links on its
// socket when it could have one.
class FolderOwner {
 public:
  FolderOwner(int lock_fd, std::filesystem::path lock_path, std::unique_ptr<LinkListener> listener);
  // Stops answering, removes the socket and lets the folder go, in turn with starts that look.
  ~FolderOwner();
  FolderOwner(const FolderOwner&) = delete;
  FolderOwner& operator=(const FolderOwner&) = delete;

  // Starts answering hand-overs into `inbox`.
  void start(std::shared_ptr<LinkInbox> inbox);
  // Stops answering (as the program quits) but keeps the folder: later starts wait until it ends
  // and then run on their own, so no link reaches a program that can no longer open it.
  void stop_answering();
  bool takes_links() const { return listener_ != nullptr; }
  const LinkListener* listener() const { return listener_.get(); }

 private:
  int lock_fd_;
  std::filesystem::path lock_path_;
  std::unique_ptr<LinkListener> listener_;
};

// How a start waits for the folder's running program. Times are on the runtime's clock
// (base::async::clock), so tests move them.
struct Waiting {
  // The wait is told (once per start) when no answer came this soon.
  std::chrono::milliseconds notice_after{1000};
  std::function<void(const std::string&)> notice;
  // The longest a start waits for the folder's program to take its links or to end. A program
  // answers within moments of taking the folder (its listener is bound before it lets go of the
  // folder's turn and answers before anything slow starts) and lets the folder go soon after it
  // stops answering, so only a stopped or hanging one, or one without a socket, outlasts this.
  std::chrono::milliseconds bound{10'000};
  LinkListener::Options listener;
};

// Who holds a data folder, as its lock file records it: the process id and the process's start
// (in clock ticks after boot, as /proc has it), so a process id that another program took since
// is told apart.
struct FolderHolder {
  // The process the record names, when there is a record.
  std::optional<pid_t> recorded;
  // True when that process is still the one that wrote the record.
  bool alive = false;
};

// The start of process `pid` (ticks after boot, field 22 of /proc/PID/stat); none when there is no
// such process.
std::optional<unsigned long long> process_start(pid_t pid);

// Records `pid` (with its start) as the holder of the folder whose lock file is open as `lock_fd`.
base::Result<void> record_holder(int lock_fd, pid_t pid);
// The holder the lock file open as `lock_fd` records, checked against the running processes.
FolderHolder read_holder(int lock_fd);

// The one-line message of a start that gave up on `data_folder`'s program.
std::string held_message(const std::filesystem::path& data_folder, const FolderHolder& holder);

// What a start of the program on a data folder comes to.
struct FolderStart {
  // This start is the folder's program (none when the folder's lock could not be had at all: it
  // then runs on its own).
  std::unique_ptr<FolderOwner> owner;
  // The running program took this start's links, or came forward: this start ends.
  bool handed = false;
  // The running program refused these links as not call links.
  std::vector<std::string> refused;
  // The running program answered these in a way this start does not know.
  std::vector<std::string> unanswered;
  // Links left to open here (or, when `held`, opened nowhere).
  std::vector<std::string> left;
  // The folder's program took no links and did not end within the wait's bound: this start ends
  // without opening `left`.
  std::optional<FolderHolder> held;
  // Lines for the log, once it is up.
  std::vector<std::string> notes;
};

// Takes the data folder for this start or, while another program holds it, hands `links` over
// (with none, asks it to come forward), waiting for that program within `waiting.bound`. A
// program that ends meanwhile leaves the folder to this start; one that neither answers nor ends
// in that time leaves it `held`. `socket` is none when no socket could be had: the folder is still
// guarded, but links cannot be handed over.
FolderStart start_on_folder(const std::filesystem::path& data_folder,
                            const std::optional<std::filesystem::path>& socket,
                            std::vector<std::string> links, const Waiting& waiting = {});

// What a start that gave up on the folder's program prints before it ends with status 1: the
// message, then each link it did not open, whole, one a line.
std::string held_report(const std::filesystem::path& data_folder, const FolderStart& start);

// `bytes` for a log line: printable ASCII as it is, every other byte and the backslash as \xNN,
// cut after `limit` bytes with the full size noted.
std::string escaped_for_log(std::string_view bytes, size_t limit = 200);

}  // namespace fenla_desktop::links
