// "local.json" on disk: where it lives, how it is saved, and what happens to a bad one.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/log.h"
#include "fenla_desktop/store/store.h"

namespace fenla_desktop::store {
namespace {

namespace fs = std::filesystem;
using ::testing::AllOf;
using ::testing::HasSubstr;

// Runs the store against the real file system: saving with private modes, setting unreadable text
// aside, refused and failed saves, a process killed in the middle of a save, and the choice of
// folders from the environment. Small helpers isolate the cases by giving them a temporary folder,
// cleared variables and replaced hooks, and their destructors undo it all. The StoreFile fixture
// combines these helpers, while the other tests create just the ones they need. Warnings are
// checked through a log capture, which has to exist before the call whose lines it collects.
constexpr const char* kVariables[] = {"FENLA_DATA_DIR", "LARKMOOT_DATA_DIR", "FENLA_MODELS_DIR",
                                      "LARKMOOT_MODELS_DIR", "HOME"};

// Clears the variables the store reads and puts them back afterwards.
class ScopedEnv {
 public:
  // Copies each value before unsetting it, because the pointer from getenv may not survive the
  // change. A variable that is set but empty gives a non-null pointer, so it is saved too and
  // comes back as empty, not as unset.
  ScopedEnv() {
    for (const char* name : kVariables) {
      if (const char* v = getenv(name)) saved_[name] = v;
      unsetenv(name);
    }
  }
  ~ScopedEnv() {
    // Unsets first, so that a variable which had no value at the start ends up unset again even if
    // a test gave it one.
    for (const char* name : kVariables) {
      unsetenv(name);
      if (auto it = saved_.find(name); it != saved_.end()) setenv(name, it->second.c_str(), 1);
    }
  }
  // Only the names in kVariables are undone by the destructor; any other name set here would stay
  // set for the tests that follow.
  void set(const char* name, const std::string& value) { setenv(name, value.c_str(), 1); }

 private:
  std::map<std::string, std::string> saved_;
};

// Reads raw bytes, so sizes and contents can be compared exactly. A file that cannot be opened
// gives an empty string, not a failure.
std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// The unnamed stream is closed at the end of its statement, so the store sees the bytes as soon as
// this returns. Folders made here get ordinary modes under the umask, so a test that expects 0700
// must let the store create the folder.
void write_file(const fs::path& p, std::string_view bytes) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << bytes;
}

// Masks off the file type and keeps the permission bits. A failed stat is recorded with EXPECT_EQ,
// since ASSERT macros cannot be used in a function that returns a value; the zeroed struct then
// gives mode 0.
unsigned mode_of(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(stat(p.c_str(), &st), 0) << p;
  return st.st_mode & 0777;
}

// A fresh folder for each test, removed afterwards.
class TempDir {
 public:
  TempDir() {
    // mkdtemp writes the chosen name over the six X characters, so it needs a writable string that
    // ends in them.
    std::string pattern = (fs::temp_directory_path() / "fenla-store-XXXXXX").string();
    path_ = mkdtemp(pattern.data());
  }
  ~TempDir() {
    std::error_code ec;
    // The overload with an error code is used so that a failed removal does not throw out of a
    // destructor.
    fs::remove_all(path_, ec);
  }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

// Members are initialised in the order they are declared: the folder, the cleared variables, then
// the paths built from the folder. Destruction runs backwards, so the folder goes last. Moving
// dir_ below data_ would build the paths from an object that does not exist yet.
class StoreFile : public ::testing::Test {
 protected:
  // Runs after env_ has cleared the variables, so the directory set here is the one in force. The
  // fixed clock makes the name of a file set aside predictable: "local.json.bad-1700000000".
  StoreFile() {
    env_.set("FENLA_DATA_DIR", data_.string());
    hooks_ = std::make_unique<ScopedHooks>(Hooks{.now = [] { return std::int64_t{1700000000}; }});
  }

