/*
 * Drives a simulated keychain through the SecItem calls and checks both the status each one
 * returns and what the store holds afterwards. The store is shared by the whole process, so the
 * fixtures clear it after each test, and small helpers build the dictionaries that serve as new
 * items and as queries alike. The later tests point the store at a file to check its permissions,
 * that items come back after a reload, and what happens to content that does not parse.
 */
#include "apple/security.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "base/log.h"

namespace apple {
namespace {

// Copies the characters without a terminator, so bytes("pw1") holds three bytes.
NSData bytes(std::string s) { return NSData(std::vector<std::uint8_t>(s.begin(), s.end())); }

// Class and server are enough to find an item. Tests add the account, the data or the return flags
// to their own copy.
SecDictionary internet(std::string server) {
  return {{kSecClass, std::string(kSecClassInternetPassword)}, {kSecAttrServer, server}};
}

class Keychain : public ::testing::Test {
 protected:
  // Runs after a failed ASSERT too, so items left by one test never reach the next.
  void TearDown() override { control::reset_keychain(); }
};

TEST_F(Keychain, InternetPasswordsReadWriteAndDeleteByServer) {
  auto add = internet("https://a.example");
  add[kSecAttrAccount] = std::string("ann");
  add[kSecValueData] = bytes("pw1");
  ASSERT_EQ(SecItemAdd(add, nullptr), errSecSuccess);
  EXPECT_EQ(SecItemAdd(add, nullptr), errSecDuplicateItem);

  auto query = internet("https://a.example");
  query[kSecReturnAttributes] = true;
  query[kSecReturnData] = true;
  SecResult result;
  ASSERT_EQ(SecItemCopyMatching(query, &result), errSecSuccess);
  // Asking for attributes and data together gives a dictionary; data alone, further down, gives a
  // bare NSData. The reference points into result, so read it before the next lookup reuses that
  // variable.
  auto& item = std::get<SecDictionary>(result);
  EXPECT_EQ(std::get<std::string>(item.at(kSecAttrAccount)), "ann");
  EXPECT_EQ(std::get<NSData>(item.at(kSecValueData)), bytes("pw1"));
  EXPECT_EQ(SecItemCopyMatching(internet("https://b.example"), &result), errSecItemNotFound);

  // The query names only the server, so the account can itself be changed: ann/pw1 becomes bob/pw2
  // in one call.
  ASSERT_EQ(SecItemUpdate(internet("https://a.example"),
                          {{kSecAttrAccount, std::string("bob")}, {kSecValueData, bytes("pw2")}}),
            errSecSuccess);
  auto data_only = internet("https://a.example");
  data_only[kSecReturnData] = true;
  ASSERT_EQ(SecItemCopyMatching(data_only, &result), errSecSuccess);
  EXPECT_EQ(std::get<NSData>(result), bytes("pw2"));
  EXPECT_EQ(SecItemUpdate(internet("https://b.example"), {{kSecValueData, bytes("x")}}),
            errSecItemNotFound);

  ASSERT_EQ(SecItemDelete(internet("https://a.example")), errSecSuccess);
  // Finding nothing the second time shows that the first delete really removed the item.
  EXPECT_EQ(SecItemDelete(internet("https://a.example")), errSecItemNotFound);
}

TEST_F(Keychain, GenericPasswordsAreKeyedByServiceAndAccountApartFromInternetOnes) {
  auto session = [](std::string service, std::string account) {
    return SecDictionary{{kSecClass, std::string(kSecClassGenericPassword)},
                         {kSecAttrService, service},
                         {kSecAttrAccount, account}};
  };
  auto a = session("com.fenlameet.session", "server-1");
  a[kSecValueData] = bytes("token-a");
  auto b = session("com.fenlameet.session", "server-2");
  b[kSecValueData] = bytes("token-b");
  ASSERT_EQ(SecItemAdd(a, nullptr), errSecSuccess);
  // Same service, different account: the two together form the key, so this is no duplicate.
  ASSERT_EQ(SecItemAdd(b, nullptr), errSecSuccess);
  // Renaming one onto the other would lose an item: refused, nothing changes.
  EXPECT_EQ(SecItemUpdate(session("com.fenlameet.session", "server-2"),
                          {{kSecAttrAccount, std::string("server-1")}}),
            errSecDuplicateItem);
  // Reading server-2 back shows the refused rename left its account and its data as they were.
  auto q = session("com.fenlameet.session", "server-2");
  q[kSecReturnData] = true;
  SecResult r;
  ASSERT_EQ(SecItemCopyMatching(q, &r), errSecSuccess);
  EXPECT_EQ(std::get<NSData>(r), bytes("token-b"));
  // The same text used as a server finds nothing, because the class is part of the match. A query
  // with no class is a parameter error, not an empty result.
  EXPECT_EQ(SecItemCopyMatching(internet("com.fenlameet.session"), &r), errSecItemNotFound);
  EXPECT_EQ(SecItemCopyMatching({{kSecAttrService, std::string("x")}}, &r), errSecParam);
}

TEST_F(Keychain, InjectedStatusesAnswerOnceAndChangeNothing) {
  struct Row {
    const char* name;
    control::SecCall call;
    OSStatus status;
  };
  // Each status is one the call would not give by itself here: the update, for example, targets an
  // item that exists yet answers not found. Seeing it proves that it was injected.
  const Row rows[] = {
      {"read cancelled", control::SecCall::copy_matching, errSecUserCanceled},
      {"add refused", control::SecCall::add, errSecAuthFailed},
      {"update not found", control::SecCall::update, errSecItemNotFound},
      {"delete duplicate", control::SecCall::delete_item, errSecDuplicateItem},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // TearDown does not run between rows; without this the add below would be a duplicate from the
    // second row on.
    control::reset_keychain();
    auto add = internet("https://a.example");
    add[kSecValueData] = bytes("pw");
    ASSERT_EQ(SecItemAdd(add, nullptr), errSecSuccess);
    control::inject_status(row.call, row.status);
    SecResult r;
    OSStatus got = 0;
    switch (row.call) {
      case control::SecCall::copy_matching:
        got = SecItemCopyMatching(internet("https://a.example"), &r);
        break;
      case control::SecCall::add:
        // Uses another server, so an add that went through would make the item count below 2.
        got = SecItemAdd(internet("https://b.example"), nullptr);
        break;
      case control::SecCall::update:
        got = SecItemUpdate(internet("https://a.example"), {{kSecValueData, bytes("new")}});
        break;
      case control::SecCall::delete_item:
        got = SecItemDelete(internet("https://a.example"));
        break;
    }
    EXPECT_EQ(got, row.status);
    auto items = control::keychain_items();
    ASSERT_EQ(items.size(), 1u);
    EXPECT_EQ(std::get<NSData>(items[0].at(kSecValueData)), bytes("pw"));
    // The injected status is used up by now, so even the row that cancelled a read can read the
    // item.
    EXPECT_EQ(SecItemCopyMatching(internet("https://a.example"), &r), errSecSuccess);
  }
}

class KeychainFile : public Keychain {
 protected:
  void SetUp() override {
    // The process id keeps test processes running side by side apart. The "data" directory is left
    // uncreated, so the store has to make it when it first writes.
    dir_ = std::filesystem::temp_directory_path() /
           ("sim-apple-keychain-" + std::to_string(::getpid()));
    std::filesystem::remove_all(dir_);
    path_ = (dir_ / "data" / "keychain").string();
  }
  // The store is reset first, while the directory of its file still exists.
  void TearDown() override {
    Keychain::TearDown();
    std::filesystem::remove_all(dir_);
  }
  std::filesystem::path dir_;
  std::string path_;
};

TEST_F(KeychainFile, ItemsPersistInAPrivateFileAndValuesStayOutOfTheLog) {
  base::log::Capture capture("trace");
  control::use_file(path_);
  auto add = internet("https://a.example");
  add[kSecAttrAccount] = std::string("ann");
  add[kSecValueData] = bytes("s3cret-value");
  ASSERT_EQ(SecItemAdd(add, nullptr), errSecSuccess);
  struct stat st{};
  ASSERT_EQ(::stat(path_.c_str(), &st), 0);
  // The mask keeps the nine permission bits: read and write for the owner, nothing for group or
  // others.
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // Switching away empties the store, so the item seen after switching back must have been read
  // from the file.
  control::use_file("");
  EXPECT_TRUE(control::keychain_items().empty());
  control::use_file(path_);
  ASSERT_EQ(control::keychain_items().size(), 1u);
  EXPECT_EQ(std::get<NSData>(control::keychain_items()[0].at(kSecValueData)),
            bytes("s3cret-value"));
  for (auto& e : capture.lines()) EXPECT_EQ(e.message.find("s3cret"), std::string::npos);
}

TEST_F(KeychainFile, UnreadableFileIsKeptAsideNotOverwritten) {
  std::filesystem::create_directories(std::filesystem::path(path_).parent_path());
  // The temporary stream closes at the end of this statement, so the text is on disk before the
  // store opens the file.
  std::ofstream(path_) << "not a keychain\n";
  control::use_file(path_);
  EXPECT_TRUE(control::keychain_items().empty());
  std::ifstream aside(path_ + ".unreadable");
  std::string text;
  std::getline(aside, text);
  EXPECT_EQ(text, "not a keychain");
}

}  // namespace
}  // namespace apple
