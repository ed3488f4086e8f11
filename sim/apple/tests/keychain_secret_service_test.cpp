// The Keychain over a real Secret Service: a private session bus with gnome-keyring unlocked by a
// test password, started by the fixture.
#include <gio/gio.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <cstdlib>
#include <cstring>
#include <vector>
#include <optional>

#include "apple/security.h"
#include "apple/session_bus.h"
#include "base/log.h"
#include "support/session_bus.h"
#include "support/xvfb.h"

namespace apple {
namespace {

NSData bytes(std::string s) { return NSData(std::vector<std::uint8_t>(s.begin(), s.end())); }

SecDictionary session(std::string account) {
  return {{kSecClass, std::string(kSecClassGenericPassword)},
          {kSecAttrService, std::string("com.fenlameet.session")},
          {kSecAttrAccount, account}};
}

class SecretServiceKeychainTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!support::have_program("dbus-daemon") || !support::have_program("gnome-keyring-daemon"))
      GTEST_SKIP() << "dbus-daemon or gnome-keyring-daemon is not installed";
    ASSERT_FALSE(bus_.start().empty()) << "the private session bus did not start";
    ASSERT_TRUE(bus_.start_keyring("test password")) << "gnome-keyring did not start";
  }
  void TearDown() override { control::reset_keychain(); }
  support::SessionBus bus_;
};

TEST_F(SecretServiceKeychainTest, ItemsLiveInTheKeyringAndComeBackWithoutTheFile) {
  base::log::Capture capture("trace");
  const auto file = bus_.folder() / "keychain";
  control::use_platform_keychain(file.string());

  auto add = session("ann@example.com");
  add[kSecValueData] = bytes("token-s3cret");
  ASSERT_EQ(SecItemAdd(add, nullptr), errSecSuccess);
  EXPECT_EQ(SecItemAdd(add, nullptr), errSecDuplicateItem);
  auto other = session("bob@example.com");
  other[kSecValueData] = bytes("bob-s3cret");
  ASSERT_EQ(SecItemAdd(other, nullptr), errSecSuccess);
  ASSERT_EQ(SecItemUpdate(session("ann@example.com"), {{kSecValueData, bytes("token-2-s3cret")}}),
            errSecSuccess);
  ASSERT_EQ(SecItemDelete(session("bob@example.com")), errSecSuccess);
  EXPECT_FALSE(std::filesystem::exists(file)) << "the fallback file was written";

  // A fresh start reads the service again: only the changed item is there.
  control::reset_keychain();
  ASSERT_TRUE(control::use_secret_service());
  auto items = control::keychain_items();
  ASSERT_EQ(items.size(), 1u);
  EXPECT_EQ(std::get<std::string>(items[0].at(kSecAttrAccount)), "ann@example.com");
  EXPECT_EQ(std::get<NSData>(items[0].at(kSecValueData)), bytes("token-2-s3cret"));
  auto query = session("ann@example.com");
  query[kSecReturnData] = true;
  SecResult result;
  ASSERT_EQ(SecItemCopyMatching(query, &result), errSecSuccess);
  EXPECT_EQ(std::get<NSData>(result), bytes("token-2-s3cret"));

  for (auto& e : capture.lines()) EXPECT_EQ(e.message.find("s3cret"), std::string::npos);
}

// The server id in a bus's address ("unix:path=...,guid=<id>").
std::string id_in(const std::string& address) {
  const auto at = address.find("guid=");
  return at == std::string::npos ? "" : address.substr(at + 5, address.find(',', at) - at - 5);
}

// The id of the bus that session_bus_connection() reaches, once a call over it was answered;
// empty when there is none or the call failed.
std::string reached_bus_id() {
  GDBusConnection* bus = session_bus_connection(nullptr);
  if (!bus) return "";
  GVariant* reply = g_dbus_connection_call_sync(
      bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
      "GetNameOwner", g_variant_new("(s)", "org.freedesktop.DBus"), G_VARIANT_TYPE("(s)"),
      G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr);
  std::string id = reply ? g_dbus_connection_get_guid(bus) : "";
  if (reply) g_variant_unref(reply);
  g_object_unref(bus);
  return id;
}

// GLib's shared session connection, once made, stays the process's for as long as anything holds
// it (here the test; in the program the Secret Service's proxy): after the bus it served has gone
// (a test's own, or the session's restarted) it is handed out closed. The bus of the time must be
// the one reached all the same (a file manager asked to reveal a file, the desktop's
// notifications).
TEST(SessionBusConnection, TheBusOfTheTimeIsReached) {
  if (!support::have_program("dbus-daemon")) GTEST_SKIP() << "dbus-daemon is not installed";
  GDBusConnection* held = nullptr;
  {
    support::SessionBus first;
    const std::string address = first.start();
    ASSERT_FALSE(address.empty());
    EXPECT_EQ(reached_bus_id(), id_in(address));
    held = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
    ASSERT_NE(held, nullptr);
  }
  for (int i = 0; i < 2; ++i) {
    support::SessionBus next;
    const std::string address = next.start();
    ASSERT_FALSE(address.empty());
    ASSERT_FALSE(id_in(address).empty());
    EXPECT_EQ(reached_bus_id(), id_in(address)) << "bus " << i + 2;
  }
  g_object_unref(held);
}

}  // namespace
}  // namespace apple

