// Hostile requests: each gets a clean 4xx, and the database is whole and unchanged afterwards.
#include <gtest/gtest.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>

#include "fixture.h"

namespace sim::product {
namespace {

using namespace testing_support;
namespace asio = boost::asio;
using tcp = asio::ip::tcp;

// Adds plain TCP sockets to the shared fixture, for bytes that an HTTP client would refuse to send
// or would tidy up first.
class HostileTest : public ProductTest {
 protected:
  void SetUp() override {
    ProductTest::SetUp();
    start_product(options());
  }

  tcp::socket open() {
    tcp::socket s(io_);
    s.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), server_->port()));
    return s;
  }

  // Sends `bytes` as they are and reads until the server closes; the status of its answer.
  int raw(const std::string& bytes) {
    // Write errors land in ec and are ignored, because the server may refuse and close before it
    // has taken everything, as with an oversized body. The read normally ends with an end-of-file
    // error too, so the answer is judged by its text alone.
    auto s = open();
    boost::system::error_code ec;
    asio::write(s, asio::buffer(bytes), ec);
    std::string answer;
    asio::read(s, asio::dynamic_buffer(answer), ec);
    if (answer.rfind("HTTP/1.1 ", 0) != 0) return 0;
    // Nine is the length of "HTTP/1.1 ", so "HTTP/1.1 413 ..." yields 413. An answer that does not
    // start that way gives 0, which matches no expected status.
    return std::atoi(answer.c_str() + 9);
  }

  // Needed to construct sockets. The calls here are blocking, so nothing has to run it.
  asio::io_context io_;
};

std::string head(const std::string& method, const std::string& path, const std::string& token,
                 const std::string& extra = "") {
  // The blank line that ends the headers is not added: the caller puts it in extra, or leaves it
  // out on purpose. "Connection: close" makes the server hang up after answering, which is what
  // ends the read in raw().
  return method + " /api" + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Fenla: 1\r\n" +
         "Authorization: Bearer " + token + "\r\nConnection: close\r\n" + extra;
}

TEST_F(HostileTest, HostileRequestsGetACleanRefusalAndChangeNothing) {
  auto ann = sign_in("ann@example.com", "Ann");
  std::string room = create_room(ann, "Design", "private");
  // Counted after the sign-in and the room creation, so a later difference can come only from the
  // hostile requests.
  auto before = server_->row_counts();
  ASSERT_TRUE(before.ok());

  // What breaks the transport's limits, sent as raw bytes.
  struct Raw {
    const char* name;
    std::string bytes;
    int status;
  } raws[] = {
      {"a 200 KiB body", head("POST", "/rooms", ann.token, "Content-Length: 204800\r\n\r\n") +
                             std::string(204800, 'x'), 413},
      {"a 20 KiB header", head("GET", "/rooms", ann.token,
                               "X-Filler: " + std::string(20 * 1024, 'a') + "\r\n\r\n"), 431},
      {"not HTTP", "HELLO\r\n\r\n", 400},
  };
  for (const auto& c : raws) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(raw(c.bytes), c.status);
  }

  // What a JSON reader or a field check must refuse.
  std::string big_icon = png_data_url(129, 129);
  // These are well-formed HTTP and go through the normal client. What is wrong lies in the JSON,
  // the field values or the path.
  struct Body {
    const char* name;
    std::string method;
    std::string path;
    std::string body;
    int status;
  } bodies[] = {
      {"an unfinished object", "POST", "/rooms", "{", 400},
      {"trailing text", "POST", "/rooms", R"({"name":"A","kind":"public"} x)", 400},
      {"a repeated key", "POST", "/rooms", R"({"name":"A","name":"B","kind":"public"})", 400},
      {"bytes that are not UTF-8", "POST", "/rooms", "{\"name\":\"\xff\xfe\",\"kind\":\"public\"}",
       400},
      {"a NUL in a name", "POST", "/rooms", R"({"name":"a\u0000b","kind":"public"})", 400},
      {"an array", "POST", "/rooms", "[]", 400},
      {"an empty body", "POST", "/rooms", "", 400},
      {"dot-dot as an id", "GET", "/rooms/..", "", 404},
      {"escaped dot-dot", "GET", "/rooms/%2e%2e", "", 404},
      {"an escaped slash", "GET", "/rooms/a%2fb", "", 404},
      {"an id of 65 characters", "GET", "/rooms/" + std::string(65, 'r'), "", 404},
      {"a 129 × 129 icon", "PATCH", "/rooms/" + room,
       R"({"name":"Design","icon":")" + big_icon + R"("})", 400},
      {"a JPEG icon", "PATCH", "/rooms/" + room,
       R"({"name":"Design","icon":"data:image/png;base64,/9j/4AAQSkZJRgABAQAAAQABAAD/2wBDAA=="})",
       400},
  };
  for (const auto& c : bodies) {
    SCOPED_TRACE(c.name);
    // GET cases send no body at all. Others send theirs even when it is the empty string, so "an
    // empty body" reaches the server as JSON of zero length.
    auto a = exchange(c.method, c.path, c.method == "GET" ? std::nullopt : std::optional(c.body),
                      ann.token);
    EXPECT_EQ(a.status, c.status) << a.body;
    // The refusal must keep the API's error shape, including the 404s for odd paths.
    EXPECT_TRUE(a.json.is_object() && a.json["error"].is_string()) << a.body;
  }

  auto check = server_->integrity_check();
  ASSERT_TRUE(check.ok());
  EXPECT_EQ(*check, "ok");
  auto after = server_->row_counts();
  ASSERT_TRUE(after.ok());
  EXPECT_EQ(*after, *before);
  // Equal row counts would not reveal an edited row, so the room is read back as well.
  EXPECT_EQ(call("GET", "/rooms/" + room, std::nullopt, ann.token).json["room"]["name"], "Design");
}

