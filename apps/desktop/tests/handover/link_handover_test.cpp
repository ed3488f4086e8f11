// One program per data folder: call links handed from a second start to the running program over
// its unix socket; a second start during the first one's start-up, one whose program ends while it
// waits, one whose program takes no links (it waits within a bound, then ends naming the folder and
// that program, its links printed); two starts at once; and what the socket does with a peer that
// says something else or nothing at all. (The shell's call-link task that opens what was handed
// over is tried with the shell.)
#include "fenla_desktop/shell/link_handover.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <barrier>
#include <cstring>
#include <future>
#include <map>
#include <mutex>
#include <thread>

#include "base/async.h"
#include "base/log.h"
#include "temp_home.h"

namespace fenla_desktop::testing {
namespace {

using links::FolderStart;
using links::LinkInbox;

// The links and requests to come forward that reached the program, from any thread.
struct Delivered {
  std::shared_ptr<LinkInbox> inbox = std::make_shared<LinkInbox>();
  // The program can open links from now on.
  void open() {
    inbox->open(
        [this](std::vector<std::string> links) {
          std::lock_guard lock(mutex);
          for (auto& l : links) urls.push_back(std::move(l));
        },
        [this] { ++forward; });
  }
  std::vector<std::string> taken() {
    std::lock_guard lock(mutex);
    return urls;
  }
  std::mutex mutex;
  std::vector<std::string> urls;
  std::atomic<int> forward{0};
};

// A line of `level` whose message holds `part`.
bool logged(const base::log::Capture& log, base::log::Level level, std::string_view part) {
  for (const auto& line : log.lines())
    if (line.level == level && line.target == "fenla_desktop" &&
        line.message.find(part) != std::string::npos)
      return true;
  return false;
}

bool noted(const FolderStart& start, std::string_view part) {
  for (const auto& note : start.notes)
    if (note.find(part) != std::string::npos) return true;
  return false;
}

sockaddr_un address_of(const fs::path& path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
  return addr;
}

int connect_raw(const fs::path& path) {
  sockaddr_un addr = address_of(path);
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
  sockaddr_un addr = address_of(path);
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

// What a live program that holds the folder looks like from outside: the lock file's first byte
// locked by an open file of its own.
int hold_folder(const fs::path& folder) {
  int fd = open(links::lock_path(folder).c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  struct flock range {};
  range.l_type = F_WRLCK;
  range.l_whence = SEEK_SET;
  range.l_start = 0;
  range.l_len = 1;
  if (fcntl(fd, F_OFD_SETLK, &range) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

// A program in another process that holds the folder and its socket and never answers, as one
// that is stopped or hangs does; recorded in the lock file as the folder's holder.
class SilentProgram {
 public:
  SilentProgram(const fs::path& folder, const fs::path& socket) {
    fs::create_directories(folder);
    const std::string lock = links::lock_path(folder).string();
    const sockaddr_un addr = address_of(socket);
    int ready[2];
    if (pipe(ready) != 0 || pipe(hold_) != 0) return;
    pid_ = fork();
    if (pid_ == 0) {
      // Only system calls here: the parent has other threads.
      int fd = open(lock.c_str(), O_RDWR | O_CREAT, 0600);
      struct flock range {};
      range.l_type = F_WRLCK;
      range.l_len = 1;
      if (fd < 0 || fcntl(fd, F_OFD_SETLK, &range) != 0) _exit(3);
      int s = ::socket(AF_UNIX, SOCK_STREAM, 0);
      if (bind(s, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0 || listen(s, 4) != 0)
        _exit(4);
      (void)!write(ready[1], "r", 1);
      char c;
      (void)!::read(hold_[0], &c, 1);
      _exit(0);
    }
    close(ready[1]);
    close(hold_[0]);
    char c = 0;
    started_ = pid_ > 0 && ::read(ready[0], &c, 1) == 1;
    close(ready[0]);
    // What the program records as it takes the folder.
    int fd = open(lock.c_str(), O_RDWR | O_CLOEXEC);
    started_ = started_ && fd >= 0 && links::record_holder(fd, pid_).ok();
    if (fd >= 0) close(fd);
  }
  ~SilentProgram() {
    end();
    close(hold_[1]);
  }
  bool started() const { return started_; }
  pid_t pid() const { return pid_; }
  // As Ctrl-Z does; back once it is stopped.
  bool stop() {
    int status = 0;
    return kill(pid_, SIGSTOP) == 0 && waitpid(pid_, &status, WUNTRACED) == pid_ &&
           WIFSTOPPED(status);
  }
  void end() {
    if (pid_ <= 0) return;
    kill(pid_, SIGKILL);
    int status = 0;
    (void)waitpid(pid_, &status, 0);
    pid_ = -1;
  }

 private:
  pid_t pid_ = -1;
  int hold_[2] = {-1, -1};
  bool started_ = false;
};

// A second start on its own thread, as a second process would run it; `told` is set by its one
// notice of waiting, which the test's waits use in place of a clock (it comes at once here).
struct WaitingStart {
  WaitingStart(fs::path folder, std::optional<fs::path> socket, std::vector<std::string> links) {
    links::Waiting waiting;
    waiting.notice_after = std::chrono::milliseconds(0);
    waiting.notice = [this](const std::string& text) { told.set_value(text); };
    result = std::async(std::launch::async,
                        [=] { return links::start_on_folder(folder, socket, links, waiting); });
  }
  // Hang guard only: the notice comes as soon as the start waits.
  std::string notice() {
    auto said = told.get_future();
    if (said.wait_for(std::chrono::minutes(1)) != std::future_status::ready) return "<no notice>";
    return said.get();
  }
  bool finished() { return result.wait_for(std::chrono::seconds(0)) == std::future_status::ready; }
  std::promise<std::string> told;
  std::future<FolderStart> result;
};

struct Handover : ::testing::Test {
  TempHome home;
  // Waits end on the runtime's clock, which the tests move.
  base::async::clock::PauseGuard paused;

  fs::path socket() const { return home.home() / "links.sock"; }
  fs::path folder() const { return home.data(); }
  FolderStart start(std::vector<std::string> links, links::Waiting waiting = {}) {
    return links::start_on_folder(folder(), socket(), std::move(links), waiting);
  }
  // The folder's program, answering into `delivered`.
  std::unique_ptr<links::FolderOwner> run(Delivered& delivered, links::Waiting waiting = {}) {
    auto first = start({}, waiting);
    EXPECT_TRUE(first.owner);
    if (!first.owner) return nullptr;
    EXPECT_TRUE(first.owner->takes_links());
    first.owner->start(delivered.inbox);
    return std::move(first.owner);
  }
};

// The running program answers as soon as it holds the folder; what it takes before it can open
// links waits for it, after its own.
TEST_F(Handover, ASecondStartDuringTheFirstsStartUpReachesIt) {
  struct Row {
    const char* name;
    bool answering;  // the first start's listener already answers
  };
  const Row rows[] = {{"the first answers but cannot open links yet", true},
                      {"the first holds the folder but answers nothing yet", false}};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    Delivered delivered;
    auto first = start({"fenla://join/own"});
    ASSERT_TRUE(first.owner);
    for (auto& link : first.left) delivered.inbox->deliver(std::move(link));
    if (row.answering) {
      first.owner->start(delivered.inbox);
      auto second = start({"fenla://join/handed"});
      EXPECT_TRUE(second.handed);
    } else {
      WaitingStart second(folder(), socket(), {"fenla://join/handed"});
      EXPECT_NE(second.notice().find("waiting for the fenla-desktop running"), std::string::npos);
      EXPECT_FALSE(second.finished()) << "the second start gave up on a live program";
      first.owner->start(delivered.inbox);
      auto handed = second.result.get();
      EXPECT_TRUE(handed.handed);
      EXPECT_FALSE(handed.owner);
    }
    EXPECT_EQ(delivered.inbox->waiting(),
              (std::vector<std::string>{"fenla://join/own", "fenla://join/handed"}));
    EXPECT_TRUE(delivered.taken().empty());
    // The first start is up: the links go on, its own first, and later ones straight on.
    delivered.open();
    EXPECT_EQ(delivered.taken(),
              (std::vector<std::string>{"fenla://join/own", "fenla://join/handed"}));
    EXPECT_TRUE(start({"fenla://join/later"}).handed);
    EXPECT_EQ(delivered.taken().back(), "fenla://join/later");
    EXPECT_TRUE(delivered.inbox->waiting().empty());
  }
}

TEST_F(Handover, ASecondStartWhoseProgramDiesWhileItWaitsTakesTheFolderOver) {
  SilentProgram program(folder(), socket());
  ASSERT_TRUE(program.started()) << "the stand-in program did not start";

  WaitingStart second(folder(), socket(), {"fenla://join/kept"});
  EXPECT_NE(second.notice().find("waiting for the fenla-desktop running"), std::string::npos);
  EXPECT_FALSE(second.finished());
  program.end();
  auto took = second.result.get();
  ASSERT_TRUE(took.owner) << "the second start did not take the folder over";
  EXPECT_FALSE(took.handed);
  EXPECT_EQ(took.left, std::vector<std::string>{"fenla://join/kept"});
  EXPECT_TRUE(noted(took, "removed the stale socket"));
  // It runs as the folder's program now.
  Delivered delivered;
  delivered.open();
  took.owner->start(delivered.inbox);
  EXPECT_TRUE(start({"fenla://join/next"}).handed);
  EXPECT_EQ(delivered.taken(), std::vector<std::string>{"fenla://join/next"});
}

// A live program that takes no links (it quits, or it has no socket where its folder's socket
// would be): a later start waits for it to end, then runs itself with its links.
TEST_F(Handover, AStartWaitsForAProgramThatTakesNoLinksAndThenRuns) {
  struct Row {
    const char* name;
    std::function<std::function<void()>(Handover&)> hold;  // holds the folder; returns its end
    bool socket;  // the later start has a socket to take links on
  };
  const Row rows[] = {
      {"a program quitting",
       [](Handover& h) -> std::function<void()> {
         auto owner = std::make_shared<std::unique_ptr<links::FolderOwner>>();
         Delivered delivered;
         *owner = h.run(delivered);
         (*owner)->stop_answering();
         EXPECT_FALSE(fs::exists(h.socket()));
         return [owner] { owner->reset(); };
       },
       true},
      {"a program without a socket",
       [](Handover& h) -> std::function<void()> {
         fs::create_directories(h.folder());
         int fd = hold_folder(h.folder());
         EXPECT_GE(fd, 0);
         return [fd] { close(fd); };
       },
       true},
      {"a program whose socket nobody answers on",
       [](Handover& h) -> std::function<void()> {
         fs::create_directories(h.folder());
         int fd = hold_folder(h.folder());
         EXPECT_GE(fd, 0);
         leave_stale_socket(h.socket());
         return [fd] { close(fd); };
       },
       true},
      {"no socket folder for either program",
       [](Handover& h) -> std::function<void()> {
         auto first = links::start_on_folder(h.folder(), std::nullopt, {});
         EXPECT_TRUE(first.owner);
         EXPECT_FALSE(first.owner && first.owner->takes_links());
         auto owner = std::make_shared<std::unique_ptr<links::FolderOwner>>(std::move(first.owner));
         return [owner] { owner->reset(); };
       },
       false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    fs::remove(socket());
    auto end = row.hold(*this);
    WaitingStart later(folder(), row.socket ? std::optional(socket()) : std::nullopt,
                       {"fenla://join/r"});
    EXPECT_NE(later.notice().find("takes no links now; waiting for it to end"), std::string::npos);
    EXPECT_FALSE(later.finished()) << "two programs on one folder";
    end();
    auto ran = later.result.get();
    ASSERT_TRUE(ran.owner);
    EXPECT_EQ(ran.owner->takes_links(), row.socket);
    EXPECT_EQ(ran.left, std::vector<std::string>{"fenla://join/r"});
  }
}

// A program that holds the folder and takes no links for longer than a start waits (it has no
// socket, is stopped, hangs as it quits): the start ends once the bound has passed on the clock,
// naming the folder and the program, its link kept for the person. A process id in the record
// that another program took since is told as such.
TEST_F(Handover, AStartBesideAProgramThatNeverTakesLinksEndsWithinTheBound) {
  const links::Waiting waiting;  // the program's own bound
  struct Holding {
    std::function<void()> end;
    std::optional<pid_t> pid;  // the process the record names
    bool alive = true;         // and it is still the one that wrote it
  };
  // The folder held by an open file of this process, its lock file holding `record`; returns the
  // holder's end.
  const auto held_with_record = [](Handover& h, std::string record) -> std::function<void()> {
    fs::create_directories(h.folder());
    int fd = hold_folder(h.folder());
    EXPECT_GE(fd, 0);
    EXPECT_EQ(pwrite(fd, record.data(), record.size(), 0), ssize_t(record.size()));
    return [fd] { close(fd); };
  };
  struct Row {
    const char* name;
    std::function<Holding(Handover&)> hold;
    const char* said;  // in the message
  };
  const Row rows[] = {
      {"a program without a socket",
       [](Handover& h) -> Holding {
         auto first = links::start_on_folder(h.folder(), std::nullopt, {});
         EXPECT_TRUE(first.owner && !first.owner->takes_links());
         auto owner = std::make_shared<std::unique_ptr<links::FolderOwner>>(std::move(first.owner));
         return {[owner] { owner->reset(); }, getpid()};
       },
       "takes no links"},
      {"a program that hangs as it quits",
       [](Handover& h) -> Holding {
         Delivered delivered;
         auto owner = std::make_shared<std::unique_ptr<links::FolderOwner>>(h.run(delivered));
         (*owner)->stop_answering();
         return {[owner] { owner->reset(); }, getpid()};
       },
       "takes no links"},
      {"a stopped program (Ctrl-Z)",
       [](Handover& h) -> Holding {
         auto program = std::make_shared<SilentProgram>(h.folder(), h.socket());
         EXPECT_TRUE(program->started());
         EXPECT_TRUE(program->stop());
         return {[program] { program->end(); }, program->pid()};
       },
       "takes no links"},
      {"a program stopped while it takes the folder",
       [](Handover& h) -> Holding {
         auto first = links::start_on_folder(h.folder(), h.socket(), {});
         EXPECT_TRUE(first.owner);
         auto owner = std::make_shared<std::unique_ptr<links::FolderOwner>>(std::move(first.owner));
         // Its turn on the lock, held as a claim in progress holds it.
         int turn = open(links::lock_path(h.folder()).c_str(), O_RDWR | O_CLOEXEC);
         struct flock range {};
         range.l_type = F_WRLCK;
         range.l_start = 1;
         range.l_len = 1;
         EXPECT_EQ(fcntl(turn, F_OFD_SETLK, &range), 0);
         return {[owner, turn] {
                   close(turn);
                   owner->reset();
                 },
                 getpid()};
       },
       "takes no links"},
      {"a record whose process id another program took",
       [held_with_record](Handover& h) -> Holding {
         // This process, but not the start the record names.
         return {held_with_record(h, std::to_string(getpid()) + " 1\n"), getpid(), false};
       },
       "is another program now"},
      {"a record of a process that ended",
       [held_with_record](Handover& h) -> Holding {
         const pid_t gone = fork();
         if (gone == 0) _exit(0);
         int status = 0;
         EXPECT_EQ(waitpid(gone, &status, 0), gone);
         return {held_with_record(h, std::to_string(gone) + " 12345\n"), gone, false};
       },
       "has ended or is another program now"},
      {"no record, or a broken one",
       [held_with_record](Handover& h) -> Holding {
         return {held_with_record(h, "fenla\n\x01"), std::nullopt, false};
       },
       "recorded no process"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    fs::remove(socket());
    fs::remove(links::lock_path(folder()));
    const Holding holding = row.hold(*this);
    WaitingStart later(folder(), socket(), {"fenla://join/kept?x=1"});
    EXPECT_NE(later.notice(), "<no notice>");
    EXPECT_FALSE(later.finished()) << "gave up before the bound";
    base::async::clock::advance(waiting.bound);
    // Hang guard only: the start looks at the clock again within moments.
    ASSERT_EQ(later.result.wait_for(std::chrono::minutes(1)), std::future_status::ready)
        << "the start hangs beside the program";
    auto ended = later.result.get();
    EXPECT_FALSE(ended.owner) << "two programs on one folder";
    EXPECT_FALSE(ended.handed);
    ASSERT_TRUE(ended.held);
    EXPECT_EQ(ended.held->recorded, holding.pid);
    EXPECT_EQ(ended.held->alive, holding.alive);
    EXPECT_EQ(ended.left, std::vector<std::string>{"fenla://join/kept?x=1"});
    const std::string report = links::held_report(folder(), ended);
    EXPECT_NE(report.find(row.said), std::string::npos) << report;
    EXPECT_NE(report.find(folder().string()), std::string::npos) << report;
    if (holding.pid) {
      EXPECT_NE(report.find("process " + std::to_string(*holding.pid)), std::string::npos)
          << report;
    }
    EXPECT_NE(report.find("\nfenla-desktop: not opened: fenla://join/kept?x=1\n"),
              std::string::npos)
        << report;
    holding.end();
    // Once that program is gone the folder is free again.
    auto next = start({});
    EXPECT_TRUE(next.owner);
  }
}

// A program that resumes after a start gave up on it (stopped, then continued) finds that start's
// link waiting on its socket: the start printed it as not opened, so it is not opened here too.
TEST_F(Handover, ALinkWhoseStartGaveUpIsNotOpenedWhenTheProgramResumes) {
  auto first = start({});
  ASSERT_TRUE(first.owner && first.owner->takes_links());
  WaitingStart later(folder(), socket(), {"fenla://join/printed"});
  EXPECT_NE(later.notice(), "<no notice>");
  base::async::clock::advance(links::Waiting{}.bound);
  ASSERT_EQ(later.result.wait_for(std::chrono::minutes(1)), std::future_status::ready);
  auto ended = later.result.get();
  ASSERT_TRUE(ended.held);
  EXPECT_EQ(ended.left, std::vector<std::string>{"fenla://join/printed"});

  // The program answers again.
  base::log::Capture log("fenla_desktop=info");
  Delivered delivered;
  delivered.open();
  first.owner->start(delivered.inbox);
  // Hang guard only: the listener serves what waited as soon as it starts.
  const auto guard = std::chrono::steady_clock::now() + std::chrono::minutes(1);
  while (!logged(log, base::log::Level::info, "gave up waiting; not opened: fenla://join/printed") &&
         std::chrono::steady_clock::now() < guard)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  EXPECT_TRUE(logged(log, base::log::Level::info, "gave up waiting; not opened"));
  EXPECT_TRUE(start({"fenla://join/next"}).handed);
  EXPECT_EQ(delivered.taken(), std::vector<std::string>{"fenla://join/next"});
}

TEST_F(Handover, WhatThePeerSaysIsCheckedBeforeAnythingIsDelivered) {
  Delivered delivered;
  delivered.open();
  auto running = run(delivered);
  ASSERT_TRUE(running);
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
  // A second start's link too long for a message comes back refused; the rest still go.
  auto second = start({"fenla://join/r?" + std::string(5000, 'q'), "fenla://join/after"});
  EXPECT_TRUE(second.handed);
  ASSERT_EQ(second.refused.size(), 1u);
  EXPECT_EQ(delivered.taken().back(), "fenla://join/after");
}

TEST_F(Handover, APeerThatSaysNothingHoldsUpNobody) {
  Delivered delivered;
  delivered.open();
  links::Waiting patient;
  patient.listener.peer_timeout = std::chrono::minutes(10);
  auto running = run(delivered, patient);
  ASSERT_TRUE(running);
  std::vector<int> silent;
  for (int i = 0; i < 3; ++i) silent.push_back(connect_raw(socket()));
  for (int fd : silent) ASSERT_GE(fd, 0);
  EXPECT_TRUE(start({"fenla://join/r"}).handed);
  EXPECT_EQ(delivered.taken(), std::vector<std::string>{"fenla://join/r"});
  // The silent peers are still waiting, unanswered: the link did not queue behind them.
  for (int fd : silent) {
    char c;
    EXPECT_EQ(recv(fd, &c, 1, MSG_DONTWAIT), -1);
    EXPECT_EQ(errno, EAGAIN);
    close(fd);
  }
  running.reset();

  // With a short patience a silent peer is let go, refused, with a line in the log.
  links::Waiting brief;
  brief.listener.peer_timeout = std::chrono::milliseconds(1);
  Delivered again;
  again.open();
  auto quick = run(again, brief);
  ASSERT_TRUE(quick);
  base::log::Capture log("fenla_desktop=warn");
  int fd = connect_raw(socket());
  ASSERT_GE(fd, 0);
  std::string answer;
  char buf[64];
  for (ssize_t n; (n = recv(fd, buf, sizeof buf, 0)) > 0;) answer.append(buf, size_t(n));
  close(fd);
  EXPECT_EQ(answer, "refused\n");
  EXPECT_TRUE(logged(log, base::log::Level::warn, "a hand-over that broke off"));
}

TEST_F(Handover, AFolderLeftByAProgramThatEndedGoesToTheNextStart) {
  struct Row {
    const char* name;
    std::function<void(Handover&)> leave;
    bool stale;  // a socket file is there that nobody answers on
  };
  const Row rows[] = {
      {"nothing there", [](Handover&) {}, false},
      {"a socket its program left behind", [](Handover& h) { leave_stale_socket(h.socket()); },
       true},
      {"a program that ended",
       [](Handover& h) {
         Delivered d;
         auto gone = h.run(d);
         ASSERT_TRUE(gone);
       },
       false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    fs::remove(socket());
    row.leave(*this);
    auto next = start({"fenla://join/r"});
    ASSERT_TRUE(next.owner);
    EXPECT_EQ(next.left, std::vector<std::string>{"fenla://join/r"});
    EXPECT_EQ(noted(next, "removed the stale socket"), row.stale);
    Delivered delivered;
    delivered.open();
    next.owner->start(delivered.inbox);
    EXPECT_TRUE(start({"fenla://join/s"}).handed);
    EXPECT_EQ(delivered.taken(), std::vector<std::string>{"fenla://join/s"});
    // Its socket goes with it, so the next start does not meet a stale one.
    next.owner.reset();
    EXPECT_FALSE(fs::exists(socket()));
    EXPECT_TRUE(fs::exists(links::lock_path(folder())));
  }
}

TEST_F(Handover, AStartWithoutLinksBringsTheRunningProgramForwardAndEnds) {
  Delivered delivered;
  delivered.open();
  auto running = run(delivered);
  ASSERT_TRUE(running);

  base::log::Capture log("fenla_desktop=info");
  auto second = start({});
  EXPECT_TRUE(second.handed);
  EXPECT_FALSE(second.owner) << "a second program took the folder";
  // The answer comes once the running program was told: nothing left to wait for.
  EXPECT_EQ(delivered.forward.load(), 1);
  EXPECT_TRUE(delivered.taken().empty());
  EXPECT_TRUE(logged(log, base::log::Level::info, "asks this program to come forward"));

  // A start with links hands them over instead and ends too.
  auto third = start({"fenla://join/a", "fenla://call/not-a-room"});
  EXPECT_TRUE(third.handed);
  EXPECT_EQ(third.refused, std::vector<std::string>{"fenla://call/not-a-room"});
  EXPECT_EQ(delivered.taken(), std::vector<std::string>{"fenla://join/a"});
  EXPECT_EQ(delivered.forward.load(), 1);

  // Requests that came before the program could show itself are kept, each one.
  LinkInbox early;
  early.come_forward();
  early.come_forward();
  int shown = 0;
  early.open([](std::vector<std::string>) {}, [&] { ++shown; });
  EXPECT_EQ(shown, 2);
}

TEST_F(Handover, OfStartsAtOnceOneRunsAndTheOthersHandOverToIt) {
  constexpr int kStarts = 4;
  for (int round = 0; round < 8; ++round) {
    SCOPED_TRACE(round);
    Delivered delivered;
    delivered.open();
    std::mutex mutex;
    std::unique_ptr<links::FolderOwner> winner;
    std::vector<FolderStart> ended;
    std::barrier go(kStarts);
    std::vector<std::thread> starts;
    for (int i = 0; i < kStarts; ++i) {
      starts.emplace_back([&, i] {
        go.arrive_and_wait();
        auto s = start({"fenla://join/r" + std::to_string(i)});
        if (s.owner) s.owner->start(delivered.inbox);
        std::lock_guard lock(mutex);
        if (s.owner) {
          EXPECT_FALSE(winner) << "two programs on one folder";
          winner = std::move(s.owner);
        } else {
          ended.push_back(std::move(s));
        }
      });
    }
    for (auto& t : starts) t.join();
    ASSERT_TRUE(winner);
    ASSERT_EQ(ended.size(), size_t(kStarts - 1));
    for (const auto& e : ended) {
      EXPECT_TRUE(e.handed);
      EXPECT_TRUE(e.unanswered.empty());
    }
    EXPECT_EQ(delivered.taken().size(), size_t(kStarts - 1));
    // Nobody removed the winner's socket: a later start still reaches it.
    ASSERT_TRUE(start({"fenla://join/later"}).handed);
    EXPECT_EQ(delivered.taken().back(), "fenla://join/later");
    winner.reset();
    EXPECT_FALSE(fs::exists(socket()));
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
  delivered.open();
  auto running = run(delivered);
  ASSERT_TRUE(running);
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