  // Gives an equal value on each call, so one copy can be saved and another compared with what was
  // loaded. It differs from Store{}, so falling back to a default store would be noticed.
  Store rich_store() const {
    Store s;
    s.name = "Ana";
    s.rooms.push_back(SavedRoom{.id = "r", .name = "Room", .people = 3});
    s.history.push_back(HistoryItem{.room_id = "r", .room_name = "Room", .started = 5});
    return s;
  }

  TempDir dir_;
  ScopedEnv env_;
  // Not yet there: the save makes the folders.
  fs::path data_ = dir_.path() / "data" / "sub";
  fs::path file_ = data_ / "local.json";
  std::unique_ptr<ScopedHooks> hooks_;
};

TEST_F(StoreFile, FirstSaveWritesThePrivateDefaultFileAndLoadingGivesItBack) {
  EXPECT_EQ(Store::load(), Store{});  // no file yet

  Store{}.save();
  const std::string first = read_file(file_);
  EXPECT_EQ(first.size(), 544u);
  EXPECT_EQ(mode_of(file_), 0600u);
  // Two levels are missing before the save, "data" and "data/sub", and both must come out closed
  // to other users.
  EXPECT_EQ(mode_of(data_), 0700u);
  EXPECT_EQ(mode_of(data_.parent_path()), 0700u);
  EXPECT_FALSE(fs::exists(data_ / "local.json.tmp"));

  // Loading and saving with no change in between must not alter a byte.
  Store::load().save();
  EXPECT_EQ(read_file(file_), first);

  rich_store().save();
  EXPECT_EQ(Store::load(), rich_store());
}

TEST_F(StoreFile, StaleTemporaryFileIsOverwrittenAndMadePrivate) {
  write_file(data_ / "local.json.tmp", "stale and longer than nothing");
  // Opening an existing file for writing keeps its mode, and a rename carries the mode along.
  // Without an explicit change during the save, local.json would end up as 0644.
  chmod((data_ / "local.json.tmp").c_str(), 0644);
  rich_store().save();
  EXPECT_EQ(Store::load(), rich_store());
  EXPECT_EQ(mode_of(file_), 0600u);
}

TEST_F(StoreFile, PathThatIsNotUtf8IsSavedWithAReplacementAndAWarning) {
  base::log::Capture cap{"fenla_desktop::store=warn"};
  Store s;
  s.history.push_back(HistoryItem{.room_id = "r", .room_name = "R"});
  // The byte FF never occurs in UTF-8. It is written as U+FFFD, the bytes EF BF BD, so the file
  // stays valid text.
  s.history[0].recordings.push_back(RecordingFile{.path = "/rec/a\xFF.mp4", .at = 1});
  s.save();

  const std::string text = read_file(file_);
  EXPECT_THAT(text, HasSubstr("\"path\": \"/rec/a\xEF\xBF\xBD.mp4\""));
  ASSERT_EQ(cap.lines().size(), 1u);
  EXPECT_THAT(cap.lines()[0].message, AllOf(HasSubstr(file_.string()), HasSubstr("invalid UTF-8"),
                                            HasSubstr("/rec/a\xEF\xBF\xBD.mp4")));
  // Later saves keep working.
  s.history[0].recordings[0].path = "/rec/b.mp4";
  s.save();
  EXPECT_THAT(read_file(file_), HasSubstr("/rec/b.mp4"));
}

TEST_F(StoreFile, UnreadableStoreIsSetAsideAndTheNextSaveLeavesItAlone) {
  // This is well-formed JSON with one unknown room kind; a single such value makes the whole store
  // unreadable.
  const std::string bad = R"({"rooms": [{"id": "a", "name": "A", "kind": "team"}], "history": []})";
  write_file(file_, bad);
  // An earlier set-aside file with the same second is never replaced.
  write_file(data_ / "local.json.bad-1700000000", "older");
  base::log::Capture cap{"fenla_desktop::store=warn"};

  Store loaded = Store::load();
  EXPECT_EQ(loaded, Store{});
  // The plain name is taken by the older file, so the bad store gets the suffix "-2".
  const fs::path aside = data_ / "local.json.bad-1700000000-2";
  EXPECT_EQ(read_file(aside), bad);
  EXPECT_EQ(read_file(data_ / "local.json.bad-1700000000"), "older");
  EXPECT_FALSE(fs::exists(file_));
  ASSERT_EQ(cap.lines().size(), 1u);
  EXPECT_THAT(cap.lines()[0].message, AllOf(HasSubstr(file_.string()), HasSubstr(aside.string()),
                                            HasSubstr("unknown variant `team`")));

  // Saving is allowed here because the bad text now has another name. The save creates a new
  // default file of 544 bytes and leaves the one set aside as it was.
  loaded.save();
  EXPECT_EQ(read_file(file_).size(), 544u);
  EXPECT_EQ(read_file(aside), bad);
}

TEST_F(StoreFile, StoreThatCannotBeSetAsideIsNeverSavedOver) {
  const std::string bad = "{\"rooms\": [], \"history\": []} trailing";
  write_file(file_, bad);
  base::log::Capture cap{"fenla_desktop::store=warn"};
  // These hooks set no clock, yet the name expected below still ends in 1700000000, so nested
  // hooks have to leave the fixture's clock in force.
  ScopedHooks refuse{Hooks{.set_aside = [](const fs::path&, const fs::path&) { return EACCES; }}};

  Store loaded = Store::load();
  EXPECT_EQ(loaded, Store{});
  ASSERT_EQ(cap.lines().size(), 1u);
  EXPECT_THAT(cap.lines()[0].message,
              AllOf(HasSubstr(file_.string()), HasSubstr("local.json.bad-1700000000"),
                    HasSubstr("trailing characters"), HasSubstr(strerror(EACCES))));

  loaded.name = "Changed";
  // The bad text is still at the store's path, so neither save may write anything, not even the
  // temporary file. One warning from the load and one from each of the two saves make 3.
  loaded.save();
  loaded.save();
  EXPECT_EQ(read_file(file_), bad);
  EXPECT_FALSE(fs::exists(data_ / "local.json.tmp"));
  EXPECT_EQ(cap.lines().size(), 3u) << "each refused save says so";
}

TEST_F(StoreFile, FailedSaveWarnsAndKeepsThePreviousFile) {
  rich_store().save();
  const std::string before = read_file(file_);
  // A directory cannot be opened for writing as a file, even by root, whereas removing write
  // permission would not stop a save run as root.
  fs::create_directory(data_ / "local.json.tmp");  // the temporary file cannot be made
  base::log::Capture cap{"fenla_desktop::store=warn"};

  Store{}.save();
  EXPECT_EQ(read_file(file_), before);
  ASSERT_EQ(cap.lines().size(), 1u);
  EXPECT_THAT(cap.lines()[0].message, AllOf(HasSubstr("saving " + file_.string() + ": creating "),
                                            HasSubstr("local.json.tmp")));
}

TEST_F(StoreFile, SaveWithoutAFolderForTheStoreFails) {
  // The store belongs in "data/sub", and with a plain file named "data" neither level can be made.
  // The save fails before it has a folder to put a temporary file in.
  write_file(dir_.path() / "data", "a file where the folder should be");
  base::log::Capture cap{"fenla_desktop::store=warn"};
  Store{}.save();
  ASSERT_EQ(cap.lines().size(), 1u);
  EXPECT_THAT(cap.lines()[0].message, HasSubstr("saving " + file_.string() + ": creating "));
}

TEST_F(StoreFile, CrashBeforeTheRenameLeavesTheOldFileWhole) {
  rich_store().save();
  const std::string before = read_file(file_);
  Store changed = rich_store();
  changed.name = "After the crash";

  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // SIGKILL ends the child at once and no destructor runs, as in a real crash. The parent
    // depends on this too: the child has a copy of the fixture, and its TempDir would delete the
    // folder the parent is about to check. _exit skips destructors in the same way.
    ScopedHooks die{Hooks{.before_rename = [] { raise(SIGKILL); }}};
    changed.save();
    _exit(3);  // only reached when the hook never ran
  }
  int status = 0;
  pid_t done = 0;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  // With WNOHANG, waitpid returns 0 while the child is running, so the loop can give up at the
  // deadline instead of hanging. An error, -1, also ends the loop; status is then still 0 and the
  // signal check below fails.
  while ((done = waitpid(child, &status, WNOHANG)) == 0 &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  if (done == 0) {
    kill(child, SIGKILL);
    // Blocks only until the kill takes effect, and collects the child so that it does not stay
    // behind as a zombie.
    waitpid(child, &status, 0);
    FAIL() << "the saving child did not end within 20 s";
  }
  ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL)
      << "the child was to be killed between the sync and the rename; status " << status;