TEST_F(HostileTest, AStalledRequestHoldsUpNobodyElse) {
  auto ann = sign_in("ann@example.com", "Ann");
  auto stalled = open();
  // Promises 100 bytes but sends 8, so the server is left waiting for the other 92.
  asio::write(stalled, asio::buffer(head("POST", "/rooms", ann.token,
                                         "Content-Length: 100\r\n\r\n{\"name\":")));
  // Holding the sockets here keeps the connections open while the complete requests run. Their
  // headers lack the final blank line, so with the first one nine requests hang unfinished.
  std::vector<tcp::socket> more;
  for (int i = 0; i < 8; ++i) {
    more.push_back(open());
    asio::write(more.back(), asio::buffer(std::string("GET /api/rooms HTTP/1.1\r\nHost: a\r\n")));
  }
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(call("GET", "/auth/me", std::nullopt, ann.token).status, 200);
  }
}

TEST_F(HostileTest, NamesThatLookLikeSqlOrPatternsComeBackByteForByte) {
  auto ann = sign_in("ann@example.com", "Ann");
  auto bob = sign_in("bob@example.com", "Bob");
  for (std::string name : {"x'); DROP TABLE rooms;--", "%_", "Robert\"); --", "\xf0\x9f\x8e\x89 ok"}) {
    SCOPED_TRACE(name);
    auto made = call("POST", "/rooms", Json{{"name", name}, {"kind", "public"}}, ann.token);
    ASSERT_EQ(made.status, 200) << made.body;
    EXPECT_EQ(made.json["name"], name);
    std::string id = made.json["id"];
    // Bob has to be in the room before he can rename it for himself.
    ASSERT_EQ(call("POST", "/join", Json{{"room", id}}, bob.token).status, 200);
    // The doubled name tells Bob's personal name apart from the room's own, which Ann must still
    // see unchanged below.
    auto personal = call("PATCH", "/rooms/" + id, Json{{"name", name + name}}, bob.token);
    EXPECT_EQ(personal.json["name"], name + name);
    EXPECT_EQ(call("GET", "/rooms/" + id, std::nullopt, ann.token).json["room"]["name"], name);
    auto me = call("PATCH", "/auth/me", Json{{"name", name}}, bob.token);
    EXPECT_EQ(me.json["name"], name);
  }
  // One room per name in the list. A name that ran as SQL and dropped the table would show up
  // here.
  EXPECT_EQ(call("GET", "/rooms", std::nullopt, ann.token).json.size(), 4u);
  EXPECT_EQ(server_->integrity_check().value_or(""), "ok");
}

}  // namespace
}  // namespace sim::product
