// One program per data folder: the running program owns a unix socket named after its data
// folder, which only its user can reach; a second start hands its call links (or, with none, a
// request to come forward) over to it and ends. A lock file beside the socket, held for the whole
// run, says which program owns it, so two starts at once never remove each other's socket.
//
// Threads: `LinkListener` takes connections on its own thread "link-handover" and calls its
// callbacks there (the caller hands them on to the main thread). `hand_over`, `come_forward` and
// `start_on_folder` block their caller until the running program answered (or a few seconds
// passed); the rest is pure.
#pragma once

#include <cstddef>
#include <filesystem>
#include <functional>
#include <memory>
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

// The line a start without links sends: the running program comes forward.
inline constexpr std::string_view kComeForwardMessage = "reopen";

// What the running program made of a link.
enum class Handed { taken, refused };

// Hands `url` to the program listening on `socket`. An error when nobody listens there (no
// socket, a stale one) or the answer does not come: the caller then opens the link itself.
base::Result<Handed> hand_over(const std::filesystem::path& socket, std::string_view url);

// Asks the program listening on `socket` to come forward. An error as for `hand_over`.
base::Result<void> come_forward(const std::filesystem::path& socket);

// Another program owns the data folder's socket (it holds the lock beside it).
struct HeldByAnother {
  std::string socket;
  std::string message() const { return socket + ": another program takes links there"; }
};

class LinkListener {
 public:
  using Deliver = std::function<void(std::string)>;
  using ComeForward = std::function<void()>;

  // Takes the data folder's socket for this program: holds its lock file for as long as the
  // listener lives, replaces a socket left by a program that ended, binds and listens. Peers
  // that connect before `start` wait for it. `HeldByAnother` when another program owns it; an
  // error when the lock or the socket cannot be had.
  static base::Result<std::unique_ptr<LinkListener>> claim(std::filesystem::path socket);
  // Starts answering on "link-handover": `deliver` gets each call link, `come_forward` each
  // request of a start without links. Once per listener.
  void start(Deliver deliver, ComeForward come_forward = {});
  // `claim`, then `start`.
  static base::Result<std::unique_ptr<LinkListener>> listen(std::filesystem::path socket,
                                                            Deliver deliver,
                                                            ComeForward come_forward = {});
  // Stops the thread, removes the socket when it is still this listener's and lets the folder go.
  ~LinkListener();
  LinkListener(const LinkListener&) = delete;
  LinkListener& operator=(const LinkListener&) = delete;

  const std::filesystem::path& path() const { return path_; }

 private:
  LinkListener(std::filesystem::path path, int fd, int lock_fd, bool replaced_stale);
  void run();
  void serve(int client);

  std::filesystem::path path_;
  int fd_;
  int lock_fd_;
  int wake_read_ = -1;
  int wake_write_ = -1;
  bool replaced_stale_;
  unsigned long long inode_ = 0;
  Deliver deliver_;
  ComeForward come_forward_;
  std::thread thread_;
};

// What a start of the program on a data folder comes to.
struct FolderStart {
  // This start is the folder's program and takes hand-overs with this listener (none when the
  // socket could not be had: it then runs on its own).
  std::unique_ptr<LinkListener> listener;
  // The running program took this start's links, or came forward: this start ends.
  bool handed = false;
  // The running program refused these links as not call links.
  std::vector<std::string> refused;
  // Links left to open here.
  std::vector<std::string> left;
  // The running program holds the folder but never answered: this start ends without running.
  bool unanswered = false;
  // Lines for the log, once it is up.
  std::vector<std::string> notes;
};

// Claims `socket` for this start or, when another program owns it, hands `links` over (with none,
// asks it to come forward). A program that ends meanwhile leaves the folder to this start.
FolderStart start_on_folder(const std::filesystem::path& socket, std::vector<std::string> links);

// `bytes` for a log line: printable ASCII as it is, every other byte and the backslash as \xNN,
// cut after `limit` bytes with the full size noted.
std::string escaped_for_log(std::string_view bytes, size_t limit = 200);

}  // namespace fenla_desktop::links
