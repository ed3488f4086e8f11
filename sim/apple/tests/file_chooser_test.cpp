// Open and save panels on the desktop's own dialogs: a fake zenity first on PATH that writes down
// its arguments and answers as told, and a fake desktop portal on a private session bus.
#include "apple/file_chooser.h"

#include <fcntl.h>
#include <gio/gio.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <thread>

#include "apple/app_kit.h"
#include "apple/session_bus.h"
#include "base/log.h"
#include "support/scoped_env.h"
#include "support/session_bus.h"
#include "support/temp_dir.h"
#include "support/xvfb.h"

namespace apple {
namespace {

namespace fs = std::filesystem;
using test_support::ScopedEnv;

// Compares the whole argument list, so order counts too. Spaces stay inside an argument without
// any quoting.
TEST(ZenityArguments, CarryTheDialogsOptionsEachAsOneArgument) {
  struct Row {
    const char* name;
    file_chooser::Request request;
    std::vector<std::string> want;
  };
  // Fields a row leaves out keep the defaults of Request. Asking for directories alone does not
  // add --directory; the second row gets it because files are switched off as well. A folder
  // without a name gains a trailing slash, "/home/me/Movies" becoming "/home/me/Movies/", while a
  // folder with a name is joined to it as one path.
  const Row rows[] = {
      {"one folder",
       {.directories = true, .title = "Record here", .folder = "/home/me/Movies"},
       {"zenity", "--file-selection", "--title=Record here", "--filename=/home/me/Movies/"}},
      {"one folder where files may not be chosen",
       {.files = false, .directories = true, .title = "Record here"},
       {"zenity", "--file-selection", "--title=Record here", "--directory"}},
      {"many files of two types",
       {.multiple = true, .extensions = {"png", "jpg"}},
       {"zenity", "--file-selection", "--multiple", "--separator=\x1e",
        "--file-filter=Allowed files | *.png *.jpg"}},
      {"a new file with a suggested name",
       {.save = true, .folder = "/tmp/a b", .name = "call notes.txt"},
       {"zenity", "--file-selection", "--save", "--confirm-overwrite",
        "--filename=/tmp/a b/call notes.txt"}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(file_chooser::zenity_arguments(row.request), row.want);
  }
}

TEST(ZenityArguments, OutputSplitsIntoPathsAtTheSeparatorOnly) {
  // A bar is an ordinary character in a file name and must not split the path; the newline that
  // ends the output is dropped.
  EXPECT_EQ(file_chooser::zenity_paths("/a/one|two.png\n"),
            std::vector<std::string>{"/a/one|two.png"});
  // The slash after \x1e also ends the hex escape. A path beginning with a hex digit would be read
  // as part of the escape, so it would need a separate string literal.
  EXPECT_EQ(file_chooser::zenity_paths("/a/x y\x1e/b/z\n"),
            (std::vector<std::string>{"/a/x y", "/b/z"}));
  // A bare newline means no path at all, not one empty path.
  EXPECT_TRUE(file_chooser::zenity_paths("\n").empty());
}

// A fake zenity: writes each argument on a line of its log and two warnings on its standard
// error (as GTK and dconf do), then does what FAKE_ZENITY says: "print:<text>" (and exit 0),
// "exit:<status>", "kill" (ends itself with SIGKILL, as a dialog killed mid-choice), "orphan"
// (the same, leaving a program it started holding its output open) or "wait" (tells its pid
// through the pipe "up", then waits for ever).
class Panels : public ::testing::Test {
 protected:
  // Builds the fake in a fresh directory before any panel is shown. The script has the paths of
  // its log, pipe and pid file written into it, so those members must be set first.
  void SetUp() override {
    bin_ = dir_.path() / "bin";
    fs::create_directories(bin_);
    log_ = dir_.path() / "zenity.log";
    up_ = dir_.path() / "up";
    orphan_ = dir_.path() / "orphan.pid";
    // The paths and warnings stand in single quotes in the script, so none of them may contain
    // one. The tests set PATH to the fake's directory alone, which is why sleep is named by its
    // full path. In "wait" the exec keeps the pid that was just written, so ending that pid ends
    // the sleep and leaves no child behind.
    std::ofstream(bin_ / "zenity")
        << "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\"; done > '" << log_.string()
        << "'\nprintf '%s\\n' '" << kNoise[0] << "' '" << kNoise[1] << "' >&2\n"
        << "case \"$FAKE_ZENITY\" in\n  print:*) printf '%s\\n' \"${FAKE_ZENITY#print:}\";;\n"
           "  exit:*) exit \"${FAKE_ZENITY#exit:}\";;\n  kill) kill -9 $$;;\n"
           "  orphan) /bin/sleep 1000 & echo $! > '"
        << orphan_.string() << "'; kill -9 $$;;\n  wait) echo $$ > '" << up_.string()
        << "'; exec /bin/sleep 1000;;\nesac\n";
    fs::permissions(bin_ / "zenity", fs::perms::owner_all);
    // Opening a named pipe for reading blocks until someone opens it for writing, so a test can
    // wait for the fake to be running without polling.
    ASSERT_EQ(::mkfifo(up_.c_str(), 0600), 0);
    control::use_desktop_file_chooser(true);
  }
  // Ends any dialog a test left open, then the program that "orphan" leaves running, which
  // outlives the fake that started it.
  void TearDown() override {
    control::reset_app_kit();
    file_chooser::end_open_dialogs();
    std::ifstream orphan(orphan_);
    // Without a pid file the read fails and nothing is signalled. The check matters, since kill
    // with a pid of 0 would hit the test's own process group.
    if (pid_t pid = 0; orphan >> pid) ::kill(pid, SIGKILL);
  }
  // The pid of a zenity told to "wait", once it runs.
  pid_t zenity_up() {
    // Stays 0 when no number could be read, so callers must check for a positive pid before they
    // signal it.
    pid_t pid = 0;
    std::ifstream(up_) >> pid;  // blocks until the fake writes
    return pid;
  }
  // Gives what the last run of the fake wrote: one argument per line, without the program's name,
  // since "$@" leaves that out. Each run overwrites the log, and an absent log reads as an empty
  // string.
  std::string arguments() {
    std::ifstream in(log_);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  // Shows the panel and turns the main run loop until it has answered.
  static NSModalResponse answer_of(NSSavePanel* panel) {
    // Empty until the handler runs, which tells a panel that never answered from one that was
    // cancelled.
    std::optional<NSModalResponse> got;
    // The handler writes to a local by reference, so the answer has to arrive before this function
    // returns.
    panel->beginWithCompletionHandler([&](NSModalResponse r) { got = r; });
    control::run_until_idle();
    EXPECT_TRUE(got) << "the panel never answered";
    // The fallback equals neither NSModalResponseOK nor NSModalResponseCancel, so a missing answer
    // cannot pass for either.
    return got.value_or(-1);
  }

  // The fake prints these to its standard error on every run, whatever FAKE_ZENITY says, so each
  // test using it also shows that the warnings do not disturb the answer.
  static constexpr const char* kNoise[] = {
      "(zenity:4242): dconf-WARNING **: 21:40:02.123: unable to open file /etc/dconf/db/site",
      "Gtk-Message: 21:40:02.456: GtkDialog mapped without a transient parent."};
  support::TempDir dir_{"fenla-chooser"};
  fs::path bin_, log_, up_, orphan_;
  // With no session bus to reach, no desktop portal can answer, not even that of the machine
  // running the tests, and the choice falls to zenity.
  ScopedEnv no_bus_{"DBUS_SESSION_BUS_ADDRESS", std::string(kNoSessionBus).c_str()};
};

TEST_F(Panels, AnOpenPanelAnswersWhatTheDialogGave) {
  struct Row {
    const char* name;
    std::string fake;  // FAKE_ZENITY; empty: no zenity on PATH
    bool multiple;
    NSModalResponse response;
    std::vector<std::string> paths;
    std::string logged;  // a warning's text, when one is due
  };
  // Only a printed choice gives OK. Cancelling, a killed dialog, a failing one and a missing one
  // all come out as Cancel with no paths; the log is what tells the failures apart, so those rows
  // name the text to look for.
  const Row rows[] = {
      {"a folder chosen", "print:/home/me/Call records", false, NSModalResponseOK,
       {"/home/me/Call records"}, ""},
      {"two files chosen", "print:/p/a.png\x1e/p/b c.jpg", true, NSModalResponseOK,
       {"/p/a.png", "/p/b c.jpg"}, ""},
      {"cancelled", "exit:1", false, NSModalResponseCancel, {}, ""},
      {"killed mid-choice", "kill", false, NSModalResponseCancel, {}, "ended by signal 9"},
      // Its output stays open after it: its end ends the wait all the same.
      {"killed mid-choice, a program it started left running", "orphan", false,
       NSModalResponseCancel, {}, "ended by signal 9 from outside"},
      {"the dialog program failed", "exit:255", false, NSModalResponseCancel, {},
       "zenity exited with status 255"},
      {"no dialog program", "", false, NSModalResponseCancel, {}, "zenity cannot be started"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // Made anew for each row and before the panel runs, so a warning from one row cannot satisfy
    // the next.
    base::log::Capture log("sim_apple=info");
    ScopedEnv fake("FAKE_ZENITY", row.fake.c_str());
    // PATH holds a single directory, so a real zenity on the machine is never found. The row with
    // an empty fake points it at a directory that does not exist, which makes starting the program
    // fail.
    ScopedEnv path("PATH", row.fake.empty() ? "/nonexistent" : bin_.c_str());
    auto panel = NSOpenPanel::openPanel();
    panel->setCanChooseDirectories(true);
    panel->setAllowsMultipleSelection(row.multiple);
    EXPECT_EQ(answer_of(panel.get()), row.response);
    std::vector<std::string> got;
    for (const auto& url : panel->URLs()) got.push_back(url.path().str());
    EXPECT_EQ(got, row.paths);
    if (!row.logged.empty()) {
      bool seen = false;
      // Looks for a part of the message, as the rows give only the words that matter. Rows with an
      // empty text do not check the log at all.
      for (const auto& line : log.lines())
        seen |= line.message.find(row.logged) != std::string::npos;
      EXPECT_TRUE(seen) << "no log line with: " << row.logged;
    }
  }
}

TEST_F(Panels, ZenitysWarningsGoToTheLogAtDebugAndNotToTheTerminal) {
  ScopedEnv fake("FAKE_ZENITY", "print:/p/a.png");
  ScopedEnv path("PATH", bin_.c_str());
  // Debug is needed here: at info, as the other tests capture, the warnings would not show.
  base::log::Capture log("sim_apple::file_chooser=debug");
  // The terminal: this program's standard error, into a file for the call.
  const fs::path terminal = dir_.path() / "stderr";
  // Keeps the real standard error so it can be put back. A child process inherits descriptor 2, so
  // anything the fake wrote straight to the terminal would land in the file instead.
  const int saved = ::dup(STDERR_FILENO);
  // Close-on-exec keeps this extra descriptor out of the fake; the copy dup2 makes on descriptor 2
  // does not carry the flag and is inherited.
  const int into = ::open(terminal.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  ::dup2(into, STDERR_FILENO);
  // Called directly and not through a panel, so the redirection spans just this one call. Standard
  // error is restored before the first assertion, which could otherwise leave the test with it
  // still redirected.
  auto answer = file_chooser::choose_with_zenity({});
  ::dup2(saved, STDERR_FILENO);
  ::close(saved);
  ::close(into);
  ASSERT_TRUE(answer) << answer.error().to_string();
  EXPECT_EQ(*answer, std::vector<std::string>{"/p/a.png"});
  std::vector<std::string> logged;
  for (const auto& line : log.lines()) {
    if (line.level == base::log::Level::debug) logged.push_back(line.message);
  }
  // Each line of the fake's standard error becomes a message of its own, in order, with "zenity: "
  // in front.
  EXPECT_EQ(logged, (std::vector<std::string>{std::string("zenity: ") + kNoise[0],
                                               std::string("zenity: ") + kNoise[1]}));
  // An empty file shows that nothing reached the terminal, neither from the fake nor from this
  // program.
  EXPECT_EQ(fs::file_size(terminal), 0u);
}

TEST_F(Panels, ADialogStillOpenEndsAsACancelWhenEnded) {
  ScopedEnv fake("FAKE_ZENITY", "wait");
  ScopedEnv path("PATH", bin_.c_str());
  base::log::Capture log("sim_apple=info");
  auto panel = NSOpenPanel::openPanel();
  std::optional<NSModalResponse> got;
  panel->beginWithCompletionHandler([&](NSModalResponse r) { got = r; });
  // Waits until the fake runs, so that the call below ends a dialog that is really open and not
  // one still being started.
  const pid_t zenity = zenity_up();
  ASSERT_GT(zenity, 0);
  file_chooser::end_open_dialogs();
  // Ended, reaped and its thread joined: the pid is no one's, the answer on its way.
  EXPECT_EQ(::kill(zenity, 0), -1);
  // Must follow the kill directly, as any call in between may change errno.
  EXPECT_EQ(errno, ESRCH);
  // The dialog is gone, but the panel's handler runs on the main run loop and needs it turned.
  control::run_until_idle();
  EXPECT_EQ(got, NSModalResponseCancel);
  // The log must say that the program itself ended the dialog, unlike the "ended by signal 9" of
  // one killed from outside.
  bool seen = false;
  for (const auto& line : log.lines())
    seen |= line.message.find("ended by the program") != std::string::npos;
  EXPECT_TRUE(seen);
}

TEST_F(Panels, ASavePanelStartsInItsFolderWithTheSuggestedName) {
  ScopedEnv fake("FAKE_ZENITY", "print:/tmp/out/notes 2.txt");
  ScopedEnv path("PATH", bin_.c_str());
  auto panel = NSSavePanel::savePanel();
  // Folder and suggested name reach zenity joined in one --filename argument: "/tmp/out" and
  // "notes.txt" become "/tmp/out/notes.txt".
  panel->setDirectoryURL(NSURL::fileURLWithPath_isDirectory("/tmp/out", true));
  panel->setNameFieldStringValue("notes.txt");
  ASSERT_EQ(answer_of(panel.get()), NSModalResponseOK);
  ASSERT_TRUE(panel->URL());
  // The path is the one the dialog returned, not the name suggested to it.
  EXPECT_EQ(panel->URL()->path().str(), "/tmp/out/notes 2.txt");
  // No title was set, so no --title is passed.
  EXPECT_EQ(arguments(),
            "--file-selection\n--save\n--confirm-overwrite\n--filename=/tmp/out/notes.txt\n");
}

TEST_F(Panels, AScriptedAnswerStillComesFirst) {
  ScopedEnv fake("FAKE_ZENITY", "print:/from/the/dialog");
  ScopedEnv path("PATH", bin_.c_str());
  control::script_panel_answer(NSModalResponseOK, {NSURL::fileURLWithPath("/scripted")});
  auto panel = NSOpenPanel::openPanel();
  ASSERT_EQ(answer_of(panel.get()), NSModalResponseOK);
  ASSERT_EQ(panel->URLs().size(), 1u);
  EXPECT_EQ(panel->URLs()[0].path().str(), "/scripted");
  // The fake creates its log on every run, so a missing log proves it was never started.
  EXPECT_FALSE(fs::exists(log_)) << "the dialog ran although an answer was scripted";
}

// ----- the desktop portal ------------------------------------------------------------------

constexpr const char* kPortalXml = R"(
<node>
  <interface name="org.freedesktop.portal.FileChooser">
    <method name="OpenFile">
      <arg type="s" direction="in"/><arg type="s" direction="in"/>
      <arg type="a{sv}" direction="in"/><arg type="o" direction="out"/>
    </method>
    <method name="SaveFile">
      <arg type="s" direction="in"/><arg type="s" direction="in"/>
      <arg type="a{sv}" direction="in"/><arg type="o" direction="out"/>
    </method>
  </interface>
</node>)";

// Declares only the method the caller may use. The Response signal is sent straight onto the bus,
// and GDBus asks for no declaration of it.
constexpr const char* kRequestXml = R"(
<node>
  <interface name="org.freedesktop.portal.Request">
    <method name="Close"/>
  </interface>
</node>)";

// A fake portal on its own thread and connection: writes down each request's method and
// options, and answers it as told ("uris" with a response of 0, or another response), or, told
// to vanish, leaves the bus instead of answering, or, told to hold, leaves its dialog open until
// the request is closed.
class FakePortal {
 public:
  // The rows of the tests fill this by position, as in {0, {}, true} for a portal that vanishes,
  // so the order of the fields matters.
  struct Reply {
    guint32 response = 0;
    std::vector<std::string> uris;
    bool vanish = false;
    bool hold = false;
  };
  // Returns only once the thread has registered the object and asked for the portal's name, so a
  // request made right afterwards finds it. The wait also keeps "ready" alive, which the thread
  // uses by reference.
  explicit FakePortal(Reply reply) : reply_(std::move(reply)) {
    std::promise<void> ready;
    auto up = ready.get_future();
    thread_ = std::thread([this, &ready] {
      // GDBus delivers method calls to the context that is the thread's default when the object is
      // registered. Without this push, on_call would not run from the loop below.
      g_main_context_push_thread_default(context_);
      GError* error = nullptr;
      gchar* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, &error);
      // Opens a connection of its own instead of the shared one from g_bus_get, so that vanishing
      // closes the portal's side and leaves the caller's connection alone.
      bus_ = g_dbus_connection_new_for_address_sync(
          address,
          GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                               G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
          nullptr, nullptr, &error);
      g_free(address);
      GDBusNodeInfo* info = g_dbus_node_info_new_for_xml(kPortalXml, nullptr);
      static const GDBusInterfaceVTable vtable = {&FakePortal::on_call, nullptr, nullptr, {}};
      g_dbus_connection_register_object(bus_, "/org/freedesktop/portal/desktop",
                                        info->interfaces[0], &vtable, this, nullptr, nullptr);
      g_dbus_node_info_unref(info);
      // The name is claimed after the object is registered, so whoever sees the name can already
      // call the object.
      GVariant* r = g_dbus_connection_call_sync(
          bus_, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
          "RequestName", g_variant_new("(su)", "org.freedesktop.portal.Desktop", 4u), nullptr,
          G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr);
      if (r) g_variant_unref(r);
      ready.set_value();
      // Requests are served from here until the destructor quits the loop.
      g_main_loop_run(loop_);
      g_main_context_pop_thread_default(context_);
    });
    up.wait();
  }
  // The thread uses the loop, the context and the connection, so it must be joined before any of
  // them is released. The connection is null if it could not be opened.
  ~FakePortal() {
    g_main_loop_quit(loop_);
    thread_.join();
    if (bus_) g_object_unref(bus_);
    g_main_loop_unref(loop_);
    g_main_context_unref(context_);
  }
  std::string request() {
    // The text is written on the portal's thread and read on the test's, so both sides take the
    // lock and the caller gets a copy.
    std::lock_guard lock(m_);
    return request_;
  }
  // Wait for the request, and for its Close, of a portal told to hold.
  void wait_asked() { asked_.get_future().wait(); }
  // A promise hands out its future once, so each of these waits can be used once per portal.
  void wait_closed() { closed_.get_future().wait(); }

 private:
  // Runs on the portal's thread for OpenFile and SaveFile alike. It records the request, returns
  // the handle of the request object, and then holds, vanishes or sends the Response signal, as
  // the reply says.
  static void on_call(GDBusConnection* bus, const gchar* sender, const gchar*, const gchar*,
                      const gchar* method, GVariant* params, GDBusMethodInvocation* invocation,
                      gpointer self) {
    auto* me = static_cast<FakePortal*>(self);
    const gchar *parent = nullptr, *title = nullptr;
    GVariant* options = nullptr;
    // The two strings are borrowed from params and must not be freed; the options come as a new
    // reference, released further down.
    g_variant_get(params, "(&s&s@a{sv})", &parent, &title, &options);
    const gchar* token = "t";
    g_variant_lookup(options, "handle_token", "&s", &token);
    // The handle's path is built from the caller's bus name without its colon and with dots made
    // underscores: ":1.42" with the token "t" gives
    // "/org/freedesktop/portal/desktop/request/1_42/t". A caller can work out the same path and
    // listen there before the reply arrives.
    std::string unique = sender + 1;
    for (char& c : unique)
      if (c == '.') c = '_';
    const std::string handle =
        "/org/freedesktop/portal/desktop/request/" + unique + "/" + token;
    {
      gchar* text = g_variant_print(options, FALSE);
      std::lock_guard lock(me->m_);
      // Recorded before the reply goes out, so a test that has its answer can read the request.
      // The form is method, title, then the options as text, as in "OpenFile Choose image {...}".
      me->request_ = std::string(method) + " " + title + " " + text;
      g_free(text);
    }
    g_variant_unref(options);
    // The request object must exist before the caller learns its handle, since a Close may follow
    // at once.
    if (me->reply_.hold) {
      static const GDBusInterfaceVTable request_vtable = {&FakePortal::on_close, nullptr, nullptr,
                                                          {}};
      GDBusNodeInfo* info = g_dbus_node_info_new_for_xml(kRequestXml, nullptr);
      g_dbus_connection_register_object(bus, handle.c_str(), info->interfaces[0],
                                        &request_vtable, me, nullptr, nullptr);
      g_dbus_node_info_unref(info);
    }
    g_dbus_method_invocation_return_value(invocation, g_variant_new("(o)", handle.c_str()));
    // Pushes the reply out now, so the caller holds the handle before the test is told, the
    // connection closes or the signal follows.
    g_dbus_connection_flush_sync(bus, nullptr, nullptr);
    if (me->reply_.hold) {
      me->asked_.set_value();
      return;
    }
    // The caller gets a handle but no Response; the portal's name losing its owner on the bus is
    // the sign that none will come.
    if (me->reply_.vanish) {
      g_dbus_connection_close_sync(bus, nullptr, nullptr);
      return;
    }
    GVariantBuilder results;
    g_variant_builder_init(&results, G_VARIANT_TYPE("a{sv}"));
    // Without files the results stay an empty dictionary, with no "uris" entry.
    if (!me->reply_.uris.empty()) {
      GVariantBuilder uris;
      g_variant_builder_init(&uris, G_VARIANT_TYPE("as"));
      for (const auto& u : me->reply_.uris) g_variant_builder_add(&uris, "s", u.c_str());
      g_variant_builder_add(&results, "{sv}", "uris", g_variant_builder_end(&uris));
    }
    // Sent to the caller alone and from the handle's path, with the response number passed on as
    // given. g_variant_new uses up the results builder, so it is not cleared here.
    g_dbus_connection_emit_signal(bus, sender, handle.c_str(), "org.freedesktop.portal.Request",
                                  "Response",
                                  g_variant_new("(ua{sv})", me->reply_.response, &results),
                                  nullptr);
    g_dbus_connection_flush_sync(bus, nullptr, nullptr);
  }

  // Answers Close on the object that a held request registers, and wakes wait_closed. The promise
  // takes one value, so a portal can be closed this way once.
  static void on_close(GDBusConnection*, const gchar*, const gchar*, const gchar*,
                       const gchar* method, GVariant*, GDBusMethodInvocation* invocation,
                       gpointer self) {
    auto* me = static_cast<FakePortal*>(self);
    // A caller that wants no reply gets none.
    g_dbus_method_invocation_return_value(invocation, nullptr);
    if (std::string_view(method) == "Close") me->closed_.set_value();
  }

  Reply reply_;
  std::promise<void> asked_, closed_;
  GMainContext* context_ = g_main_context_new();
  // Built from context_, so it must stay declared after it.
  GMainLoop* loop_ = g_main_loop_new(context_, FALSE);
  GDBusConnection* bus_ = nullptr;
  // Started in the constructor's body, when the members declared below it exist as well.
  std::thread thread_;
  std::mutex m_;
  std::string request_;
};

class Portal : public ::testing::Test {
 protected:
  void SetUp() override {
    // Skipping in SetUp keeps the test's body from running, so a machine without the daemon does
    // not report failures.
    if (!support::have_program("dbus-daemon")) GTEST_SKIP() << "dbus-daemon is not installed";
    // The bus must be up before a FakePortal is made, because that looks up the session bus
    // address in its constructor.
    ASSERT_FALSE(bus_.start().empty()) << "the private session bus did not start";
  }
  support::SessionBus bus_;
};

TEST_F(Portal, TheChoiceComesFromThePortalWhenOneAnswers) {
  struct Row {
    const char* name;
    FakePortal::Reply reply;
    // An empty optional means that nothing was chosen, which is not an error: the test demands a
    // successful answer in every row, cancelled ones included.
    std::optional<std::vector<std::string>> want;
  };
  const Row rows[] = {
      {"two files", {0, {"file:///p/a%20b.png", "file:///p/c.jpg"}},
       std::vector<std::string>{"/p/a b.png", "/p/c.jpg"}},
      {"a file that is no local path is skipped", {0, {"https://example.invalid/x", "file:///y"}},
       std::vector<std::string>{"/y"}},
      {"cancelled", {1, {}}, std::nullopt},
      {"ended otherwise", {2, {}}, std::nullopt},
      {"the portal left mid-choice", {0, {}, true}, std::nullopt},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // One portal per row: its destructor drops the connection before the next row claims the same
    // name.
    FakePortal portal(row.reply);
    auto answer = file_chooser::choose({.multiple = true, .title = "Choose image",
                                        .extensions = {"png"}});
    ASSERT_TRUE(answer) << answer.error().to_string();
    EXPECT_EQ(*answer, row.want);
    const std::string request = portal.request();
    EXPECT_NE(request.find("OpenFile Choose image"), std::string::npos) << request;
    EXPECT_NE(request.find("'multiple': <true>"), std::string::npos) << request;
    // The extension "png" reaches the portal as the pattern "*.png" under the same label that
    // zenity's filter has.
    EXPECT_NE(request.find("[('Allowed files', [(uint32 0, '*.png')])]"), std::string::npos)
        << request;
  }
}

TEST_F(Portal, ADialogStillOpenIsClosedWhenEndedAndAnswersNone) {
  FakePortal portal({.hold = true});
  std::promise<file_chooser::Answer> answered;
  file_chooser::choose_in_background({.title = "Choose image"}, [&](file_chooser::Answer a) {
    answered.set_value(std::move(a));
  });
  // Makes sure the portal has the request and has sent its handle, so there is an open dialog to
  // end.
  portal.wait_asked();
  file_chooser::end_open_dialogs();
  // The dialog's thread has answered and ended by now.
  auto answer = answered.get_future();
  // Waits no time at all: the callback must have run before end_open_dialogs returned.
  ASSERT_EQ(answer.wait_for(std::chrono::seconds(0)), std::future_status::ready);
  auto got = answer.get();
  ASSERT_TRUE(got) << got.error().to_string();
  EXPECT_EQ(*got, std::nullopt);
  // Blocks until the Close arrives, so a request that was never closed would hang the test here.
  portal.wait_closed();  // the portal's dialog goes as well
}

TEST_F(Portal, WithoutAPortalOnTheBusZenityAsks) {
  const support::TempDir dir{"fenla-chooser"};
  std::ofstream(dir.path() / "zenity") << "#!/bin/sh\necho /from/zenity\n";
  fs::permissions(dir.path() / "zenity", fs::perms::owner_all);
  ScopedEnv path("PATH", dir.path().c_str());
  // A bus without a portal gives an error, not an empty choice. That difference lets choose turn
  // to zenity here, while a cancelled portal dialog is taken as the answer.
  auto portal = file_chooser::choose_with_portal({});
  ASSERT_FALSE(portal);
  EXPECT_NE(portal.error().to_string().find("no desktop portal answered"), std::string::npos);
  auto answer = file_chooser::choose({});
  ASSERT_TRUE(answer) << answer.error().to_string();
  EXPECT_EQ(*answer, std::vector<std::string>{"/from/zenity"});
}

}  // namespace
}  // namespace apple
