// The server's guarantees against a client that does not play by the rules, and its server-side
// API: a bare WebSocket or HTTP client speaks to it directly.
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

#include "base/encoding.h"
#include "base/json.h"
#include "fixture.h"

namespace livekit_test {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;
using Json = base::json::Value;
using namespace livekit;

// A client that writes the wire protocol by hand.
class RawClient {
 public:
  RawClient(uint16_t port, const std::string& token) : ws_(io_) {
    tcp::resolver resolver(io_);
    ws_.next_layer().connect(resolver.resolve("127.0.0.1", std::to_string(port)));
    ws_.handshake("127.0.0.1:" + std::to_string(port), "/rtc?access_token=" + token);
  }
  Json read_json() {
    for (;;) {
      beast::flat_buffer b;
      beast::error_code error;
      // A read that nothing answers fails the test after a long while instead of hanging it.
      beast::get_lowest_layer(ws_).expires_after(std::chrono::seconds(30));
      ws_.async_read(b, [&](beast::error_code ec, std::size_t) { error = ec; });
      io_.restart();
      io_.run();
      if (error) throw beast::system_error(error);
      if (!ws_.got_text()) continue;
      return *base::json::parse(beast::buffers_to_string(b.data()));
    }
  }
  void send_text(const Json& j) {
    ws_.text(true);
    ws_.write(asio::buffer(base::json::to_compact(j)));
  }
  void send_raw_text(const std::string& text) {
    ws_.text(true);
    ws_.write(asio::buffer(text));
  }
  void send_binary(const std::string& bytes) {
    ws_.binary(true);
    ws_.write(asio::buffer(bytes));
  }

