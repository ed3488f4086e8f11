/*
 * Sends the product's HTTP requests to loopback servers and checks both ends: what the server
 * received and what the caller gets back. Plain cases go through run(), which spawns request() on
 * the runtime and blocks until it ends; the tests that step the clock spawn it themselves and join
 * it later. Those tests hold a PauseGuard, so time-outs and retry pauses pass through
 * clock::advance and not in real time. The join tests carry the answer's JSON on into
 * read_join_info. Most tests walk a table of rows, with SCOPED_TRACE naming the row that failed.
 */
#include "fenla_core/http.h"

#include <gtest/gtest.h>

#include "base/json.h"
#include "support/product_server.h"
#include "support/test_certificates.h"

namespace fenla_core::http {
namespace {

using namespace std::chrono_literals;
using base::Result;
using support::ProductServer;
using support::Reply;
namespace bh = base::http;

// The shared clients trust the loopback servers' test CA; they are built once per process.
class TrustTestCa : public ::testing::Environment {
  // Must run before the first test sends anything, since the clients are built once and would miss
  // a CA added later. A fatal failure here makes gtest skip the tests instead of letting each one
  // fail on its own.
  void SetUp() override {
    auto r = trust_ca_file(support::test_certificates().ca_file);
    ASSERT_TRUE(r.ok()) << r.error().to_string();
  }
};
// Registered during static initialisation, so it is in place before the tests are started. gtest
// takes ownership and deletes the environment; the pointer is kept only to have something to
// initialise.
[[maybe_unused]] const auto* const kTrustTestCa =
    ::testing::AddGlobalTestEnvironment(new TrustTestCa);

// Held as a std::string so that it can be joined to "Bearer " and passed as the optional token.
const std::string kToken(ProductServer::kSessionToken);

// Two results are nested here: the outer one says whether the spawned task ended properly, the
// inner one is the request's own. A failed task is turned into a plain base::Error, so callers
// look at one Result and still cannot mistake it for a RequestError.
Result<json::Value> run(Server server, std::optional<std::string> token, std::string path,
                        std::optional<json::Value> body, std::string method,
                        Switches switches = {}) {
  auto rt = std::move(runtime()).value();
  auto joined =
      async::block_on(rt.spawn(request(std::move(server), std::move(token), std::move(path),
                                       std::move(body), std::move(method), switches)));
  if (!joined.ok()) return base::Error("request task: " + joined.error().to_string());
  return std::move(joined).value();
}

// Gives nullopt for a header that was not sent, which lets a test tell an absent header from an
// empty one.
std::optional<std::string> header(const support::ReceivedRequest& r, std::string_view name) {
  return r.header(name);
}

// Token and body vary independently of each other, so each header is checked both where it belongs
// and, for Authorization, where it must be missing.
TEST(HttpRequest, GoesToTheApiPathWithTheProductHeadersAndTheBodyAsJson) {
  struct Row {
    const char* name;
    const char* method;
    std::optional<std::string> token;
    std::optional<json::Value> body;
  } rows[] = {
      {"GET without token", "GET", std::nullopt, std::nullopt},
      {"GET with token", "GET", kToken, std::nullopt},
      {"POST without token", "POST", std::nullopt, json::Value{{"name", "Standup"}, {"n", 2}}},
      {"POST with token", "POST", kToken, json::Value{{"name", "Standup"}, {"n", 2}}},
      {"DELETE with token", "DELETE", kToken, std::nullopt},
  };
  ProductServer server;
  // The route names no method, so the GET, POST and DELETE rows all get this one answer.
  server.route("/api/rooms/7", Reply::text(200, "{\"id\":7}", "application/json"));
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // Trailing slashes on the origin never make "//api".
    auto r = run(Address{server.origin() + "//"}, row.token, "/rooms/7", row.body, row.method);
    ASSERT_TRUE(r.ok()) << r.error().to_string();
    EXPECT_EQ(*r, json::Value({{"id", 7}}));
    // The server is shared by the rows and keeps their requests, so the last one seen is this
    // row's.
    auto got = server.seen().back().request;
    EXPECT_EQ(got.method, row.method);
    EXPECT_EQ(got.target, "/api/rooms/7");
    EXPECT_EQ(header(got, "X-Fenla"), "1");
    if (row.token) {
      EXPECT_EQ(header(got, "Authorization"), "Bearer " + *row.token);
    } else {
      EXPECT_FALSE(header(got, "Authorization")) << "a request without token sent one";
    }
    if (row.body) {
      EXPECT_EQ(header(got, "Content-Type"), "application/json");
      // The members keep the order they were given in: sorted by key, "n" would come before
      // "name".
      EXPECT_EQ(got.body, "{\"name\":\"Standup\",\"n\":2}");
    } else {
      EXPECT_EQ(got.body, "");
    }
  }
}

// A failing status gives a RequestError. Its text is the body's "error" member when that is a
// string, even an empty one; otherwise it is built from the status and its reason, as in "Request
// failed (409 Conflict)", or from the number alone for 599. A successful status must carry JSON,
// so an empty 204 is a decoding failure, not an empty value.
TEST(HttpRequest, AnswersBecomeJsonOrTheTextsTheUserSees) {
  struct Row {
    const char* name;
    Reply reply;
    std::optional<json::Value> value;  // else an error
    int status;                        // of a RequestError; 0 for a decoding failure
    const char* text;
  } rows[] = {
      {"200 JSON", Reply::text(200, "{\"a\":1}"), json::Value({{"a", 1}}), 0, ""},
      {"401 with error text", Reply::text(401, "{\"error\":\"expired\"}"), {}, 401, "expired"},
      {"400 with empty error text", Reply::text(400, "{\"error\":\"\"}"), {}, 400, ""},
      {"404 empty", Reply::text(404, ""), {}, 404, "Request failed (404 Not Found)"},
      {"404 not JSON",
       Reply::text(404, "<h1>nope</h1>", "text/html"),
       {},
       404,
       "Request failed (404 Not Found)"},
      {"500 error not text",
       Reply::text(500, "{\"error\":5}"),
       {},
       500,
       "Request failed (500 Internal Server Error)"},
      {"409 JSON array", Reply::text(409, "[\"error\"]"), {}, 409, "Request failed (409 Conflict)"},
      {"599 without reason", Reply::text(599, ""), {}, 599, "Request failed (599)"},
      {"204 empty", Reply::text(204, ""), {}, 0, "error decoding response body"},
      {"200 not JSON", Reply::text(200, "ok"), {}, 0, "error decoding response body"},
  };
  ProductServer server;
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // Routing the same path again puts this row's reply in place of the one before.
    server.route("/api/thing", row.reply);
    auto r = run(Address{server.origin()}, kToken, "/thing", std::nullopt, "GET");
    if (row.value) {
      ASSERT_TRUE(r.ok()) << r.error().to_string();
      EXPECT_EQ(*r, *row.value);
      continue;
    }
    ASSERT_FALSE(r.ok());
    // Status 0 marks the rows where the server answered with success but the body could not be
    // read, so there is no RequestError to look for.
    if (row.status) {
      auto* e = r.error().as<RequestError>();
      ASSERT_NE(e, nullptr) << r.error().to_string();
      EXPECT_EQ(e->status(), row.status);
      EXPECT_EQ(r.error().to_string(), row.text) << "the display is the message alone";
    } else {
      EXPECT_TRUE(r.error().is<BodyDecodeError>()) << r.error().to_string();
      // rfind from position 0 can match only at the start, so this tests a prefix; the parser's
      // own detail may follow it.
      EXPECT_EQ(r.error().to_string().rfind(row.text, 0), 0u) << r.error().to_string();
    }
  }
}

