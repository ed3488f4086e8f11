// Opening, revealing and notifying on a desktop of the test's own: a private session bus with a
// fake file manager and a fake notification service (GDBus, on a thread of their own), and a fake
// xdg-open first on PATH that writes down its arguments.
#include "apple/desktop_files.h"

#include <fcntl.h>
#include <gio/gio.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <thread>

#include "apple/foundation.h"
#include "apple/session_bus.h"
#include "apple/user_notifications.h"
#include "base/log.h"
#include "support/session_bus.h"
#include "support/xvfb.h"

namespace apple {
namespace {

namespace fs = std::filesystem;

// The order of the interfaces matters: the constructor registers interfaces[0] as the file manager
// and interfaces[1] as the notification service. GDBus checks a call's arguments against this text
// before it hands the call on, so on_call can unpack them with fixed format strings.
constexpr const char* kIntrospection = R"(
<node>
  <interface name="org.freedesktop.FileManager1">
    <method name="ShowItems"><arg type="as" direction="in"/><arg type="s" direction="in"/></method>
  </interface>
  <interface name="org.freedesktop.Notifications">
    <method name="Notify">
      <arg type="s" direction="in"/><arg type="u" direction="in"/><arg type="s" direction="in"/>
      <arg type="s" direction="in"/><arg type="s" direction="in"/><arg type="as" direction="in"/>
      <arg type="a{sv}" direction="in"/><arg type="i" direction="in"/>
      <arg type="u" direction="out"/>
    </method>
    <method name="CloseNotification"><arg type="u" direction="in"/></method>
    <signal name="ActionInvoked"><arg type="u"/><arg type="s"/></signal>
  </interface>
</node>)";

// The fake desktop: owns the names asked for and writes down every call as a line.
class FakeDesktop {
 public:
  // Everything GDBus is set up on the new thread, and the constructor waits for that, so a test
  // that has its FakeDesktop can call the names at once.
  FakeDesktop(bool file_manager, bool notifications) {
    std::promise<void> ready;
    auto up = ready.get_future();
    thread_ = std::thread([this, file_manager, notifications, &ready] {
      // GDBus delivers an object's calls to the context that was the thread's default when the
      // object was registered, so this push has to come before the registrations.
      g_main_context_push_thread_default(context_);
      bus_ = session_bus_connection(nullptr);
      GDBusNodeInfo* info = g_dbus_node_info_new_for_xml(kIntrospection, nullptr);
      static const GDBusInterfaceVTable vtable = {&FakeDesktop::on_call, nullptr, nullptr, {}};
      int owners = 0;
      if (file_manager) {
        // The object is registered before its name is requested, so a caller that sees the name on
        // the bus also finds the object behind it.
        g_dbus_connection_register_object(bus_, "/org/freedesktop/FileManager1",
                                          info->interfaces[0], &vtable, this, nullptr, nullptr);
        own("org.freedesktop.FileManager1");
        ++owners;
      }
      if (notifications) {
        g_dbus_connection_register_object(bus_, "/org/freedesktop/Notifications",
                                          info->interfaces[1], &vtable, this, nullptr, nullptr);
        own("org.freedesktop.Notifications");
        ++owners;
      }
      // Each registration holds its own reference to its interface description, so the parsed tree
      // can go now.
      g_dbus_node_info_unref(info);
      // A call that arrives between this and the loop's start waits in the context and is
      // dispatched once the loop runs.
      ready.set_value();
      g_main_loop_run(loop_);
      g_main_context_pop_thread_default(context_);
    });
    up.wait();
  }
  // The loop's thread uses the connection, the loop and the context, so it is joined before any of
  // them is released.
  ~FakeDesktop() {
    g_main_loop_quit(loop_);
    thread_.join();
    if (bus_) g_object_unref(bus_);
    g_main_loop_unref(loop_);
    g_main_context_unref(context_);
  }

  // The calls so far, once there are at least `n` (the test's time limit bounds the wait).
  std::vector<std::string> calls(std::size_t n = 0) {
    // The count is checked before the first wait, so calls recorded earlier are included. The list
    // is returned as a copy made under the lock, because the loop's thread may go on adding to it.
    std::unique_lock lock(m_);
    cv_.wait(lock, [&] { return calls_.size() >= n; });
    return calls_;
  }
  void click(std::uint32_t id, const std::string& action) {
    g_dbus_connection_emit_signal(bus_, nullptr, "/org/freedesktop/Notifications",
                                  "org.freedesktop.Notifications", "ActionInvoked",
                                  g_variant_new("(us)", id, action.c_str()), nullptr);
    // Emitting merely queues the signal; the flush returns once it has been written out to the
    // bus.
    g_dbus_connection_flush_sync(bus_, nullptr, nullptr);
  }