namespace apple {
namespace {

// Without a bus to ask the file is used, and none is started for the keychain: with an X
// server at hand GLib would launch one through it (dbus-launch), which then outlives the program.
TEST(KeychainChoice, WithoutASessionBusTheFileIsUsed) {
  support::Xvfb xvfb;
  const std::string display = support::have_program("Xvfb") ? xvfb.start() : "";
  const auto dir = std::filesystem::temp_directory_path() /
                   ("fenla-keychain-choice-" + std::to_string(::getpid()));
  // The environment as it was, given back at the end.
  struct Saved {
    std::string name;
    std::optional<std::string> value;
  };
  std::vector<Saved> saved;
  for (const char* name : {"DBUS_SESSION_BUS_ADDRESS", "XDG_RUNTIME_DIR", "DISPLAY"}) {
    const char* v = std::getenv(name);
    saved.push_back({name, v ? std::optional<std::string>(v) : std::nullopt});
  }
  struct Case {
    const char* name;
    const char* bus_address;  // nullptr: none named
  };
  const Case cases[] = {
      {"a named bus that is not there", "unix:path=/nonexistent/fenla-bus"},
      {"no bus named, an X server at hand, no bus socket", nullptr},
      {"the address that names no bus", "disabled:"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir / "runtime");
    if (c.bus_address) {
      ::setenv("DBUS_SESSION_BUS_ADDRESS", c.bus_address, 1);
    } else {
      ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
    }
    ::setenv("XDG_RUNTIME_DIR", (dir / "runtime").c_str(), 1);
    if (!display.empty()) ::setenv("DISPLAY", display.c_str(), 1);
    const auto file = dir / "keychain";
    control::use_platform_keychain(file.string());
    auto add = session("ann@example.com");
    add[kSecValueData] = bytes("v");
    ASSERT_EQ(SecItemAdd(add, nullptr), errSecSuccess);
    EXPECT_TRUE(std::filesystem::exists(file));
    control::reset_keychain();
  }
  for (const auto& s : saved) {
    if (s.value) {
      ::setenv(s.name.c_str(), s.value->c_str(), 1);
    } else {
      ::unsetenv(s.name.c_str());
    }
  }
  std::filesystem::remove_all(dir);
}

// A start without a known bus names the address that names none, so nothing launches one; a
// bus named or found in XDG_RUNTIME_DIR is left as it is.
TEST(SessionBus, AStartWithoutOneForgoesIt) {
  const auto dir = std::filesystem::temp_directory_path() /
                   ("fenla-session-bus-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir / "with-socket");
  std::filesystem::create_directories(dir / "without-socket");
  // A bound socket file, not listening: only its being there counts.
  const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  ASSERT_GE(fd, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  const std::string bus = (dir / "with-socket" / "bus").string();
  ASSERT_LT(bus.size(), sizeof addr.sun_path);
  std::memcpy(addr.sun_path, bus.c_str(), bus.size() + 1);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  {
    struct Saved {
      std::string name;
      std::optional<std::string> value;
    };
    std::vector<Saved> saved;
    for (const char* name : {"DBUS_SESSION_BUS_ADDRESS", "XDG_RUNTIME_DIR"}) {
      const char* v = std::getenv(name);
      saved.push_back({name, v ? std::optional<std::string>(v) : std::nullopt});
    }
    struct Case {
      const char* name;
      const char* address;  // nullptr: none named
      const char* runtime;  // folder under dir
      const char* after;    // the address afterwards
      bool known;
    };
    const Case cases[] = {
        {"nothing named, no socket", nullptr, "without-socket", "disabled:", false},
        {"an empty address, no socket", "", "without-socket", "disabled:", false},
        {"a named bus", "unix:path=/run/fenla-bus", "without-socket", "unix:path=/run/fenla-bus",
         true},
        {"the user's socket", nullptr, "with-socket", nullptr, true},
        {"forgone already", "disabled:", "without-socket", "disabled:", false},
    };
    for (const Case& c : cases) {
      SCOPED_TRACE(c.name);
      if (c.address) {
        ::setenv("DBUS_SESSION_BUS_ADDRESS", c.address, 1);
      } else {
        ::unsetenv("DBUS_SESSION_BUS_ADDRESS");
      }
      ::setenv("XDG_RUNTIME_DIR", (dir / c.runtime).c_str(), 1);
      forgo_absent_session_bus();
      const char* after = std::getenv("DBUS_SESSION_BUS_ADDRESS");
      if (c.after) {
        ASSERT_NE(after, nullptr);
        EXPECT_EQ(std::string(after), c.after);
      } else {
        EXPECT_EQ(after, nullptr);
      }
      EXPECT_EQ(session_bus_known(), c.known);
    }
    for (const auto& s : saved) {
      if (s.value) {
        ::setenv(s.name.c_str(), s.value->c_str(), 1);
      } else {
        ::unsetenv(s.name.c_str());
      }
    }
  }
  ::close(fd);
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace apple