// The tab row is the counterpart: a tab is allowed inside a header value, while a newline or DEL
// is not, so that token must get through to the server.
TEST(HttpRequest, AMalformedRequestFailsBeforeAnythingIsSent) {
  struct Row {
    const char* name;
    const char* method;
    std::string token;
    bool sent;
  } rows[] = {
      {"token with a newline", "GET", "abc\ndef", false},
      {"token with DEL", "GET", "abc\x7f", false},
      {"method not supported", "FETCH", kToken, false},
      {"method with a space", "GE T", kToken, false},
      {"token with a tab is fine", "GET", "abc\tdef", true},
  };
  ProductServer server;
  server.route("/api/rooms", Reply::text(200, "[]"));
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // Counted anew for each row because the server is shared; a refused row must leave the number
    // as it was, and the tab row must raise it by exactly one.
    auto before = server.http().requests().size();
    auto r = run(Address{server.origin()}, row.token, "/rooms", std::nullopt, row.method);
    EXPECT_EQ(r.ok(), row.sent);
    if (!row.sent) {
      EXPECT_TRUE(r.error().is<bh::InvalidRequest>()) << r.error().to_string();
      // Sending the same malformed request again would fail in the same way, so it must not count
      // as worth a retry.
      EXPECT_FALSE(transient(r.error()));
    }
    EXPECT_EQ(server.http().requests().size(), before + (row.sent ? 1 : 0));
  }
}