  EXPECT_EQ(read_file(file_), before);
  // The new text is already complete in the temporary file when the child dies, so the rename only
  // swaps one whole file for another. The load that follows ignores the leftover, and the next
  // save replaces it and renames it away.
  EXPECT_EQ(read_file(data_ / "local.json.tmp"), changed.to_json());
  EXPECT_EQ(Store::load(), rich_store());
  changed.save();
  EXPECT_EQ(Store::load(), changed);
  EXPECT_FALSE(fs::exists(data_ / "local.json.tmp"));
}

TEST(StoreWithoutPath, NothingIsReadOrWrittenAndNothingLogged) {
  ScopedEnv env;  // no data directory, no HOME
  // Captures from trace upwards, where the other tests start at warn, so even a debug line would
  // fail this one.
  base::log::Capture cap{"fenla_desktop::store=trace"};
  EXPECT_EQ(Store::path(), std::nullopt);
  EXPECT_EQ(Store::load(), Store{});
  Store{}.save();
  EXPECT_TRUE(cap.lines().empty());
}

// Where things live for each setting of the environment. "$T" stands for the test's folder; the
// home folder is "$T/home" unless a row unsets it.
TEST(StoreLocations, FollowTheEnvironment) {
  struct Row {
    const char* name;
    std::map<std::string, std::string> env;  // also "HOME"; "-" unsets it
    std::vector<std::string> files;          // made before the row, with content "old"
    std::optional<std::string> store;        // Store::path()
    std::string models;
    std::string recordings;  // for the chosen folder "/chosen"
    std::string recordings_unchosen;
    std::string account;               // for the server "https://x.example"
    std::vector<std::string> present;  // after the row
    std::vector<std::string> absent;
    bool warned = false;
  };
  const std::string former = "$T/home/Library/Application Support/Larkmoot/";
  const std::string fresh = "$T/home/Library/Application Support/Fenla/";
  // The rows fix the precedence. The current data variable beats the former one, and counts as set
  // even when empty, which gives relative paths. A models variable beats the data directory, but
  // only for models. Without either, the paths come from the home folder, or from /tmp when HOME
  // is unset, in which case the store itself has no path.
  const Row rows[] = {
      {.name = "data directory D",
       .env = {{"FENLA_DATA_DIR", "$T/D"}, {"LARKMOOT_DATA_DIR", "$T/E"}},
       .files = {former + "local.json"},
       .store = "$T/D/local.json",
       .models = "$T/D/Models",
       .recordings = "$T/D/Recordings",
       .recordings_unchosen = "$T/D/Recordings",
       .account = "https://x.example:$T/D",
       .present = {former + "local.json"},
       .absent = {fresh + "local.json"}},
      {.name = "former data directory E",
       .env = {{"LARKMOOT_DATA_DIR", "$T/E"}},
       .store = "$T/E/local.json",
       .models = "$T/E/Models",
       .recordings = "$T/E/Recordings",
       .recordings_unchosen = "$T/E/Recordings",
       .account = "https://x.example:$T/E"},
      {.name = "empty data directory is the working directory",
       .env = {{"FENLA_DATA_DIR", ""}, {"LARKMOOT_DATA_DIR", "$T/E"}},
       .store = "local.json",
       .models = "Models",
       .recordings = "Recordings",
       .recordings_unchosen = "Recordings",
       .account = "https://x.example:"},
      {.name = "models directory M is used as it is",
       .env = {{"FENLA_MODELS_DIR", "$T/M"},
               {"LARKMOOT_MODELS_DIR", "$T/N"},
               {"FENLA_DATA_DIR", "$T/D"}},
       .store = "$T/D/local.json",
       .models = "$T/M",
       .recordings = "$T/D/Recordings",
       .recordings_unchosen = "$T/D/Recordings",
       .account = "https://x.example:$T/D"},
      {.name = "former models directory",
       .env = {{"LARKMOOT_MODELS_DIR", "$T/N"}},
       .store = fresh + "local.json",
       .models = "$T/N",
       .recordings = "/chosen",
       .recordings_unchosen = "$T/home/Movies/Fenla",
       .account = "https://x.example:"},
      {.name = "no HOME and no data directory",
       .env = {{"HOME", "-"}},
       .store = std::nullopt,
       .models = "/tmp/Library/Application Support/Fenla/Models",
       .recordings = "/chosen",
       .recordings_unchosen = "/tmp/Movies/Fenla",
       .account = "https://x.example:"},
      {.name = "only the former folder holds the store: it moves",
       .files = {former + "local.json", former + "Models/m.bin"},
       .store = fresh + "local.json",
       .models = fresh + "Models",
       .recordings = "/chosen",
       .recordings_unchosen = "$T/home/Movies/Fenla",
       .account = "https://x.example:",
       .present = {fresh + "local.json", fresh + "Models/m.bin"},
       .absent = {former + "local.json", former + "Models"}},
      {.name = "both folders hold the store: the new one is used",
       .files = {former + "local.json", fresh + "local.json"},
       .store = fresh + "local.json",
       .models = fresh + "Models",
       .recordings = "/chosen",
       .recordings_unchosen = "$T/home/Movies/Fenla",
       .account = "https://x.example:",
       .present = {former + "local.json", fresh + "local.json"}},
      {.name = "a failed move keeps the former path",
       .files = {former + "local.json", "$T/home/Library/Application Support/Fenla"},
       .store = former + "local.json",
       .models = fresh + "Models",
       .recordings = "/chosen",
       .recordings_unchosen = "$T/home/Movies/Fenla",
       .account = "https://x.example:",
       .present = {former + "local.json"},
       .warned = true},
      {.name = "home with a trailing slash",
       .env = {{"HOME", "$T/home/"}},
       .store = fresh + "local.json",
       .models = fresh + "Models",
       .recordings = "/chosen",
       .recordings_unchosen = "$T/home/Movies/Fenla",
       .account = "https://x.example:"},
  };
  // Without HOME the models folder is under /tmp, where a former folder would be moved.
  ASSERT_FALSE(fs::exists("/tmp/Library/Application Support/Larkmoot/Models"))
      << "this machine holds a former models folder in /tmp; the test would move it";
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    TempDir dir;
    ScopedEnv env;
    // Replaces "$T" until none is left, so the folder's own path must not contain "$T". Text
    // without it, such as "/chosen", comes back unchanged.
    const auto expand = [&](std::string s) {
      for (auto at = s.find("$T"); at != std::string::npos; at = s.find("$T")) {
        s.replace(at, 2, dir.path().string());
      }
      return s;
    };
    // Set before the row's own variables, so that a row can replace HOME or unset it.
    env.set("HOME", expand("$T/home"));
    for (const auto& [name, value] : row.env) {
      if (value == "-") {
        unsetenv(name.c_str());
      } else {
        env.set(name.c_str(), expand(value));
      }
    }
    for (const auto& f : row.files) write_file(expand(f), "old");
    base::log::Capture cap{"fenla_desktop::store=warn"};

    // Looking up a path can move files out of the former folder, so the capture is already in
    // place and the files are checked only after all the lookups.
    const auto store = Store::path();
    EXPECT_EQ(store ? std::optional<std::string>(store->string()) : std::nullopt,
              row.store ? std::optional<std::string>(expand(*row.store)) : std::nullopt);
    EXPECT_EQ(models_dir().string(), expand(row.models));
    // The chosen folder counts only when no data directory is set: with "$T/D" in force, this call
    // and the next both give "$T/D/Recordings".
    EXPECT_EQ(recordings_dir("/chosen").string(), expand(row.recordings));
    EXPECT_EQ(recordings_dir(std::nullopt).string(), expand(row.recordings_unchosen));
    EXPECT_EQ(session_account("https://x.example"), expand(row.account));
    for (const auto& p : row.present) EXPECT_TRUE(fs::exists(expand(p))) << p;
    for (const auto& p : row.absent) EXPECT_FALSE(fs::exists(expand(p))) << p;
    if (row.warned) {
      ASSERT_FALSE(cap.lines().empty());
      EXPECT_THAT(cap.lines()[0].message,
                  HasSubstr("migrating " + expand(former) + "local.json: "));
    } else {
      EXPECT_TRUE(cap.lines().empty());
    }
  }
}