 private:
  // Owns `name` on the bus, waiting until the bus has granted it.
  void own(const char* name) {
    // A synchronous call gets its reply through GDBus's own worker thread, so it works here
    // although the loop is not running yet.
    GVariant* r = g_dbus_connection_call_sync(
        bus_, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
        "RequestName", g_variant_new("(su)", name, 4u), nullptr, G_DBUS_CALL_FLAGS_NONE, -1,
        nullptr, nullptr);
    if (r) g_variant_unref(r);
  }
  void record(std::string line) {
    std::lock_guard lock(m_);
    calls_.push_back(std::move(line));
    cv_.notify_all();
  }
  // Runs on the loop's thread. Each branch records its line before it replies, so a caller that
  // has its answer can count on the line being in calls().
  static void on_call(GDBusConnection*, const gchar*, const gchar*, const gchar*,
                      const gchar* method, GVariant* params, GDBusMethodInvocation* invocation,
                      gpointer self) {
    auto* me = static_cast<FakeDesktop*>(self);
    std::string m = method;
    if (m == "ShowItems") {
      GVariantIter* uris = nullptr;
      const gchar* startup = nullptr;
      // The & borrows the string from params, while the iterator is a new object that has to be
      // freed below.
      g_variant_get(params, "(as&s)", &uris, &startup);
      std::string line = "ShowItems";
      const gchar* uri = nullptr;
      while (g_variant_iter_next(uris, "&s", &uri)) line += std::string(" ") + uri;
      g_variant_iter_free(uris);
      me->record(line);
      g_dbus_method_invocation_return_value(invocation, nullptr);
    } else if (m == "Notify") {
      const gchar *app, *icon, *summary, *body;
      guint32 replaces;
      GVariantIter* actions = nullptr;
      GVariant* hints = nullptr;
      gint32 timeout;
      g_variant_get(params, "(&su&s&s&sas@a{sv}i)", &app, &replaces, &icon, &summary, &body,
                    &actions, &hints, &timeout);
      // The icon, the replaced id and the timeout are left out of the line. Each item of the
      // actions array follows the last bar with a space before it, so an empty item shows as two
      // spaces in a row.
      std::string line = std::string("Notify ") + app + " | " + summary + " | " + body + " |";
      const gchar* a = nullptr;
      while (g_variant_iter_next(actions, "&s", &a)) line += std::string(" ") + a;
      g_variant_iter_free(actions);
      g_variant_unref(hints);
      me->record(line);
      // The notification's id, the same for each Notify; a test passes 41 to click() to name it.
      g_dbus_method_invocation_return_value(invocation, g_variant_new("(u)", 41u));
    } else {
      // Other calls, such as CloseNotification, leave their bare method name, without arguments.
      me->record(m);
      g_dbus_method_invocation_return_value(invocation, nullptr);
    }
  }