// Worth a retry are failures of the connection or transfer, 408, 429 and the 5xx statuses listed,
// 501 among them. Not worth one are the other statuses, a body that is not JSON and an error
// without a known kind. The row with context shows that the kind is still found after an error has
// been wrapped.
TEST(HttpRequest, TransientTellsWhatIsWorthTryingAgain) {
  struct Row {
    const char* name;
    base::Error error;
    bool transient;
  } rows[] = {
      {"408", RequestError(408, "x"), true},
      {"429", RequestError(429, "x"), true},
      {"500", RequestError(500, "x"), true},
      {"501", RequestError(501, "x"), true},
      {"503", RequestError(503, "x"), true},
      {"400", RequestError(400, "x"), false},
      {"401", RequestError(401, "x"), false},
      {"404", RequestError(404, "x"), false},
      {"302", RequestError(302, "x"), false},
      {"unreachable", Unreachable{}, true},
      {"no connection", bh::ConnectError{"refused"}, true},
      {"no connection, with context", base::Error(bh::ConnectError{"refused"}).context("join"),
       true},
      {"time-out", bh::TimedOut{15s}, true},
      {"broken transfer", bh::TransferError{"reset"}, true},
      {"body not JSON", BodyDecodeError{"EOF"}, false},
      {"too many redirects", bh::TooManyRedirects{10}, false},
      {"invalid request", bh::InvalidRequest{"bad"}, false},
      {"plain text", base::Error("request task ended"), false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(transient(row.error), row.transient);
  }
}

// Each attempt may take 15 s and the pauses come on top, so the third attempt runs out 46.5 s
// after the start: 15 + 0.5 + 15 + 1 + 15.
TEST(HttpRequest, PersistTriesThreeTimesWaitingHalfASecondThenASecond) {
  // Paused before t0 is read, so the times stamped on the requests can be compared exactly at the
  // end.
  async::clock::PauseGuard paused;
  auto t0 = async::clock::now();
  ProductServer server;
  server.route("/api/join", Reply::hang());
  auto rt = std::move(runtime()).value();
  auto h = rt.spawn(request(Address{server.origin()}, kToken, "/join",
                            json::Value{{"room", "standup"}}, "POST", {.persist = true}));
  for (int attempt = 1; attempt <= 3; ++attempt) {
    SCOPED_TRACE(attempt);
    // The clock may move only once this attempt has reached the server. Advanced earlier, the 15 s
    // could pass before the attempt's time limit was running, and the attempt would then hang.
    ASSERT_TRUE(server.wait_for("/api/join", attempt));
    async::clock::wait_idle();
    async::clock::advance(15s);  // this attempt's time limit
    // No pause follows the last attempt: the task has to end from here without another advance, or
    // the join below would block.
    if (attempt == 3) break;
    // 500 ms after the first attempt and 1 s after the second.
    auto wait = attempt * async::Duration(500ms);
    // Stops 1 ms short of the pause, where the next attempt must not have gone out yet.
    async::clock::advance(wait - 1ms);
    EXPECT_EQ(server.count("/api/join"), static_cast<size_t>(attempt)) << "tried again too soon";
    EXPECT_FALSE(h.is_finished());
    // Completes the pause; the next turn of the loop waits for the attempt this lets out.
    async::clock::advance(1ms);
  }
  auto joined = async::block_on(std::move(h));
  ASSERT_TRUE(joined.ok());
  ASSERT_FALSE(joined->ok());
  // The caller gets the time-out itself, not a separate error about having run out of attempts.
  EXPECT_TRUE(joined->error().is<bh::TimedOut>()) << joined->error().to_string();
  std::vector<async::Instant> at;
  for (auto& s : server.seen("/api/join")) at.push_back(s.at);
  // The second attempt starts after 15 s + 0.5 s, the third after another 15 s + 1 s, which makes
  // 31.5 s.
  EXPECT_EQ(at, (std::vector<async::Instant>{t0, t0 + 15s + 500ms, t0 + 31s + 500ms}));
}

// A 503 counts as transient, yet persist does not repeat it here: persist covers attempts that got
// no answer, and a 503 is an answer.
TEST(HttpRequest, OneAttemptWithoutPersistOrForAnAnswer) {
  struct Row {
    const char* name;
    Reply reply;
    bool persist;
    bool times_out;
  } rows[] = {
      {"time-out without persist", Reply::hang(), false, true},
      {"503 with persist", Reply::text(503, ""), true, false},
  };
  async::clock::PauseGuard paused;
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // A new server for each row, so the count at the end is this row's alone.
    ProductServer server;
    server.route("/api/rooms", row.reply);
    auto rt = std::move(runtime()).value();
    auto h = rt.spawn(request(Address{server.origin()}, kToken, "/rooms", std::nullopt, "GET",
                              {.persist = row.persist}));
    // Only the hanging reply needs the clock moved to reach its time limit; the 503 comes back by
    // itself.
    if (row.times_out) {
      ASSERT_TRUE(server.wait_for("/api/rooms", 1));
      async::clock::wait_idle();
      async::clock::advance(15s);
    }
    auto joined = async::block_on(std::move(h));  // no further advance: it did not wait
    ASSERT_TRUE(joined.ok());
    EXPECT_FALSE(joined->ok());
    EXPECT_EQ(server.count("/api/rooms"), 1u);
  }
}