TEST(StoreLocations, MovedFolderIsPrivateAndAMoveIsRetriedNextTime) {
  TempDir dir;
  const fs::path home = dir.path();
  const fs::path base = home / "Library/Application Support";
  write_file(base / "Larkmoot/local.json", "old");
  write_file(base / "Fenla", "in the way");
  base::log::Capture cap{"fenla_desktop::store=warn"};
  // The plain file in the new folder's place blocks the move, so the answer is the former path,
  // where the data still is, and a warning is logged.
  EXPECT_EQ(support_path(home, "local.json"), base / "Larkmoot/local.json");

  fs::remove(base / "Fenla");
  // A failed move is not remembered: once the obstacle is gone, the same call moves the file and
  // returns the new path. This adds no warning, so the count below stays at 1.
  EXPECT_EQ(support_path(home, "local.json"), base / "Fenla/local.json");
  EXPECT_EQ(read_file(base / "Fenla/local.json"), "old");
  EXPECT_EQ(mode_of(base / "Fenla"), 0700u);
  EXPECT_EQ(cap.lines().size(), 1u);
}

// The account is the server without its trailing slashes, a colon, then the data directory. With
// "/d" it ends in ":/d"; with no directory it ends in the bare colon. The product's own origins,
// current and former, all become one, so they share an account, while other servers are kept
// apart, even by letter case.
TEST(StoreLocations, SessionAccountNamesTheServerAndTheDataDirectory) {
  struct Row {
    const char* name;
    std::optional<std::string> data_dir;
    std::string server;
    std::string account;
  };
  const Row rows[] = {
      {"a product origin", std::nullopt, "https://fenlameet.com", "https://fenlameet.com:"},
      {"a former product origin with a slash", std::nullopt, "https://larkmoot.com/",
       "https://fenlameet.com:"},
      {"another server, trailing slashes", std::nullopt, "https://x.example//",
       "https://x.example:"},
      {"another server keeps its case", std::nullopt, "https://X.example", "https://X.example:"},
      {"a data directory", "/d", "https://fenlameet.app", "https://fenlameet.com:/d"},
      {"a data directory that is not UTF-8", "/d\xFF", "https://x.example",
       "https://x.example:/d\xEF\xBF\xBD"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    ScopedEnv env;
    if (row.data_dir) env.set("FENLA_DATA_DIR", *row.data_dir);
    EXPECT_EQ(session_account(row.server), row.account);
  }
}

}  // namespace
}  // namespace fenla_desktop::store
