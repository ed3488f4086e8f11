// Call links handed from a second start of the program to the running one over its unix socket,
// on to the call-link task; a start without links bringing the running one forward; two starts at
// once; and what the socket does with a peer that says something else.
#include "fenla_desktop/shell/link_handover.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fcntl.h>
#include <sys/file.h>

#include <atomic>
#include <barrier>
#include <cstring>
#include <map>
#include <mutex>
#include <thread>

#include "base/log.h"
#include "fenla_desktop/shell/launch.h"
#include "shell_harness.h"

namespace fenla_desktop::testing {
namespace {

using links::Handed;
using links::LinkListener;

// The links a listener delivered, from its thread.
struct Delivered {
  LinkListener::Deliver deliver() {
    return [this](std::string url) {
      std::lock_guard lock(mutex);
      urls.push_back(std::move(url));
    };
  }
  std::vector<std::string> taken() {
    std::lock_guard lock(mutex);
    return urls;
  }
  std::mutex mutex;
  std::vector<std::string> urls;
};

// A line of `level` whose message holds `part`.
bool logged(const base::log::Capture& log, base::log::Level level, std::string_view part) {
  for (const auto& line : log.lines())
    if (line.level == level && line.target == "fenla_desktop" &&
        line.message.find(part) != std::string::npos)
      return true;
  return false;
}

int connect_raw(const fs::path& path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
  int fd = socket(AF_UNIX, SOCK_STREAM, 0);
  if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

// A socket file as a program that ended leaves it: bound, nobody listening.
void leave_stale_socket(const fs::path& path) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
  ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  close(fd);
}

// Sends `bytes` as they are, ends the sending side, and reads the whole answer.
std::string exchange(const fs::path& path, const std::string& bytes) {
  int fd = connect_raw(path);
  if (fd < 0) return "<no connection>";
  (void)!send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
  shutdown(fd, SHUT_WR);
  std::string answer;
  char buf[64];
  for (ssize_t n; (n = recv(fd, buf, sizeof buf, 0)) > 0;) answer.append(buf, size_t(n));
  close(fd);
  return answer;
}

struct Handover : ShellFixture {
  fs::path socket() const { return home.home() / "links.sock"; }
};

TEST_F(Handover, ASecondStartsLinksReachTheCallLinkTask) {
  make_shell();
  std::vector<std::optional<std::string>> asked;
  auto watching = t.app().observe(shell(t.app()), [&](kiln::Entity<Shell> s, kiln::App& app) {
    const auto& req = s.read(app).sign_in;
    asked.push_back(req ? req->room : std::nullopt);
  });
  Delivered delivered;
  auto listener = LinkListener::listen(socket(), delivered.deliver());
  ASSERT_TRUE(listener.ok()) << listener.error().to_string();

  // The second start: what main does with its command line.
  const std::vector<std::string> args = {"--server", "http://127.0.0.1:1", "fenla://join/room-1",
                                         "larkmoot://open/room.2#x"};
  auto split = links::split_link_arguments(args);
  for (const auto& link : split.links) {
    auto handed = links::hand_over(socket(), link);
    ASSERT_TRUE(handed.ok()) << handed.error().to_string();
    EXPECT_EQ(*handed, Handed::taken);
  }
  // The answer comes once the link was delivered: nothing left to wait for.
  EXPECT_EQ(delivered.taken(), split.links);

  auto [tx, rx] = base::async::mpsc::unbounded<std::string>();
  send_opened_urls(tx, delivered.taken());
  t.app()
      .spawn([rx = std::move(rx)](kiln::AsyncApp cx) mutable {
        return open_links(std::move(rx), std::move(cx));
      })
      .detach();
  t.run_until_parked();
  EXPECT_EQ(asked, (std::vector<std::optional<std::string>>{"room-1", "room.2"}));
}

TEST_F(Handover, WhatThePeerSaysIsCheckedBeforeAnythingIsDelivered) {
  Delivered delivered;
  auto listener = LinkListener::listen(socket(), delivered.deliver());
  ASSERT_TRUE(listener.ok()) << listener.error().to_string();
  struct Row {
    const char* name;
    std::string bytes;
    std::string warning;  // the line the running program logs
  };
  const Row rows[] = {
      {"another scheme", "https://example.com/join/x\n", "not a call link: https://example.com"},
      {"an unknown verb", "fenla://call/x\n", "not a call link: fenla://call/x"},
      {"a room of 65", "fenla://join/" + std::string(65, 'a') + "\n", "not a call link: fenla"},
      {"a space after the room", "fenla://join/r?a b\n", "not a call link: fenla://join/r?a b"},
      {"a control byte after the room", "fenla://join/r#\x01\n",
       "not a call link: fenla://join/r#\\x01"},
      {"nothing, then closed", "", "not a call link: "},
      {"longer than a message may be", "fenla://join/r?" + std::string(links::kMaxMessageBytes, 'q'),
       "longer than 4096 bytes, refused: fenla://join/r?qq"},
      {"binary", std::string("\x00\xff\xfe\x1b[2J\n", 8), "not a call link: \\x00\\xff\\xfe\\x1b[2J"},
      {"a link in broken UTF-8", "fenla://join/\xc3\x28\n", "not a call link: fenla://join/\\xc3("},
      {"binary without an end, too long", std::string(links::kMaxMessageBytes + 10, '\x80'),
       "longer than 4096 bytes"},
      {"the word for coming forward with more after it", "reopen please\n",
       "not a call link: reopen please"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    base::log::Capture log("fenla_desktop=debug");
    EXPECT_EQ(exchange(socket(), row.bytes), "refused\n");
    EXPECT_TRUE(logged(log, base::log::Level::warn, row.warning));
    // What the peer sent reaches the log escaped and cut short, never as raw bytes.
    for (const auto& line : log.lines()) {
      EXPECT_LT(line.message.size(), 400u) << line.message.substr(0, 80);
      for (unsigned char c : line.message) EXPECT_TRUE(c >= 0x20 && c < 0x7f) << int(c);
    }
  }
  EXPECT_TRUE(delivered.taken().empty());
  // The listener still takes a good link after all that.
  EXPECT_EQ(exchange(socket(), "fenla://join/ok\n"), "ok\n");
  EXPECT_EQ(delivered.taken(), std::vector<std::string>{"fenla://join/ok"});
  // A link too long for a message is refused by the second start itself.
  auto long_link = links::hand_over(socket(), "fenla://join/r?" + std::string(5000, 'q'));
  ASSERT_TRUE(long_link.ok());
  EXPECT_EQ(*long_link, Handed::refused);
}

TEST_F(Handover, NobodyListeningLeavesTheLinkToTheSecondStart) {
  struct Row {
    const char* name;
    std::function<void(const fs::path&)> leave;
    bool stale;  // a socket file is there that nobody answers on
  };
  const Row rows[] = {
      {"no socket", [](const fs::path&) {}, false},
      {"a socket its program left behind", leave_stale_socket, true},
      {"a listener that stopped",
       [](const fs::path& p) {
         Delivered d;
         auto gone = LinkListener::listen(p, d.deliver());
         ASSERT_TRUE(gone.ok());
       },
       false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    fs::remove(socket());
    row.leave(socket());
    EXPECT_FALSE(links::hand_over(socket(), "fenla://join/r").ok());

    // The second start then runs on its own and takes the socket over.
    Delivered delivered;
    base::log::Capture log("fenla_desktop=info");
    auto listener = LinkListener::listen(socket(), delivered.deliver());
    ASSERT_TRUE(listener.ok()) << listener.error().to_string();
    EXPECT_EQ(logged(log, base::log::Level::info, "removed the stale socket"),
              row.stale);
    auto handed = links::hand_over(socket(), "fenla://join/r");
    ASSERT_TRUE(handed.ok()) << handed.error().to_string();
    EXPECT_EQ(delivered.taken(), std::vector<std::string>{"fenla://join/r"});
  }
}

TEST_F(Handover, ARunningProgramKeepsItsSocket) {
  Delivered first;
  auto running = LinkListener::listen(socket(), first.deliver());
  ASSERT_TRUE(running.ok());
  {
    Delivered second;
    auto again = LinkListener::listen(socket(), second.deliver());
    ASSERT_FALSE(again.ok());
    EXPECT_NE(again.error().to_string().find("another program"), std::string::npos);
  }
  ASSERT_TRUE(links::hand_over(socket(), "fenla://join/still").ok());
  EXPECT_EQ(first.taken(), std::vector<std::string>{"fenla://join/still"});
  // Its socket goes with it, so the next start does not meet a stale one.
  running->reset();
  EXPECT_FALSE(fs::exists(socket()));
}

TEST_F(Handover, AStartWithoutLinksBringsTheRunningProgramForwardAndEnds) {
  Delivered delivered;
  std::atomic<int> forward{0};
  auto running = LinkListener::listen(socket(), delivered.deliver(), [&] { ++forward; });
  ASSERT_TRUE(running.ok()) << running.error().to_string();

  base::log::Capture log("fenla_desktop=info");
  auto second = links::start_on_folder(socket(), {});
  EXPECT_TRUE(second.handed);
  EXPECT_FALSE(second.listener) << "a second program took the folder";
  EXPECT_FALSE(second.unanswered);
  // The answer comes once the running program was told: nothing left to wait for.
  EXPECT_EQ(forward.load(), 1);
  EXPECT_TRUE(delivered.taken().empty());
  EXPECT_TRUE(logged(log, base::log::Level::info, "asks this program to come forward"));

  // A start with links hands them over instead and ends too.
  auto third = links::start_on_folder(socket(), {"fenla://join/a", "fenla://call/not-a-room"});
  EXPECT_TRUE(third.handed);
  EXPECT_EQ(third.refused, std::vector<std::string>{"fenla://call/not-a-room"});
  EXPECT_EQ(delivered.taken(), std::vector<std::string>{"fenla://join/a"});
  EXPECT_EQ(forward.load(), 1);
  EXPECT_TRUE(fs::exists(socket()));
}

TEST_F(Handover, OfStartsAtOnceOneRunsAndTheOthersHandOverToIt) {
  constexpr int kStarts = 4;
  for (int round = 0; round < 8; ++round) {
    SCOPED_TRACE(round);
    Delivered delivered;
    std::mutex mutex;
    std::unique_ptr<LinkListener> winner;
    std::vector<links::FolderStart> ended;
    std::barrier go(kStarts);
    std::vector<std::thread> starts;
    for (int i = 0; i < kStarts; ++i) {
      starts.emplace_back([&, i] {
        go.arrive_and_wait();
        auto start = links::start_on_folder(socket(), {"fenla://join/r" + std::to_string(i)});
        // The one that runs answers at once, as the program does once it is set up.
        if (start.listener) start.listener->start(delivered.deliver());
        std::lock_guard lock(mutex);
        if (start.listener) {
          EXPECT_FALSE(winner) << "two programs on one folder";
          winner = std::move(start.listener);
        } else {
          ended.push_back(std::move(start));
        }
      });
    }
    for (auto& t : starts) t.join();
    ASSERT_TRUE(winner);
    ASSERT_EQ(ended.size(), size_t(kStarts - 1));
    for (const auto& e : ended) {
      EXPECT_TRUE(e.handed);
      EXPECT_FALSE(e.unanswered);
    }
    EXPECT_EQ(delivered.taken().size(), size_t(kStarts - 1));
    // Nobody removed the winner's socket: a later start still reaches it.
    ASSERT_TRUE(links::hand_over(socket(), "fenla://join/later").ok());
    EXPECT_EQ(delivered.taken().back(), "fenla://join/later");
    winner.reset();
    EXPECT_FALSE(fs::exists(socket()));
  }
}

TEST_F(Handover, AFolderHeldByAProgramThatNeverAnswersIsLeftAlone) {
  // What the lock file says of a live program: held, here by the test itself.
  const fs::path lock_path = socket().native() + ".lock";
  struct Row {
    const char* name;
    bool socket_file;  // a socket file sits there that nobody answers on
  };
  const Row rows[] = {{"no socket yet", false}, {"a socket nobody answers on", true}};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    fs::remove(socket());
    if (row.socket_file) leave_stale_socket(socket());
    int held = open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    ASSERT_EQ(flock(held, LOCK_EX | LOCK_NB), 0);
    auto start = links::start_on_folder(socket(), {"fenla://join/r"});
    EXPECT_FALSE(start.listener);
    EXPECT_FALSE(start.handed);
    EXPECT_TRUE(start.unanswered);
    EXPECT_EQ(start.left, std::vector<std::string>{"fenla://join/r"});
    EXPECT_EQ(fs::exists(socket()), row.socket_file) << "the live owner's socket was touched";
    // Once that program is gone the folder is free: its socket is stale and gets replaced.
    close(held);
    Delivered delivered;
    base::log::Capture log("fenla_desktop=info");
    auto next = links::start_on_folder(socket(), {"fenla://join/r"});
    ASSERT_TRUE(next.listener);
    next.listener->start(delivered.deliver());
    EXPECT_EQ(next.left, std::vector<std::string>{"fenla://join/r"});
    EXPECT_EQ(logged(log, base::log::Level::info, "removed the stale socket"), row.socket_file);
    ASSERT_TRUE(links::hand_over(socket(), "fenla://join/s").ok());
    EXPECT_EQ(delivered.taken(), std::vector<std::string>{"fenla://join/s"});
  }
}

TEST(LinkLog, PeerBytesAreEscapedAndCut) {
  struct Row {
    const char* name;
    std::string bytes;
    size_t limit;
    std::string logged;
  };
  const Row rows[] = {
      {"a link as it is", "fenla://join/r?a b", 200, "fenla://join/r?a b"},
      {"control bytes and the backslash", std::string("a\x00\n\\b", 5), 200, "a\\x00\\x0a\\x5cb"},
      {"bytes above ASCII", "\xc3\xa9", 200, "\\xc3\\xa9"},
      {"cut after the limit", "abcdef", 3, "abc... (6 bytes)"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(links::escaped_for_log(row.bytes, row.limit), row.logged);
  }
}

TEST_F(Handover, AnotherUsersConnectionIsRefusedUnread) {
  if (getuid() != 0) GTEST_SKIP() << "needs root to connect as another user";
  Delivered delivered;
  auto listener = LinkListener::listen(socket(), delivered.deliver());
  ASSERT_TRUE(listener.ok());
  // Opened up on purpose, so only the peer check stands in the way.
  chmod(socket().c_str(), 0777);
  fs::permissions(socket().parent_path(), fs::perms::all);
  fs::permissions(socket().parent_path().parent_path(), fs::perms::all);
  base::log::Capture log("fenla_desktop=warn");
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, socket().c_str(), sizeof addr.sun_path - 1);
  static constexpr char kLink[] = "fenla://join/intruder\n";
  pid_t child = fork();
  if (child == 0) {
    // Only system calls here: the parent has other threads.
    if (setuid(65534) != 0) _exit(3);
    int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) _exit(4);
    (void)!send(fd, kLink, sizeof kLink - 1, MSG_NOSIGNAL);
    shutdown(fd, SHUT_WR);
    char buf[16];
    _exit(recv(fd, buf, sizeof buf, 0) > 0 ? 1 : 0);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "the other user got an answer or no connection";
  EXPECT_TRUE(delivered.taken().empty());
  EXPECT_TRUE(logged(log, base::log::Level::warn, "refused a connection"));
}

TEST(LinkArguments, OnlyPositionalLinksOfTheSchemesAreLinks) {
  struct Row {
    const char* name;
    std::vector<std::string> args;
    std::vector<std::string> rest;
    std::vector<std::string> links;
  };
  const Row rows[] = {
      {"a link alone", {"fenla://join/r"}, {}, {"fenla://join/r"}},
      {"options then links",
       {"--camera", "--room", "x", "larkmoot://open/a", "fenla://join/b"},
       {"--camera", "--room", "x"},
       {"larkmoot://open/a", "fenla://join/b"}},
      {"an option's value that looks like a link",
       {"--name", "fenla://join/r", "--web", "larkmoot:x"},
       {"--name", "fenla://join/r", "--web", "larkmoot:x"},
       {}},
      {"a scheme in another case is a word for the command line", {"Fenla://join/r"},
       {"Fenla://join/r"}, {}},
      {"a value option at the end", {"--server"}, {"--server"}, {}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    auto split = links::split_link_arguments(row.args);
    EXPECT_EQ(split.rest, row.rest);
    EXPECT_EQ(split.links, row.links);
  }
}

TEST(LinkSocketPath, NamedAfterTheDataFolderInAPrivatePlace) {
  TempHome temp;
  const fs::path runtime = temp.home() / "run";
  fs::create_directories(runtime);
  fs::permissions(runtime, fs::perms::owner_all, fs::perm_options::replace);
  const fs::path open_runtime = temp.home() / "open";
  fs::create_directories(open_runtime);
  fs::permissions(open_runtime, fs::perms::all, fs::perm_options::replace);
  const fs::path fallback = fs::path("/tmp") / ("fenla-" + std::to_string(getuid()));
  std::map<std::string, std::string> env;
  auto getenv = [&](const char* name) -> const char* {
    auto it = env.find(name);
    return it == env.end() ? nullptr : it->second.c_str();
  };
  struct Row {
    const char* name;
    const char* runtime;  // nullptr: unset
    fs::path folder;
  };
  const Row rows[] = {
      {"the user's runtime folder", runtime.c_str(), runtime},
      {"no runtime folder", nullptr, fallback},
      {"a relative runtime folder", "run", fallback},
      {"a runtime folder open to others", open_runtime.c_str(), fallback},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    env.clear();
    if (row.runtime) env["XDG_RUNTIME_DIR"] = row.runtime;
    auto path = links::socket_path(temp.data(), getenv);
    ASSERT_TRUE(path.ok()) << path.error().to_string();
    EXPECT_EQ(path->parent_path(), row.folder);
    EXPECT_TRUE(path->filename().string().starts_with("fenla-link-"));
    struct stat st{};
    ASSERT_EQ(lstat(row.folder.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 077, 0u);
  }
  env = {{"XDG_RUNTIME_DIR", runtime.string()}};
  // One folder spelt two ways is one program; two folders are two.
  auto a = links::socket_path(temp.data(), getenv);
  auto same = links::socket_path(temp.data() / ".." / "data", getenv);
  auto other = links::socket_path(temp.home(), getenv);
  ASSERT_TRUE(a.ok() && same.ok() && other.ok());
  EXPECT_EQ(*a, *same);
  EXPECT_NE(*a, *other);
}

}  // namespace
}  // namespace fenla_desktop::testing