  // The context is declared before the loop because the loop's initializer uses it. The thread
  // starts in the constructor's body, when the mutex and the list declared after it exist too.
  GMainContext* context_ = g_main_context_new();
  GMainLoop* loop_ = g_main_loop_new(context_, FALSE);
  GDBusConnection* bus_ = nullptr;
  std::thread thread_;
  std::mutex m_;
  std::condition_variable cv_;
  std::vector<std::string> calls_;
};

class DesktopFilesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!support::have_program("dbus-daemon")) GTEST_SKIP() << "dbus-daemon is not installed";
    ASSERT_FALSE(bus_.start().empty()) << "the private session bus did not start";
    bin_ = bus_.folder() / "bin";
    fs::create_directories(bin_);
    // The fake appends one bracketed line for each argument, so a path split at its blanks would
    // show as several lines instead of one.
    log_ = bus_.folder() / "xdg-open.log";
    // It says what FAKE_XDG_OPEN_SAY holds on both outputs; with FAKE_XDG_OPEN_HANG (a FIFO) it
    // starts a program of its own (its pid in FAKE_XDG_OPEN_CHILD), says so on the FIFO and never
    // ends, as xdg-open does while the viewer it runs is open.
    std::ofstream(bin_ / "xdg-open")
        << "#!/bin/sh\nfor a in \"$@\"; do printf '[%s]\\n' \"$a\"; done >> '" << log_.string()
        << "'\nif [ -n \"$FAKE_XDG_OPEN_SAY\" ]; then echo \"$FAKE_XDG_OPEN_SAY\"; "
           "echo \"$FAKE_XDG_OPEN_SAY, again\" >&2; fi\n"
           "if [ -n \"$FAKE_XDG_OPEN_HANG\" ]; then sleep 1000 & echo $! > "
           "\"$FAKE_XDG_OPEN_CHILD\"; "
           "echo started > \"$FAKE_XDG_OPEN_HANG\"; exec sleep 1000; fi\n"
           "exit ${FAKE_XDG_OPEN_STATUS:-0}\n";
    // Without the execute permission a search of PATH would not run the script.
    fs::permissions(bin_ / "xdg-open", fs::perms::owner_all);
    // The fake's folder goes in front of the old PATH rather than in its place, since the script
    // itself needs programs such as sleep.
    path_ = std::getenv("PATH") ? std::getenv("PATH") : "";
    ::setenv("PATH", (bin_.string() + ":" + path_).c_str(), 1);
  }
  void TearDown() override {
    ::setenv("PATH", path_.c_str(), 1);
    // The environment belongs to the whole process, so a status or a hang left set would change
    // the next test's xdg-open.
    for (const char* name :
         {"FAKE_XDG_OPEN_STATUS", "FAKE_XDG_OPEN_SAY", "FAKE_XDG_OPEN_HANG", "FAKE_XDG_OPEN_CHILD"})
      ::unsetenv(name);
  }
  // A log that was never written reads as an empty string, which is how a test sees that xdg-open
  // did not run.
  std::string opened() {
    std::ifstream in(log_);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

  support::SessionBus bus_;
  fs::path bin_, log_;
  std::string path_;
};