 private:
  asio::io_context io_;
  websocket::stream<beast::tcp_stream> ws_;
};

struct HttpAnswer {
  int status;
  std::string body;
};

HttpAnswer post(uint16_t port, const std::string& target, const std::string& bearer,
                const std::string& body) {
  asio::io_context io;
  beast::tcp_stream stream(io);
  tcp::resolver resolver(io);
  stream.connect(resolver.resolve("127.0.0.1", std::to_string(port)));
  http::request<http::string_body> req(http::verb::post, target, 11);
  req.set(http::field::host, "127.0.0.1");
  req.set(http::field::content_type, "application/json");
  if (!bearer.empty()) req.set(http::field::authorization, "Bearer " + bearer);
  req.body() = body;
  req.prepare_payload();
  http::write(stream, req);
  beast::flat_buffer buffer;
  http::response<http::string_body> res;
  http::read(stream, buffer, res);
  return {static_cast<int>(res.result_int()), res.body()};
}

std::string b64(std::string_view s) { return base::base64_encode(s); }

TEST_F(LiveKitTest, TheServerStampsTheSenderOfData) {
  join("alice");
  Client& bob = join("bob");

  RawClient mallory(server_->port(), token_for("mallory"));
  ASSERT_EQ(mallory.read_json()["type"], "join");
  // Bob knows mallory first: her data comes down bob's data channel, which may overtake the
  // signal socket's news of her joining, and data from a sender bob does not know is dropped.
  ASSERT_TRUE(next<ParticipantConnected>(
      bob, [](const auto& e) { return e.participant->identity() == "mallory"; }));
  // Claims to be alice in every way the message could.
  mallory.send_text(Json{{"type", "data"},
                         {"payload", b64("I am alice")},
                         {"topic", "larkmoot.transcript"},
                         {"kind", 1},
                         {"participant", "alice"},
                         {"participant_identity", "alice"},
                         {"sender", "alice"}});
  auto data = next<DataReceived>(bob);
  ASSERT_TRUE(data);
  ASSERT_TRUE(data->participant);
  EXPECT_EQ(data->participant->identity(), "mallory");
}

TEST_F(LiveKitTest, TheServerSideApiSendsDataWithoutASender) {
  Client& bob = join("bob");
  uint16_t port = server_->port();
  const std::string target = "/twirp/livekit.RoomService/SendData";
  Json body = {{"room", kRoom},
               {"data", b64(R"({"type":"poke","key":"k"})")},
               {"topic", "fenla.poke"},
               {"kind", "RELIABLE"},
               {"destination_identities", Json::array()}};
  std::string text = base::json::to_compact(body);
  struct Case {
    const char* name;
    std::string bearer;
    std::string body;
    int status;
  };
  Json other_room = body;
  other_room["room"] = "nowhere";
  const Case cases[] = {
      {"no token", "", text, 401},
      {"another secret", sim::livekit::mint_admin_token("nope", kRoom, std::chrono::seconds(60)), text, 401},
      {"a join token", token_for("bob"), text, 403},
      {"admin of another room", sim::livekit::mint_admin_token(kSecret, "other", std::chrono::seconds(60)), text, 403},
      {"an unknown room", sim::livekit::mint_admin_token(kSecret, "", std::chrono::seconds(60)),
       base::json::to_compact(other_room), 404},
      {"not JSON", sim::livekit::mint_admin_token(kSecret, kRoom, std::chrono::seconds(60)), "{", 400},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(post(port, target, c.bearer, c.body).status, c.status);
  }
  auto ok = post(port, target, sim::livekit::mint_admin_token(kSecret, kRoom, std::chrono::seconds(60)), text);
  ASSERT_EQ(ok.status, 200) << ok.body;
  auto data = next<DataReceived>(bob);
  ASSERT_TRUE(data);
  EXPECT_FALSE(data->participant);
  EXPECT_EQ(data->topic, "fenla.poke");
  EXPECT_EQ(std::string(data->payload.begin(), data->payload.end()), R"({"type":"poke","key":"k"})");
  EXPECT_EQ(post(port, "/nothing", "", "").status, 404);
}


TEST_F(LiveKitTest, GarbageOnTheSignalSocketIsAnsweredThenPutOut) {
  Client& bob = join("bob");
  RawClient mallory(server_->port(), token_for("mallory"));
  ASSERT_EQ(mallory.read_json()["type"], "join");
  const std::string garbage[] = {
      "{not json",
      "[1, 2, 3]",
      R"({"type":"fly"})",
      R"({"type":"offer","sdp":"no description"})",
      R"({"type":"answer","sdp":"nothing was offered"})",
      R"({"type":"trickle","target":"subscriber","candidate":"nonsense"})",
      R"({"type":"mute","track_sid":"TR_of_someone_else","muted":true})",
  };
  // Each mistake gets an error naming it.
  for (const auto& g : garbage) {
    SCOPED_TRACE(g);
    mallory.send_raw_text(g);
    Json j = mallory.read_json();
    while (j["type"] != "error") j = mallory.read_json();
    EXPECT_FALSE(j["message"].get<std::string>().empty());
  }
  // A binary message, where raw media once went, is one too.
  mallory.send_binary(std::string(64, 'V'));
  Json j = mallory.read_json();
  while (j["type"] != "error") j = mallory.read_json();
  EXPECT_EQ(j["what"], "message");
  // Kept up, it ends with a leave and the room goes on without her. The server counts mistakes
  // per window of its clock: a burst over the limit that a slow machine split between two windows
  // is followed by another, each answered by its errors (and the leave once over the limit).
  bool left = false;
  for (int burst = 0; burst < 3 && !left; ++burst) {
    for (int i = 0; i < 11; ++i) mallory.send_raw_text("{not json");
    for (int errors = 0; errors < 11 && !left;) {
      Json reply = mallory.read_json();
      left = reply["type"] == "leave";
      errors += reply["type"] == "error";
    }
  }
  EXPECT_TRUE(left);
  notice(sim::livekit::Notice::Kind::Left, "mallory");
  ASSERT_TRUE(server_->send_data(kRoom, {1, 2, 3}, std::string("after"), {}).ok());
  auto data = next<DataReceived>(bob);
  ASSERT_TRUE(data);
  EXPECT_EQ(data->topic, "after");
}

TEST_F(LiveKitTest, ARemovedMemberIsDisconnectedAndItsTokensRefused) {
  using sim::livekit::TokenClaims;
  const auto now = std::chrono::duration_cast<std::chrono::seconds>(
                       std::chrono::system_clock::now().time_since_epoch())
                       .count();
  auto issued = [&](int64_t not_before, int64_t ttl) {
    TokenClaims c{"bob", "Bob", kRoom, true, false, not_before, now + ttl};
    return sim::livekit::mint(kSecret, c);
  };
  const std::string used = issued(now - 5, 600);
  const std::string spare = issued(now - 60, 900);  // issued before, never used
  Client bob{"bob", nullptr, {}, nullptr};
  auto joined = try_join(server_->url(), used);
  ASSERT_TRUE(joined.ok()) << joined.error().to_string();
  bob.room = std::move(joined->first);
  bob.events = std::move(joined->second);

  auto removed = post(server_->port(), "/twirp/livekit.RoomService/RemoveParticipant",
                      sim::livekit::mint_admin_token(kSecret, kRoom, std::chrono::seconds(60)),
                      base::json::to_compact(Json{{"room", kRoom}, {"identity", "bob"}}));
  ASSERT_EQ(removed.status, 200) << removed.body;
  auto gone = next<Disconnected>(bob);
  ASSERT_TRUE(gone);
  EXPECT_EQ(gone->reason, DisconnectReason::ParticipantRemoved);

  struct Case {
    const char* name;
    std::string token;
    bool admitted;
  };
  const auto after = std::chrono::duration_cast<std::chrono::seconds>(
                         std::chrono::system_clock::now().time_since_epoch())
                         .count();
  for (const Case& c : {Case{"the token it joined with", used, false},
                        Case{"another issued before the removal", spare, false},
                        Case{"one issued since", issued(after, 1200), true}}) {
    SCOPED_TRACE(c.name);
    auto again = try_join(server_->url(), c.token);
    EXPECT_EQ(again.ok(), c.admitted) << (again.ok() ? "" : again.error().to_string());
  }
}

}  // namespace
}  // namespace livekit_test