// The two servers listen on different ports, which makes them different origins. An ordinary
// address follows a redirect and drops only the Authorization header when the origin changes;
// X-Fenla goes along. With a failover record the redirect is not followed and comes back as an
// error.
TEST(HttpRequest, ARedirectToAnotherOriginDoesNotCarryTheToken) {
  struct Row {
    const char* name;
    bool failover;   // through the failover record (main: the redirecting server)
    bool elsewhere;  // redirected to the other server
    int status;
    const char* method;
    bool followed;
  } rows[] = {
      {"same origin keeps the token", false, false, 302, "GET", true},
      {"other origin drops the token", false, true, 302, "GET", true},
      {"other origin, POST kept by 307", false, true, 307, "POST", true},
      {"failover record follows none", true, true, 302, "GET", false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    ProductServer from;
    ProductServer to;
    // Where the redirect points: back to the same server unless the row says elsewhere.
    auto& target = row.elsewhere ? to : from;
    from.route("/api/rooms", Reply::redirect(row.status, target.origin() + "/api/landing"));
    target.route("/api/landing", Reply::text(200, "{}"));
    Server server = Address{from.origin()};
    // The redirect leads to the record's own second address, and even that one is not followed.
    if (row.failover) server = Failover::make(from.origin(), to.origin());
    auto r = run(server, kToken, "/rooms", json::Value{{"a", 1}}, row.method);
    auto landed = target.seen("/api/landing");
    if (!row.followed) {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error().to_string(), "Request failed (302 Found)");
      EXPECT_TRUE(landed.empty());
      continue;
    }
    ASSERT_TRUE(r.ok()) << r.error().to_string();
    ASSERT_EQ(landed.size(), 1u);
    const auto& got = landed[0].request;
    EXPECT_EQ(got.method, row.method);
    EXPECT_EQ(header(got, "X-Fenla"), "1");
    if (row.elsewhere) {
      EXPECT_FALSE(header(got, "Authorization")) << "the session token went to another origin";
    } else {
      EXPECT_EQ(header(got, "Authorization"), "Bearer " + kToken);
    }
    // 307 keeps the method and the body, so both must arrive at the landing page. The GET rows
    // pass a body too, but what becomes of it is not checked.
    if (std::string_view(row.method) == "POST") {
      EXPECT_EQ(got.body, "{\"a\":1}");
    }
  }
}

