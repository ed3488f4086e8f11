// Call links opened while the program runs reach that program instead of a second one: the
// running program listens on a unix socket named after its data folder, which only its user can
// reach; a second start with a link hands the link over and ends.
//
// Threads: `LinkListener` takes connections on its own thread "link-handover" and calls
// `deliver` there (the caller hands the link on to the main thread). `hand_over` blocks its
// caller until the running program answered (or a few seconds passed); the rest is pure.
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

// What the running program made of a link.
enum class Handed { taken, refused };

// Hands `url` to the program listening on `socket`. An error when nobody listens there (no
// socket, a stale one) or the answer does not come: the caller then opens the link itself.
base::Result<Handed> hand_over(const std::filesystem::path& socket, std::string_view url);

class LinkListener {
 public:
  using Deliver = std::function<void(std::string)>;

  // Binds `socket` (a stale socket left by a program that ended is removed and bound again) and
  // starts taking links; `deliver` gets each call link. An error when another program holds the
  // socket or it cannot be bound.
  static base::Result<std::unique_ptr<LinkListener>> listen(std::filesystem::path socket,
                                                            Deliver deliver);
  // Stops the thread and removes the socket when it is still this listener's.
  ~LinkListener();
  LinkListener(const LinkListener&) = delete;
  LinkListener& operator=(const LinkListener&) = delete;

  const std::filesystem::path& path() const { return path_; }

 private:
  LinkListener(std::filesystem::path path, int fd, int wake[2], Deliver deliver);
  void run();
  void serve(int client);

  std::filesystem::path path_;
  int fd_;
  int wake_read_;
  int wake_write_;
  unsigned long long inode_ = 0;
  Deliver deliver_;
  std::thread thread_;
};

}  // namespace fenla_desktop::links