TEST_F(DesktopFilesTest, OpeningHandsThePathOverAsOneArgumentAndReportsFailures) {
  struct Row {
    const char* name;
    std::string target;
    const char* status;  // what the fake xdg-open exits with
    bool on_path;
    std::string error;  // empty: success
  };
  // Blanks, a semicolon, a command substitution, quotes and a star: a shell given this name
  // unquoted would split it and run the touch.
  const std::string odd = (bus_.folder() / "a call; $(touch pwned) 'quoted' *.m4a").string();
  const Row rows[] = {
      {"a path a shell would mangle", odd, "0", true, ""},
      {"a link with the app's scheme", "fenla://join/lobby", "0", true, ""},
      {"xdg-open fails", "/tmp/missing.m4a", "4", true, "xdg-open exited with status 4"},
      {"no xdg-open", "/tmp/x.m4a", "0", false, "xdg-open cannot be started"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // The script appends, so without this the second row would read the first row's line as well
    // as its own.
    fs::remove(log_);
    ::setenv("FAKE_XDG_OPEN_STATUS", row.status, 1);
    ::setenv("PATH", row.on_path ? (bin_.string() + ":" + path_).c_str() : "/nonexistent", 1);
    auto done = desktop_files::open(row.target);
    ::setenv("PATH", (bin_.string() + ":" + path_).c_str(), 1);
    if (row.error.empty()) {
      EXPECT_TRUE(done) << done.error().to_string();
      // The whole log is compared: one line means one run with exactly one argument.
      EXPECT_EQ(opened(), "[" + row.target + "]\n");
    } else {
      ASSERT_FALSE(done);
      EXPECT_NE(done.error().to_string().find(row.error), std::string::npos)
          << done.error().to_string();
    }
  }
  // A relative name, because a shell's touch would have left the file in the working directory.
  EXPECT_FALSE(fs::exists("pwned"));
}

TEST_F(DesktopFilesTest, XdgOpensOwnOutputGoesToTheLogAtDebugAndNotToTheTerminal) {
  ::setenv("FAKE_XDG_OPEN_SAY", "xdg-open: no method available for opening '/tmp/x.m4a'", 1);
  ::setenv("FAKE_XDG_OPEN_STATUS", "3", 1);
  base::log::Capture log("sim_apple::workspace=debug");
  // The terminal: this program's standard error, into a file for the call.
  const fs::path terminal = bus_.folder() / "stderr";
  const int saved = ::dup(STDERR_FILENO);
  // The close-on-exec flag stays with this descriptor; the copy dup2 makes on standard error does
  // not carry it, so a child that inherits standard error writes into the file too.
  const int into = ::open(terminal.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  ::dup2(into, STDERR_FILENO);
  // No assertion stands between the two dup2 calls: one that returned early would leave standard
  // error pointing at the file.
  auto done = desktop_files::open("/tmp/x.m4a");
  ::dup2(saved, STDERR_FILENO);
  ::close(saved);
  ::close(into);
  ASSERT_FALSE(done);
  EXPECT_EQ(done.error().to_string(), "xdg-open exited with status 3");
  std::vector<std::string> logged;
  for (const auto& line : log.lines())
    if (line.level == base::log::Level::debug) logged.push_back(line.message);
  // The first prefix is added by the logging, the second is part of the fake's own words. The line
  // from standard output comes before the one from standard error, as the script writes them.
  EXPECT_EQ(logged,
            (std::vector<std::string>{
                "xdg-open: xdg-open: no method available for opening '/tmp/x.m4a'",
                "xdg-open: xdg-open: no method available for opening '/tmp/x.m4a', again"}));
  EXPECT_EQ(fs::file_size(terminal), 0u);
}

// An open whose xdg-open never ends (it runs the viewer) is ended with the program: killed once
// its grace is over, without a failure told to the user, and what it started stays open.
TEST_F(DesktopFilesTest, AnOpenStillRunningEndsWithTheProgram) {
  const fs::path fifo = bus_.folder() / "started";
  // The script writes this file before it writes to the FIFO, so the pid is there to read once
  // "started" has arrived.
  const fs::path child = bus_.folder() / "child.pid";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  ::setenv("FAKE_XDG_OPEN_HANG", fifo.c_str(), 1);
  ::setenv("FAKE_XDG_OPEN_CHILD", child.c_str(), 1);
  std::atomic<int> failures{0};
  desktop_files::in_background([] { return desktop_files::open("/tmp/viewed.png"); },
                               [&](const base::Error&) { ++failures; });
  {
    std::ifstream started(fifo);  // opens once xdg-open runs
    std::string word;
    started >> word;
    ASSERT_EQ(word, "started");
  }
  base::log::Capture log("sim_apple::workspace=warn");
  // With no grace at all the running xdg-open is not waited for. The script has replaced itself
  // with a sleep by exec, and the sleep it put in the background is a separate process that has to
  // survive.
  desktop_files::end_jobs(std::chrono::milliseconds(0));
  // The job's thread has ended by now.
  EXPECT_EQ(failures.load(), 0);
  EXPECT_TRUE(log.contains(base::log::Level::warn, "sim_apple::workspace",
                           "xdg-open /tmp/viewed.png had not ended when the program did; killed"));
  pid_t viewer = 0;
  std::ifstream(child) >> viewer;
  // This has to stop the test: kill with a pid of 0 would signal this program's own process group.
  ASSERT_GT(viewer, 0);
  // Signal 0 sends nothing and just tells whether the process exists. The SIGKILL after it clears
  // away a sleep that would otherwise last 1000 seconds.
  EXPECT_EQ(::kill(viewer, 0), 0) << "what xdg-open started went with it";
  ::kill(viewer, SIGKILL);
  // Checked before the later open adds its own line to the same log.
  EXPECT_EQ(opened(), "[/tmp/viewed.png]\n");

  // A later open runs as before.
  ::unsetenv("FAKE_XDG_OPEN_HANG");
  std::promise<bool> later;
  desktop_files::in_background(
      [&] {
        auto done = desktop_files::open("/tmp/later.png");
        later.set_value(bool(done));
        return done;
      },
      [](const base::Error&) {});
  EXPECT_TRUE(later.get_future().get());
  // The job refers to the promise on this stack, so it is ended before the test returns.
  desktop_files::end_jobs();
}

TEST_F(DesktopFilesTest, RevealAsksTheFileManagerAndOpensTheFolderWithoutOne) {
  // The blank in the name shows the two forms apart: the file manager gets a URI with %20,
  // xdg-open a plain path.
  const fs::path file = bus_.folder() / "Recordings" / "call 1.m4a";
  {
    // The inner block ends the fake, so the second reveal finds no file manager on the bus.
    FakeDesktop desktop(/*file_manager=*/true, /*notifications=*/false);
    ASSERT_TRUE(desktop_files::reveal(file.string()));
    auto calls = desktop.calls(1);
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0], "ShowItems file://" + (bus_.folder() / "Recordings").string() +
                            "/call%201.m4a");
    EXPECT_EQ(opened(), "") << "xdg-open ran although the file manager answered";
  }
  ASSERT_TRUE(desktop_files::reveal(file.string()));
  // The fallback opens the folder that holds the file, not the file, which would start a player.
  EXPECT_EQ(opened(), "[" + (bus_.folder() / "Recordings").string() + "]\n");
}