// Unlike the ordinary requests above, this client stops at a redirect to another origin and hands
// back the 302 as a normal answer, while too many redirects are an error.
TEST(HttpClient, TheLongClientFollowsOnlyTheSameOriginAndAtMostFiveTimes) {
  ProductServer a;
  ProductServer b;
  auto long_one = std::move(long_client()).value();
  auto rt = std::move(runtime()).value();
  // value() takes off the outer result, that of running the task; what is returned is the client's
  // own result, which may be an error.
  auto send = [&](std::string url) {
    auto req = bh::Request::get(std::move(url)).sensitive_header("Authorization", "Bearer k");
    return std::move(rt.block_on(long_one->send(std::move(req)))).value();
  };

  // A relative target stays on the same origin, so /x is followed to /y with its header; /y then
  // points to the other server, and the client stops there.
  a.route("/x", Reply::redirect(302, "/y"));
  a.route("/y", Reply::redirect(302, b.origin() + "/z"));
  b.route("/z", Reply::text(200, "z"));
  auto r = send(a.origin() + "/x");
  ASSERT_TRUE(r.ok()) << r.error().to_string();
  EXPECT_EQ(r->status, 302) << "followed a redirect to another origin";
  ASSERT_EQ(a.count("/y"), 1u);
  EXPECT_EQ(a.seen("/y")[0].request.header("Authorization"), "Bearer k");
  EXPECT_EQ(b.count("/z"), 0u);

  // /r0 to /r5 each redirect to the next, six redirects in all. Five are followed, which brings
  // the client to /r5; its redirect would be the sixth, so /r6 is never asked for.
  for (int i = 0; i < 6; ++i) {
    a.route("/r" + std::to_string(i), Reply::redirect(302, "/r" + std::to_string(i + 1)));
  }
  a.route("/r6", Reply::text(200, "far"));
  r = send(a.origin() + "/r0");
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(r.error().is<bh::TooManyRedirects>()) << r.error().to_string();
  EXPECT_EQ(r.error().to_string(), "too many redirects");
  EXPECT_EQ(a.count("/r5"), 1u);
  EXPECT_EQ(a.count("/r6"), 0u);
}

// The rows cover both schemes and both sources of the media token, minted by the callback or the
// server's placeholder.
TEST(HttpJoin, PostsTheRoomAndReadsTheMediaServerAndItsToken) {
  struct Row {
    const char* name;
    support::TestHttpServer::Scheme scheme;
    bool mint;
  } rows[] = {
      {"HTTPS with a minted token", support::TestHttpServer::Scheme::kHttps, true},
      {"HTTP with the placeholder token", support::TestHttpServer::Scheme::kHttp, false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    ProductServer::Options options;
    options.scheme = row.scheme;
    if (row.mint) {
      // Puts its three arguments into the token, so the expected "minted:standup:u-test:Test User"
      // shows which room, identity and name the server passed.
      options.mint_token = [](const std::string& room, const std::string& identity,
                              const std::string& name) {
        return "minted:" + room + ":" + identity + ":" + name;
      };
    }
    ProductServer server(options);
    // Only compared as text below; this test opens no connection to it.
    server.set_media_url("ws://127.0.0.1:7999");
    auto rt = std::move(runtime()).value();
    auto joined = rt.block_on(join_at(Address{server.origin()}, "standup", kToken));
    ASSERT_TRUE(joined.ok());
    ASSERT_TRUE(joined->ok()) << joined->error().to_string();
    // The first star opens the task's result, the second the request's, leaving the JSON answer.
    auto info = read_join_info(**joined);
    ASSERT_TRUE(info.ok()) << info.error().to_string();
    EXPECT_EQ(info->url, "ws://127.0.0.1:7999");
    EXPECT_EQ(info->token, row.mint ? "minted:standup:u-test:Test User"
                                    : std::string(ProductServer::kPlaceholderToken));
    EXPECT_EQ(info->room_name, "standup");
    EXPECT_EQ(info->identity, "u-test");
    EXPECT_EQ(info->poke_key, "poke-standup");
    auto got = server.seen("/api/join").at(0).request;
    EXPECT_EQ(got.method, "POST");
    EXPECT_EQ(got.body, "{\"room\":\"standup\"}");
    EXPECT_EQ(header(got, "Authorization"), "Bearer " + kToken);
  }
}

// The stale token is well formed, so the request does go out and the refusal comes from the
// server, with its own text as the message.
TEST(HttpJoin, AnUnknownSessionIsRefusedWithTheServersText) {
  ProductServer server;
  auto rt = std::move(runtime()).value();
  auto joined = rt.block_on(join_at(Address{server.origin()}, "standup", "stale-token"));
  ASSERT_TRUE(joined.ok());
  ASSERT_FALSE(joined->ok());
  auto* e = joined->error().as<RequestError>();
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->status(), 401);
  EXPECT_EQ(e->message(), "unauthorized");
  EXPECT_FALSE(transient(joined->error()));
  EXPECT_EQ(server.count("/api/join"), 1u) << "a refused join was sent again";
}

