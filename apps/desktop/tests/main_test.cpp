#include "fenla_desktop/shell/start.h"

#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "apple/security.h"
#include "base/async.h"
#include "base/json.h"
#include "base/log.h"
#include "fenla_core/failover.h"
#include "fenla_desktop/store/store.h"

namespace fenla_desktop {
namespace {

// Compared as a whole with the message, final newline included, so adding, renaming or reordering
// an option means changing this text too.
const std::string kUsageLine =
    "usage: fenla-desktop [--server URL] [--reserve URL] [--web URL] [--name NAME] "
    "[--room ROOM] [--camera] [--regular]\n";
// Comes before the usage line in the message when the origins are at fault rather than the shape
// of the arguments.
const std::string kFailoverLine = "Failover requires two distinct HTTPS origins.\n";

TEST(IsHttpsOrigin, AcceptsOnlyTextThatIsItsOwnOriginSerialisation) {
  struct Row {
    const char* name;
    std::string text;
    bool expected;
  };
  const std::vector<Row> rows = {
      {"host", "https://a.example", true},
      {"upper case", "HTTPS://A.EXAMPLE", true},
      {"port", "https://a.example:8443", true},
      {"port 0", "https://a.example:0", true},
      {"highest port", "https://a.example:65535", true},
      {"single label", "https://localhost", true},
      {"ipv4", "https://127.0.0.1", true},
      {"ipv4 with port", "https://10.0.0.1:8080", true},
      {"ipv6", "https://[::1]", true},
      {"ipv6 with port", "https://[2001:db8::1]:8443", true},
      {"valid punycode", "https://xn--bcher-kva.example", true},
      {"trailing dot domain", "https://a.example.", true},
      {"underscore", "https://a_b.example", true},
      {"http", "http://a.example", false},
      {"other scheme", "wss://a.example", false},
      {"no slashes", "https:a.example", false},
      {"three slashes", "https:///a.example", false},
      {"empty host", "https://", false},
      {"port only", "https://:8443", false},
      {"trailing slash", "https://a.example/", false},
      {"path", "https://a.example/x", false},
      {"query", "https://a.example?x=1", false},
      {"empty query", "https://a.example?", false},
      {"fragment", "https://a.example#x", false},
      {"default port", "https://a.example:443", false},
      {"port with zeros", "https://a.example:08443", false},
      {"zero-padded default port", "https://a.example:0443", false},
      {"empty port", "https://a.example:", false},
      {"port too big", "https://a.example:65536", false},
      {"port not a number", "https://a.example:http", false},
      {"user", "https://u@a.example", false},
      {"user and password", "https://u:p@a.example", false},
      {"empty userinfo", "https://@a.example", false},
      {"percent", "https://a%2Eexample", false},
      {"percent letter", "https://%61.example", false},
      {"backslash", "https://a.example\\x", false},
      {"backslash start", "https:\\\\a.example", false},
      {"space", "https://a example", false},
      {"leading space", " https://a.example", false},
      {"trailing space", "https://a.example ", false},
      {"tab", "https://a.exa\tmple", false},
      {"idna", "https://bücher.example", false},
      {"fullwidth", "https://\xEF\xBD\x81.example", false},
      {"invalid punycode", "https://xn--a.example", false},
      {"ipv4 shorthand", "https://127.1", false},
      {"ipv4 three parts", "https://1.2.3", false},
      {"ipv4 octal", "https://010.0.0.1", false},
      {"ipv4 hex", "https://0x7f.0.0.1", false},
      {"ipv4 single number", "https://2130706433", false},
      {"ipv4 trailing dot", "https://127.0.0.1.", false},
      {"ipv4 out of range", "https://256.0.0.1", false},
      {"numeric last label", "https://a.1", false},
      {"ipv6 not compressed", "https://[0:0:0:0:0:0:0:1]", false},
      {"ipv6 leading zeros", "https://[::0001]", false},
      {"ipv6 upper case", "https://[2001:DB8::1]", true},
      {"ipv6 unclosed", "https://[::1", false},
      {"ipv6 junk after", "https://[::1]x", false},
      {"forbidden host character", "https://a<b.example", false},
      {"caret", "https://a^b.example", false},
      {"empty", "", false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(is_https_origin(row.text), row.expected) << row.text;
  }
}

// What a command line should give: a start with these fields, or the exact standard error.
struct Expect {
  // The defaults are what an empty command line gives, so a row names just the fields its
  // arguments change. "Ada" has to match the fallback name the test passes to read_command_line.
  std::string server = std::string(kDefaultOrigin);
  std::string web = std::string(kDefaultOrigin);
  std::string name = "Ada";
  std::optional<std::string> room;
  bool name_given = false, camera = false, regular = false;
  // Failover is on by default, so a row that passes --server without --reserve has to clear it
  // explicitly.
  std::optional<FailoverOrigins> failover =
      FailoverOrigins{std::string(kDefaultOrigin), std::string(kReserveOrigin)};
};

// Shows how the options lean on each other: web follows server unless --web is given, wherever it
// stands, and failover survives a given --server only if --reserve comes with it. The origin check
// belongs to failover, which is why "not a url" passes as a lone server.
TEST(CommandLine, StartsWithTheGivenOptions) {
  struct Row {
    const char* name;
    std::vector<std::string> args;
    Expect expect;
  };
  const std::vector<Row> rows = {
      {"nothing: built-in pair with failover", {}, {}},
      {"server alone is never checked",
       {"--server", "http://x"},
       {.server = "http://x", .web = "http://x", .failover = std::nullopt}},
      {"server alone may be anything",
       {"--server", "not a url"},
       {.server = "not a url", .web = "not a url", .failover = std::nullopt}},
      {"a value option takes the next argument whole",
       {"--server", "--camera"},
       {.server = "--camera", .web = "--camera", .failover = std::nullopt}},
      {"web given wins over server, in any order",
       {"--web", "https://w.example", "--server", "https://s.example"},
       {.server = "https://s.example", .web = "https://w.example", .failover = std::nullopt}},
      {"reserve alone checks it against the default",
       {"--reserve", "https://r.example"},
       {.failover = FailoverOrigins{std::string(kDefaultOrigin), "https://r.example"}}},
      {"trailing slashes are trimmed for failover only",
       {"--server", "https://a.example/", "--reserve", "https://b.example//"},
       {.server = "https://a.example/",
        .web = "https://a.example/",
        .failover = FailoverOrigins{"https://a.example", "https://b.example"}}},
      {"the last repeat wins",
       {"--name", "A", "--room", "r1", "--name", "B", "--room", "r2"},
       {.name = "B", .room = "r2", .name_given = true}},
      {"flags in either order", {"--regular", "--camera"}, {.camera = true, .regular = true}},
      {"flags repeated", {"--camera", "--camera"}, {.camera = true}},
      {"empty values are values",
       {"--name", "", "--room", ""},
       {.name = "", .room = "", .name_given = true}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    auto read = read_command_line(row.args, "Ada");
    auto* start = std::get_if<StartOptions>(&read);
    // The variant holds either a start or a usage error. The message on the right is evaluated
    // only when the pointer is null, so std::get<BadUsage> cannot throw for a good start.
    ASSERT_NE(start, nullptr) << std::get<BadUsage>(read).message;
    const auto& s = start->session;
    EXPECT_EQ(s.server, row.expect.server);
    EXPECT_EQ(s.web, row.expect.web);
    EXPECT_EQ(s.name, row.expect.name);
    EXPECT_EQ(s.room, row.expect.room);
    EXPECT_EQ(s.name_given, row.expect.name_given);
    EXPECT_EQ(s.camera, row.expect.camera);
    EXPECT_EQ(s.regular, row.expect.regular);
    // No option sets a token, so it has to be empty whatever the arguments were.
    EXPECT_EQ(s.token, std::nullopt);
    EXPECT_EQ(start->failover, row.expect.failover);
  }
}

// Covers two kinds of refusal: arguments that cannot be read, which give the usage line alone, and
// a failover pair that is not two distinct HTTPS origins, which gets its own line first. --help
// takes the first path too.
TEST(CommandLine, BadUsageEndsWithTheUsageLine) {
  struct Row {
    const char* name;
    std::vector<std::string> args;
    std::string message;
  };
  const std::string failover = kFailoverLine + kUsageLine;
  const std::vector<Row> rows = {
      {"help", {"--help"}, kUsageLine},
      {"value option last", {"--web"}, kUsageLine},
      {"value option last after others", {"--camera", "--room"}, kUsageLine},
      {"option with equals", {"--server=https://a.example"}, kUsageLine},
      {"options match whole words only", {"--Camera"}, kUsageLine},
      {"single dash", {"-camera"}, kUsageLine},
      {"stray word", {"--camera", "room"}, kUsageLine},
      {"value not UTF-8", {"--name", "\xff"}, kUsageLine},
      {"same origin in other case",
       {"--server", "https://a.example", "--reserve", "HTTPS://A.EXAMPLE/"},
       failover},
      {"same origin with a slash",
       {"--server", "https://a.example", "--reserve", "https://a.example/"},
       failover},
      {"default port written out",
       {"--server", "https://a.example", "--reserve", "https://b.example:443"},
       failover},
      {"reserve with a path",
       {"--server", "https://a.example", "--reserve", "https://b.example/x"},
       failover},
      {"http server with a reserve",
       {"--server", "http://a.example", "--reserve", "https://b.example"},
       failover},
      {"reserve equal to the default", {"--reserve", "https://FenlaMeet.com"}, failover},
      {"reserve made only of slashes", {"--reserve", "///"}, failover},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    auto read = read_command_line(row.args, "Ada");
    auto* bad = std::get_if<BadUsage>(&read);
    ASSERT_NE(bad, nullptr);
    EXPECT_EQ(bad->message, row.message);
  }
  // 2 is the exit status command line tools commonly use for wrong usage, and scripts may test for
  // it.
  EXPECT_EQ(BadUsage::kExitStatus, 2);
}

// The first usable source wins, but usable differs by source: a full name that is blank after
// trimming is passed over, whereas a USER that is set but empty ends the search and gives an empty
// name. A USER that is not UTF-8 is passed over like an unset one.
TEST(DefaultName, FullNameThenUserThenUsername) {
  struct Row {
    const char* name;
    std::string full;
    std::map<std::string, std::string> env;
    std::string expected;
  };
  // Trimming has to know Unicode white space, not just ASCII: U+00A0 and U+3000 go from the ends,
  // while the space inside "Ada Lovelace" stays.
  const std::vector<Row> rows = {
      {"full name trimmed", "  Ada Lovelace \t", {{"USER", "ada"}}, "Ada Lovelace"},
      {"Unicode white space trimmed", "\u00A0Ada Lovelace\u3000", {{"USER", "ada"}},
       "Ada Lovelace"},
      {"only Unicode white space, USER", "\u2003\u00A0", {{"USER", "ada"}}, "ada"},
      {"blank full name, USER", "   ", {{"USER", "ada"}, {"USERNAME", "al"}}, "ada"},
      {"empty USER is kept", "", {{"USER", ""}, {"USERNAME", "al"}}, ""},
      {"only USERNAME", " ", {{"USERNAME", "al"}}, "al"},
      {"USER not UTF-8", "", {{"USER", "\xff"}, {"USERNAME", "al"}}, "al"},
      {"nothing", "", {}, "desktop"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // Behaves like the real getenv: null for an unset variable, a pointer to an empty string for
    // one set to nothing. The "empty USER is kept" row depends on that difference. The pointers
    // lead into the row's own map, so they last as long as the row.
    auto getenv = [&](const char* var) -> const char* {
      auto it = row.env.find(var);
      return it == row.env.end() ? nullptr : it->second.c_str();
    };
    EXPECT_EQ(default_name(row.full, getenv), row.expected);
  }
}

// A transport that is never asked: the tests move the decision by hand.
class Unused : public fenla_core::http::Transport {
 public:
  base::async::Task<base::Result<base::json::Value>> send(std::string,
                                                          fenla_core::http::Call) override {
    // The co_return is what makes this body a coroutine producing the Task; if a test did reach
    // it, it would get an error rather than a made-up reply.
    co_return base::Error("unused");
  }
  base::async::Task<bool> check_health(std::string) override { co_return false; }
};

TEST(LinkOrigin, FollowsFailoverOnlyForTheBuiltInOrigin) {
  using fenla_core::http::Failover;
  // One record serves all rows, so each row writes its own target before asking and nothing
  // carries over from the row before.
  auto record =
      Failover::make("https://m.example", "https://r.example", std::make_shared<Unused>());
  struct Row {
    const char* name;
    std::string server, web;
    bool on_reserve;
    bool with_record;
    std::string expected;
  };
  const std::vector<Row> rows = {
      {"no record", "https://m.example", "https://m.example", false, false, "https://m.example"},
      {"main in use", "https://m.example", "https://m.example/", false, true, "https://m.example"},
      {"reserve in use", "https://m.example", "https://m.example/", true, true,
       "https://r.example"},
      {"web elsewhere", "https://m.example", "https://w.example", true, true, "https://w.example"},
      {"server elsewhere", "https://s.example", "https://m.example", true, true,
       "https://m.example"},
      {"case differs", "https://m.example", "https://M.example", true, true, "https://M.example"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // The target is changed through the value that lock() yields, which is gone once the coroutine
    // ends, before link_origin is called. The lambda is a temporary whose captures the coroutine
    // uses, so it has to finish within this statement, as block_on makes it do.
    base::async::block_on([&]() -> base::async::Task<void> {
      auto d = co_await record->lock();
      record->remember(
          d, row.on_reserve ? fenla_core::http::Target::reserve : fenla_core::http::Target::main);
    }());
    // A null record stands for a start without failover, where web is all there is to go by.
    auth::Session s{.server = row.server, .web = row.web};
    EXPECT_EQ(link_origin(s, row.with_record ? record : nullptr), row.expected);
  }
}

// The Keychain stand-in, emptied around each test.
class SessionRestore : public ::testing::Test {
 protected:
  // Emptied on both sides: before, so leftovers of another test cannot be found, and after, so
  // this test's tokens do not reach the next one.
  void SetUp() override { apple::control::reset_keychain(); }
  void TearDown() override { apple::control::reset_keychain(); }

  // Stores an item under the same account that items() filters by. A failed ASSERT here leaves
  // just this helper, so the calling test would carry on without the item.
  static void save(const char* service, const std::string& value) {
    // The value goes in as raw bytes, which lets rows save tokens that are not valid UTF-8.
    apple::SecDictionary item{
        {apple::kSecClass, std::string(apple::kSecClassGenericPassword)},
        {apple::kSecAttrService, std::string(service)},
        {apple::kSecAttrAccount, account()},
        {apple::kSecValueData, apple::NSData(std::vector<uint8_t>(value.begin(), value.end()))}};
    ASSERT_EQ(apple::SecItemAdd(item, nullptr), apple::errSecSuccess);
  }
  // Service → value of every item of the session's account.
  static std::map<std::string, std::string> items() {
    // Keyed by service, which is enough to tell the items apart once other accounts are skipped.
    std::map<std::string, std::string> out;
    for (auto& item : apple::control::keychain_items()) {
      if (std::get<std::string>(item.at(apple::kSecAttrAccount)) != account()) continue;
      auto& data = std::get<apple::NSData>(item.at(apple::kSecValueData)).vec();
      out[std::get<std::string>(item.at(apple::kSecAttrService))] =
          std::string(data.begin(), data.end());
    }
    return out;
  }
  static std::string account() { return store::session_account(kServer); }
  static constexpr const char* kServer = "https://m.example";
};

// Only a current item that is reported as not found opens the way to the former one. Any other
// read error, or a current token that is not UTF-8, means signed out even though a good former
// token is there. A former token found is added under the current service, and the former item
// stays in place in every row.
TEST_F(SessionRestore, CurrentItemThenFormerCopiedOver) {
  using apple::control::SecCall;
  using Items = std::map<std::string, std::string>;
  // The two service names are spelt out here so that a changed name in the program, which would
  // sign people out, fails the test.
  const char* kNew = "com.fenlameet.session";
  const char* kOld = "com.larkmoot.session";
  // Makes the next `times` calls of one kind return `status`; with the default of 1, later calls
  // of that kind behave normally again.
  struct Injected {
    SecCall call;
    apple::OSStatus status;
    int times = 1;
  };
  struct Row {
    const char* name;
    Items saved;
    std::vector<Injected> inject;
    std::optional<std::string> token;
    Items after;
    bool warned = false;
  };
  // Two statuses for the same call are used in order, so in "former read fails" the first answers
  // the read of the current item and the second that of the former. In the duplicate row the first
  // read is told "not found" although "raced" is saved; "old" is then read, its add reports a
  // duplicate, and the second read of the current item gives "raced", as if another process had
  // written it in between.
  const std::vector<Row> rows = {
      {"nothing saved", {}, {}, std::nullopt, {}},
      {"current item", {{kNew, "t1"}, {kOld, "old"}}, {}, "t1", {{kNew, "t1"}, {kOld, "old"}}},
      {"current item not UTF-8",
       {{kNew, "\xc3("}, {kOld, "old"}},
       {},
       std::nullopt,
       {{kNew, "\xc3("}, {kOld, "old"}}},
      {"current read fails otherwise: signed out, former ignored",
       {{kOld, "old"}},
       {{SecCall::copy_matching, apple::errSecInteractionNotAllowed}},
       std::nullopt,
       {{kOld, "old"}}},
      {"former item only: copied over", {{kOld, "old"}}, {}, "old", {{kNew, "old"}, {kOld, "old"}}},
      {"former item not UTF-8", {{kOld, "\xff"}}, {}, std::nullopt, {{kOld, "\xff"}}},
      {"former read fails",
       {{kOld, "old"}},
       {{SecCall::copy_matching, apple::errSecItemNotFound},
        {SecCall::copy_matching, apple::errSecAuthFailed}},
       std::nullopt,
       {{kOld, "old"}}},
      {"duplicate on add: the current item is read again",
       {{kOld, "old"}, {kNew, "raced"}},
       {{SecCall::copy_matching, apple::errSecItemNotFound},
        {SecCall::add, apple::errSecDuplicateItem}},
       "raced",
       {{kNew, "raced"}, {kOld, "old"}}},
      {"another add failure: warning, the former token kept",
       {{kOld, "old"}},
       {{SecCall::add, apple::errSecInteractionNotAllowed}},
       "old",
       {{kOld, "old"}},
       true},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // The fixture empties the Keychain only around the whole test, so each row has to start by
    // emptying it again.
    apple::control::reset_keychain();
    // Saving comes before injecting because save() itself calls SecItemAdd and would otherwise use
    // up a status meant for the code under test.
    for (auto& [service, value] : row.saved) save(service.c_str(), value);
    for (auto& i : row.inject) apple::control::inject_status(i.call, i.status, i.times);
    base::log::Capture log("fenla_desktop=debug");
    EXPECT_EQ(restore_session_token(kServer), row.token);
    EXPECT_EQ(items(), row.after);
    // -25308 is errSecInteractionNotAllowed, the status the last row injects into the add.
    EXPECT_EQ(log.contains(base::log::Level::warn, "fenla_desktop::auth",
                           "Could not migrate the saved Larkmoot session status=-25308"),
              row.warned);
    // At debug level, the other rows must log nothing at all, even where a read failed or a token
    // was unreadable.
    if (!row.warned) {
      EXPECT_TRUE(log.lines().empty());
    }
  }
}

// The version is written out, so it has to change here with each release. The architecture depends
// on the machine running the test, so only its place between the brackets is checked. The server
// appears as given, trailing slash included.
TEST(StartLine, NamesVersionArchitectureAndServer) {
  const std::string line = start_line("https://s.example/");
  EXPECT_TRUE(line.starts_with("fenla 0.7.0 (")) << line;
  EXPECT_TRUE(line.ends_with("), server https://s.example/")) << line;
  // Catches an architecture that came out empty, which the checks of both ends would let through.
  EXPECT_EQ(line.find("()"), std::string::npos) << line;
}

}  // namespace
}  // namespace fenla_desktop