TEST_F(DesktopFilesTest, TheOpenCommandTellsTheUserWhenItFails) {
  FakeDesktop desktop(/*file_manager=*/false, /*notifications=*/true);
  ::setenv("FAKE_XDG_OPEN_STATUS", "3", 1);
  const std::string command = std::string(SIM_APPLE_OPEN_COMMAND) + " -- /tmp/gone.m4a 2>/dev/null";
  // The command is a program of its own that inherits this PATH and the fake's status. It exits
  // with 1 whatever the 3 from xdg-open, which appears in the notification's text instead.
  EXPECT_EQ(WEXITSTATUS(std::system(command.c_str())), 1);
  auto calls = desktop.calls(1);
  ASSERT_EQ(calls.size(), 1u);
  // The body has two lines, the target and the error, and nothing follows the last bar because no
  // actions are offered.
  EXPECT_EQ(calls[0],
            "Notify Fenla | Could not open the file | /tmp/gone.m4a\n"
            "xdg-open exited with status 3 |");
  EXPECT_EQ(opened(), "[/tmp/gone.m4a]\n");
}

// Writes down each response as the request's identifier and the action's, under a lock, so that
// the test can wait for clicks that arrive on another thread.
class Clicks : public NSObject, public UNUserNotificationCenterDelegate {
 public:
  void userNotificationCenter_didReceiveNotificationResponse_withCompletionHandler(
      UNUserNotificationCenter*, UNNotificationResponse* response,
      UNResponseCompletion completion) override {
    std::lock_guard lock(m);
    got.push_back(response->notification()->request()->identifier().str() + " " +
                  response->actionIdentifier().str());
    cv.notify_all();
    completion();
  }
  std::mutex m;
  std::condition_variable cv;
  std::vector<std::string> got;
};

TEST_F(DesktopFilesTest, NotificationsReachTheDesktopAndItsClicksComeBack) {
  control::set_main_bundle({.identifier = "dev.fenla.app"});
  FakeDesktop desktop(/*file_manager=*/false, /*notifications=*/true);
  // The fake has to be up before this, since the answer is true when a notification service is
  // found on the bus.
  ASSERT_TRUE(control::use_desktop_notifications());
  auto* center = UNUserNotificationCenter::currentNotificationCenter();
  auto clicks = make<Clicks>();
  center->setDelegate(clicks.get());
  // The identifier "poke" links this category to the content below; through it the notification
  // gets its Join button.
  center->setNotificationCategories({UNNotificationCategory::
      categoryWithIdentifier_actions_intentIdentifiers_options(
          "poke", {UNNotificationAction::actionWithIdentifier_title_options("join", "Join", 0)},
          {}, 0)});
  auto content = make<UNMutableNotificationContent>();
  content->setTitle("Ann pokes you");
  content->setBody("Join “lobby”?");
  content->setCategoryIdentifier("poke");
  center->addNotificationRequest_withCompletionHandler(
      UNNotificationRequest::requestWithIdentifier_content_trigger("poke-1", content.get(),
                                                                   nullptr).get(),
      nullptr);
  auto calls = desktop.calls(1);
  // Actions travel as pairs of key and label. The two spaces after "default" enclose its empty
  // label; "join Join" is the button's pair.
  EXPECT_EQ(calls[0], "Notify Fenla | Ann pokes you | Join “lobby”? | default  join Join");

  desktop.click(41, "join");
  // The desktop's key "default" comes back as the system's identifier for a click on the
  // notification itself.
  desktop.click(41, "default");
  {
    std::unique_lock lock(clicks->m);
    clicks->cv.wait(lock, [&] { return clicks->got.size() >= 2; });
    EXPECT_EQ(clicks->got, (std::vector<std::string>{
                               "poke-1 join", "poke-1 " + UNNotificationDefaultActionIdentifier.str()}));
  }
  center->removeDeliveredNotificationsWithIdentifiers({"poke-1"});
  // calls() counts from the fake's start, so the Notify is the first call and the removal the
  // second.
  EXPECT_EQ(desktop.calls(2).back(), "CloseNotification");
  control::use_desktop_notifications();  // the fake is gone: back inside the program
  control::reset_user_notifications();
  control::reset_foundation();
}

// The bus itself is running, so the refusal comes from the missing service and not from a missing
// bus.
TEST(DesktopNotificationsChoice, WithoutAServiceOnTheBusTheyStayInside) {
  support::SessionBus bus;
  ASSERT_FALSE(bus.start().empty());
  EXPECT_FALSE(control::use_desktop_notifications());
}

}  // namespace
}  // namespace apple