// An optional member may be null or left out, and both read as nullopt, but one of the wrong type
// is an error just as for a required member. Unknown members are ignored and the order does not
// matter.
TEST(HttpJoin, JoinInfoReadsRequiredAndOptionalMembers) {
  struct Row {
    const char* name;
    const char* text;
    const char* error;  // empty: reads
  } rows[] = {
      {"all members",
       R"({"url":"wss://m","token":"t","room_name":"R","identity":"i","poke_key":"p"})", ""},
      {"nulls", R"({"url":"wss://m","token":"t","room_name":null,"identity":"i","poke_key":null})",
       ""},
      {"optional members left out, others added and reordered",
       R"({"identity":"i","extra":[1],"token":"t","url":"wss://m"})", ""},
      {"no url", R"({"token":"t","identity":"i"})", "missing field `url`"},
      {"identity not text", R"({"url":"u","token":"t","identity":5})",
       "identity: invalid type: integer `5`, expected a string"},
      {"room name not text", R"({"url":"u","token":"t","identity":"i","room_name":1})",
       "room_name: invalid type: integer `1`, expected a string"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    auto info = read_join_info(*json::parse(row.text));
    // Looks at the first character: an empty error text marks a row that must read.
    if (*row.error) {
      ASSERT_FALSE(info.ok());
      EXPECT_EQ(info.error().to_string(), row.error);
      continue;
    }
    ASSERT_TRUE(info.ok()) << info.error().to_string();
    EXPECT_EQ(info->url, "wss://m");
    EXPECT_EQ(info->identity, "i");
    // Picks the row by its name, so renaming "all members" in the table would turn its
    // expectations into nullopt.
    bool all = std::string_view(row.name) == "all members";
    EXPECT_EQ(info->room_name, all ? std::optional<std::string>("R") : std::nullopt);
    EXPECT_EQ(info->poke_key, all ? std::optional<std::string>("p") : std::nullopt);
  }
}

// The address is compared as text after trailing slashes are set aside, so a different case or an
// added path makes it a foreign address. Foreign addresses come back unchanged, their trailing
// slash included.
TEST(HttpStorage, ProductOriginsShareOneStorageOriginAndOthersStayAsTheyAre) {
  struct Row {
    const char* name;
    const char* address;
    std::string want;
  } rows[] = {
      {"storage origin", "https://fenlameet.com", std::string(kStorageOrigin)},
      {"other ending, trailing slashes", "https://fenlameet.app//", std::string(kStorageOrigin)},
      {"older form", "https://api.fenlameet.com/", std::string(kStorageOrigin)},
      {"former name", "https://larkmoot.com", std::string(kStorageOrigin)},
      {"case differs", "https://FenlaMeet.com", "https://FenlaMeet.com"},
      {"self-hosted keeps its slash", "https://fenla.example.org/", "https://fenla.example.org/"},
      {"a path is another address", "https://fenlameet.com/x", "https://fenlameet.com/x"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(storage_origin(row.address), row.want);
  }
}

}  // namespace
}  // namespace fenla_core::http
