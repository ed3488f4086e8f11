/*
 * Drives the HTTP client end to end over loopback and checks both what reaches the server and what
 * comes back. The fixture gives a test a two-worker runtime, two servers that act as separate
 * origins, and one client. Requests either run to completion through send() or are spawned, so
 * that the test can cancel or time them while they are in flight. Replies held behind a named gate
 * stop a transfer at a known point, and a paused clock lets time limits pass without real waiting.
 * Before acting on a transfer in flight, a test first waits for proof that it has started.
 */
#include "base/http.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <functional>

#include "base/channel.h"
#include "base/log.h"
#include "support/test_http_server.h"

namespace base::http {
namespace {

using namespace std::chrono_literals;
using support::BodySegment;
using support::ReceivedRequest;
using support::Reply;
using support::TestHttpServer;

// A task's join result and the request's own result, as one.
template <class T>
Result<T> flat(Result<Result<T>> r) {
  // The outer error means the task itself did not finish, the inner one that the request failed.
  // Once merged, they can be told apart only by the error's type.
  if (!r.ok()) return std::move(r).error();
  return std::move(r).value();
}

// The letters shift by one every 23 bytes and the whole repeats only every 69, so i = 0, 23 and 46
// give a, b and c. A lost or swapped 7000-byte piece shows, as 7000 is no multiple of 69.
std::string pattern(size_t n) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>('a' + i % 23 + (i / 23) % 3);
  return s;
}

// A loopback port that was just given up, so that connecting to it is refused.
std::string url_nobody_listens_at() {
  TestHttpServer gone;
  // The string is built before the server is destroyed on return, so the address outlives its
  // listener.
  return gone.url("/nobody");
}

class HttpTest : public ::testing::Test {
 protected:
  void SetUp() override {
    rt_ = std::move(async::Runtime::build({.name = "http-test", .workers = 2})).value();
    client_.emplace(std::move(Client::create({.name = "http-test-io"})).value());
  }

  // Blocks the test's thread until the request is over; tests that must act in the meantime spawn
  // on rt_ instead.
  Result<Response> send(Request r) { return flat(rt_->block_on(client_->send(std::move(r)))); }

  // Members are destroyed in reverse order: the client goes first and ends its transfers, then the
  // servers, and the runtime that ran the tasks goes last.
  std::unique_ptr<async::Runtime> rt_;
  TestHttpServer server_;
  TestHttpServer other_;  // a second origin
  // Optional so that SetUp can build it from a fallible create(), and so that a test can destroy
  // it while a request is in flight.
  std::optional<Client> client_;
};

// ---------------------------------------------------------------------------------------------
// Requests and answers

TEST_F(HttpTest, RequestsReachTheServerAsShapedAndAnswersComeBackWhole) {
  const std::string big = pattern(3 << 20);  // past curl's threshold for "Expect: 100-continue"
  struct Case {
    const char* name;
    Request request;
    int answer_status;
    const char* method;
    const char* target;
    // Headers that must arrive with exactly this value; those in `absent` must not arrive at all,
    // which catches headers that curl adds by itself.
    std::vector<std::pair<std::string, std::string>> present;
    std::vector<std::string> absent;
    std::string body;
  };
  // Sets the address last, since the server's port is known only at run time; that is why the rows
  // below build their posts with an empty URL.
  auto at = [&](Request r, std::string target) {
    r.url = server_.url(target);
    return r;
  };
  auto with_method = [](Method m, std::string body) {
    Request r;
    r.method = m;
    r.body = std::move(body);
    return r;
  };
  const Case cases[] = {
      {"get without headers",
       at(Request(), "/shape?q=1&r=two"),
       200,
       "GET",
       "/shape?q=1&r=two",
       {},
       {"Content-Type", "Content-Length", "Expect", "Authorization"},
       ""},
      {"get with headers",
       at(Request().header("X-Trace", "abc").header("Accept", "application/json"), "/shape"),
       200,
       "GET",
       "/shape",
       {{"X-Trace", "abc"}, {"Accept", "application/json"}},
       {"Content-Type"},
       ""},
      {"post with a content type",
       at(Request::post("", R"({"a":1})", "application/json"), "/shape"),
       201,
       "POST",
       "/shape",
       {{"Content-Type", "application/json"}, {"Content-Length", "7"}},
       {"Expect"},
       R"({"a":1})"},
      {"post without headers gets no form content type",
       at(Request::post("", "raw"), "/shape"),
       200,
       "POST",
       "/shape",
       {{"Content-Length", "3"}},
       {"Content-Type"},
       "raw"},
      {"post of an empty body",
       at(Request::post("", ""), "/shape"),
       200,
       "POST",
       "/shape",
       {{"Content-Length", "0"}},
       {"Content-Type"},
       ""},
      {"big post is sent at once",
       at(Request::post("", big, "application/octet-stream"), "/shape"),
       200,
       "POST",
       "/shape",
       {{"Content-Length", std::to_string(big.size())}},
       {"Expect"},
       big},
      {"put", at(with_method(Method::kPut, "v=1"), "/shape"), 200, "PUT", "/shape", {}, {}, "v=1"},
      {"patch",
       at(with_method(Method::kPatch, "p"), "/shape"),
       200,
       "PATCH",
       "/shape",
       {},
       {},
       "p"},
      {"delete answered 404",
       at(with_method(Method::kDelete, ""), "/shape/7"),
       404,
       "DELETE",
       "/shape/7",
       {},
       {"Content-Length"},
       ""},
      {"head answered 500",
       at(with_method(Method::kHead, ""), "/shape"),
       500,
       "HEAD",
       "/shape",
       {},
       {},
       ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The server's list of requests grows over all rows, so each row counts from where the last
    // one stopped.
    const size_t before = server_.requests().size();
    // Both paths get this row's status and body. The query of the first row plays no part in
    // finding the route, though it must show up in the target.
    for (const char* path : {"/shape", "/shape/7"}) {
      server_.route(path, Reply::text(c.answer_status, "answer to " + std::string(c.method))
                              .header("X-Answer-Id", "id-42"));
    }
    auto r = send(c.request);
    ASSERT_TRUE(r.ok()) << r.error().to_string();
    auto seen = server_.requests();
    ASSERT_EQ(seen.size(), before + 1);
    const ReceivedRequest& got = seen.back();
    EXPECT_EQ(got.method, c.method);
    EXPECT_EQ(got.target, c.target);
    for (const auto& [name, value] : c.present) {
      EXPECT_EQ(got.header(name), value) << name;
    }
    for (const auto& name : c.absent) EXPECT_FALSE(got.header(name)) << name << " was sent";
    // Compared inside EXPECT_TRUE so that a mismatch prints a size and not three megabytes of
    // text.
    EXPECT_TRUE(got.body == c.body) << "the body arrived with " << got.body.size() << " bytes";

    // A non-2xx status is an answer, not an error.
    EXPECT_EQ(r->status, c.answer_status);
    EXPECT_EQ(r->headers.get("x-answer-ID"), "id-42") << "header lookup is not case-insensitive";
    // The route has a body for HEAD too, but the answer to a HEAD request must come back with
    // none.
    EXPECT_EQ(r->body, c.method == std::string("HEAD") ? "" : "answer to " + std::string(c.method));
    // Without a redirect the answer's address is the one that was asked for.
    EXPECT_EQ(r->url, c.request.url);
  }
}

// ---------------------------------------------------------------------------------------------
// Logging

TEST_F(HttpTest, SensitiveValuesNeverReachTheLogEvenAtTrace) {
  // Has to be in place before the first request, or the lines under test would not be captured.
  log::Capture cap{"trace"};
  server_.route("/start", Reply::redirect(302, "/final"));
  server_.route("/final", Reply::text(200, "ok").header("Set-Cookie", "session=cookie-789"));
  // Authorization and X-Api-Key are marked sensitive by the caller. Cookie is set as an ordinary
  // header and must still be hidden, while X-Request-Id must stay readable.
  auto secret_request = [](std::string url) {
    return Request::get(std::move(url))
        .sensitive_header("Authorization", "Bearer secret-token")
        .sensitive_header("X-Api-Key", "key-456")
        .header("Cookie", "jar=cookie-000")
        .header("X-Request-Id", "visible-123");
  };
  auto r = send(secret_request(server_.url("/start")));
  ASSERT_TRUE(r.ok()) << r.error().to_string();
  // The failure path logs too.
  EXPECT_FALSE(send(secret_request(url_nobody_listens_at())).ok());

  const auto lines = cap.lines();
  ASSERT_FALSE(lines.empty());
  for (const auto& line : lines) {
    for (const char* secret : {"secret-token", "key-456", "cookie-000", "cookie-789"}) {
      EXPECT_EQ(line.message.find(secret), std::string::npos)
          << "a secret is in the log: " << line.message;
    }
  }
  using log::Level;
  // The checks from here on keep the search for secrets from passing merely because little was
  // logged: each hop has its own line with status and size, and hidden headers still appear by
  // name.
  EXPECT_TRUE(cap.contains(Level::debug, "base::http", "GET " + server_.url("/start")));
  EXPECT_TRUE(
      cap.contains(Level::debug, "base::http", "302 GET " + server_.url("/start") + " (0 bytes)"));
  EXPECT_TRUE(
      cap.contains(Level::debug, "base::http", "200 GET " + server_.url("/final") + " (2 bytes)"));
  EXPECT_TRUE(cap.contains(Level::trace, "base::http", "> X-Request-Id: visible-123"));
  EXPECT_TRUE(cap.contains(Level::trace, "base::http", "> Authorization: <redacted>"));
  EXPECT_TRUE(cap.contains(Level::trace, "base::http", "< Set-Cookie: <redacted>"));
}

// ---------------------------------------------------------------------------------------------
// Redirects

TEST_F(HttpTest, RedirectsCarryCredentialsOnlyWithinTheOrigin) {
  struct Case {
    const char* name;
    bool cross_origin;
    int status;
    Method method;
    const char* final_method;
    // Whether the final request still carries the payload; true only for the 307 and 308 rows.
    bool body_kept;
  };
  const Case cases[] = {
      {"same origin 302", false, 302, Method::kGet, "GET", false},
      {"other origin 302", true, 302, Method::kGet, "GET", false},
      {"other origin 301", true, 301, Method::kGet, "GET", false},
      {"post 303 becomes get", false, 303, Method::kPost, "GET", false},
      {"post 302 becomes get", true, 302, Method::kPost, "GET", false},
      {"post 307 stays post across origins", true, 307, Method::kPost, "POST", true},
      {"put 308 stays put", false, 308, Method::kPut, "PUT", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TestHttpServer& target = c.cross_origin ? other_ : server_;
    // The row's index goes into the query, so each row has a final address of its own and the
    // check of r->url cannot be met by an earlier row's route.
    const std::string final_url = target.url("/final?case=" + std::to_string(&c - cases));
    server_.route(
        "/start",
        Reply::redirect(c.status,
                        c.cross_origin ? final_url : final_url.substr(server_.origin().size())));
    target.route("/final", Reply::text(200, "landed"));
    const size_t before = target.requests().size();

    Request req;
    req.method = c.method;
    req.url = server_.url("/start");
    req.body = c.method == Method::kGet ? "" : "payload";
    req.sensitive_header("Authorization", "Bearer secret-token")
        .sensitive_header("X-Api-Key", "key-456")
        .header("Cookie", "jar=1")
        .header("X-Trace", "t-1")
        .header("Content-Type", "text/plain");
    auto r = send(req);
    ASSERT_TRUE(r.ok()) << r.error().to_string();
    EXPECT_EQ(r->status, 200);
    EXPECT_EQ(r->body, "landed");
    EXPECT_EQ(r->url, final_url);

    auto seen = target.requests();
    // Within one origin the server sees both /start and /final; across origins the target sees
    // /final alone.
    ASSERT_EQ(seen.size(), before + (c.cross_origin ? 1 : 2));
    const ReceivedRequest& got = seen.back();
    EXPECT_EQ(got.path, "/final");
    EXPECT_EQ(got.method, c.final_method);
    EXPECT_EQ(got.body, c.body_kept ? "payload" : "");
    // True only where a POST was changed by a 302 or 303. A request that was a GET from the start
    // keeps its Content-Type, and so do the 307 and 308 rows.
    const bool turned_into_get = c.method != Method::kGet && c.final_method == std::string("GET");
    EXPECT_EQ(got.header("Content-Type").has_value(), !turned_into_get)
        << "the body's headers go with the body, and only then";
    // An ordinary header goes along even to another origin; only the credentials checked next are
    // held back.
    EXPECT_EQ(got.header("X-Trace"), "t-1");
    for (const char* secret : {"Authorization", "X-Api-Key", "Cookie"}) {
      EXPECT_EQ(got.header(secret).has_value(), !c.cross_origin)
          << secret << (c.cross_origin ? " reached another origin" : " was lost on the way");
    }
  }
}

TEST_F(HttpTest, RedirectPolicyDecidesHowFarToFollow) {
  // /hop3 -> /hop2 -> /hop1 -> /done: three redirects.
  server_.route("/hop3", Reply::redirect(302, "/hop2"));
  server_.route("/hop2", Reply::redirect(302, server_.url("/hop1")));
  server_.route("/hop1", Reply::redirect(307, "/done"));
  server_.route("/done", Reply::text(200, "done"));
  struct Case {
    const char* name;
    RedirectPolicy policy;
    int status;  // 0: TooManyRedirects
    const char* final_path;
    // A limit of n allows the first request and n more. With limited(2) the server sees /hop3,
    // /hop2 and /hop1, and the redirect from /hop1 is the one refused, so /done is not requested.
    size_t requests;
  };
  const Case cases[] = {
      {"none returns the 3xx as it is", RedirectPolicy::none(), 302, "/hop3", 1},
      {"a limit equal to the chain reaches the end", RedirectPolicy::limited(3), 200, "/done", 4},
      {"one redirect too many", RedirectPolicy::limited(2), 0, nullptr, 3},
      {"a limit of zero", RedirectPolicy::limited(0), 0, nullptr, 1},
      {"same origin: an absolute address to the origin is followed", RedirectPolicy::same_origin(3),
       200, "/done", 4},
      {"same origin: one redirect too many", RedirectPolicy::same_origin(2), 0, nullptr, 3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const size_t before = server_.requests().size();
    Request req = Request::get(server_.url("/hop3"));
    req.redirects = c.policy;
    auto r = send(req);
    // Checked before the outcome, because the failing rows must also stop at the right hop.
    EXPECT_EQ(server_.requests().size() - before, c.requests);
    if (c.status == 0) {
      ASSERT_FALSE(r.ok());
      EXPECT_TRUE(r.error().is<TooManyRedirects>()) << r.error().to_string();
      EXPECT_EQ(r.error().to_string(), "too many redirects");
      continue;
    }
    ASSERT_TRUE(r.ok()) << r.error().to_string();
    EXPECT_EQ(r->status, c.status);
    EXPECT_EQ(r->url, server_.url(c.final_path));
    // With redirects off, the caller gets the Location header untouched and can follow it by
    // itself.
    if (c.status == 302) {
      EXPECT_EQ(r->headers.get("Location"), "/hop2");
    }
  }
}

// Only hops within the origin of the address just requested are followed; the first hop away
// comes back as the answer, and the limit is checked before the origin.
TEST_F(HttpTest, SameOriginRedirectsStopAtTheFirstHopAway) {
  server_.route("/a", Reply::redirect(302, "/b"));
  server_.route("/b", Reply::redirect(307, other_.url("/c")));
  other_.route("/c", Reply::text(200, "elsewhere"));
  Request req = Request::get(server_.url("/a"));
  req.redirects = RedirectPolicy::same_origin(5);
  auto r = send(req);
  // The hop from /a to /b is followed; the 307 from /b leads to the other server and is handed
  // back as the answer.
  ASSERT_TRUE(r.ok()) << r.error().to_string();
  EXPECT_EQ(r->status, 307);
  EXPECT_EQ(r->url, server_.url("/b"));
  EXPECT_TRUE(other_.requests().empty());

  // The one allowed redirect is spent on /a to /b. The next one leads away, but the limit is
  // looked at first, so this is an error and not the 307 of the run above.
  req.redirects = RedirectPolicy::same_origin(1);
  r = send(req);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().to_string(), "too many redirects");
}

// A body past the request's limit ends the transfer with TooLarge; it is not read to its end.
TEST_F(HttpTest, AnswersLargerThanTheBodyLimitAreCutShort) {
  // Chunks of 1000 bytes and then a body that never ends: the last part waits for a gate that
  // is never opened.
  Reply endless = Reply::text(200, "");
  // Chunked, so no length is announced and the client has to count what arrives: five chunks make
  // 5000 bytes, already past the limit of 4000.
  endless.chunked = true;
  for (int i = 0; i < 8; ++i) endless.parts.push_back(BodySegment{"", std::string(1000, 'x')});
  endless.parts.push_back(BodySegment{"never", "y"});
  server_.route("/endless", endless);
  Reply exact = Reply::text(200, std::string(4000, 'z'));
  server_.route("/exact", exact);

  struct Row {
    const char* name;
    const char* path;
    size_t limit;
    const char* error;  // nullptr: the whole body comes back
  };
  const Row rows[] = {
      {"an endless body", "/endless", 4000, "the answer is larger than 4000 bytes"},
      {"one byte past the limit", "/exact", 3999, "the answer is larger than 3999 bytes"},
      {"a body of exactly the limit", "/exact", 4000, nullptr},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    Request req = Request::get(server_.url(row.path));
    req.body_limit = row.limit;
    req.timeout = 10s;  // a bound for a broken build: it would otherwise read for ever
    auto r = send(req);
    if (!row.error) {
      ASSERT_TRUE(r.ok()) << r.error().to_string();
      // The limit is inclusive: 4000 bytes pass under a limit of 4000, and 3999 refuses them.
      EXPECT_EQ(r->body.size(), row.limit);
      continue;
    }
    ASSERT_FALSE(r.ok());
    EXPECT_TRUE(r.error().is<TooLarge>()) << r.error().to_string();
    EXPECT_EQ(r.error().to_string(), row.error);
  }
  // A request that sets nothing is limited too.
  EXPECT_EQ(Request{}.body_limit, kDefaultBodyLimit);
}

// ---------------------------------------------------------------------------------------------
// TLS

TEST_F(HttpTest, HttpsTrustsTheExtraCaAndOnlyThen) {
  TestHttpServer tls(TestHttpServer::Scheme::kHttps);
  tls.route("/secure", Reply::text(200, "over tls"));
  struct Case {
    const char* name;
    std::string extra_ca;
    bool trusted;
  };
  const Case cases[] = {
      {"with the test CA", tls.ca_file(), true},
      {"with the system CAs only", "", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The extra CA belongs to the client and not to the request, so each row needs a client of its
    // own.
    auto client = Client::create({.name = "http-tls", .extra_ca_file = c.extra_ca});
    ASSERT_TRUE(client.ok()) << client.error().to_string();
    // The second request needs a new connection, which meets curl's cached CA store.
    auto closing = Request::get(tls.url("/secure")).header("Connection", "close");
    auto r = flat(rt_->block_on(client->send(closing)));
    if (c.trusted) {
      ASSERT_TRUE(r.ok()) << r.error().to_string();
      EXPECT_EQ(r->body, "over tls");
      auto again = flat(rt_->block_on(client->send(closing)));
      ASSERT_TRUE(again.ok()) << "a later connection: " << again.error().to_string();
    } else {
      ASSERT_FALSE(r.ok());
      // A certificate that is not trusted counts as a failure to connect, and curl's own reason
      // has to survive in the text so that it can be told from a refused connection.
      ASSERT_TRUE(r.error().is<ConnectError>()) << r.error().to_string();
      EXPECT_NE(r.error().to_string().find("certificate"), std::string::npos)
          << "curl's reason is lost: " << r.error().to_string();
    }
  }
  auto missing = Client::create({.extra_ca_file = "/nonexistent/fenla-ca.pem"});
  EXPECT_FALSE(missing.ok()) << "a CA file that cannot be read must fail at creation";
}

// ---------------------------------------------------------------------------------------------
// Failures

TEST_F(HttpTest, FailuresAreNamedErrors) {
  const std::string dead = url_nobody_listens_at();
  // Its connections are closed by the server rather than turned away by the kernel, so the row
  // below expects a TransferError and not a ConnectError.
  TestHttpServer refusing;
  refusing.refuse_connections(true);
  server_.route("/hangup", Reply::close());
  struct Case {
    const char* name;
    std::string url;
    // A predicate, because the type given to is<T>() cannot be stored in a table.
    std::function<bool(const Error&)> is;
  };
  // ConnectError means that no connection came about, TransferError that one was lost before the
  // answer, and InvalidRequest that the address itself could not be used.
  const Case cases[] = {
      {"nothing listens", dead, [](const Error& e) { return e.is<ConnectError>(); }},
      {"the server hangs up before answering", server_.url("/hangup"),
       [](const Error& e) { return e.is<TransferError>(); }},
      {"the server closes every connection", refusing.url("/"),
       [](const Error& e) { return e.is<TransferError>(); }},
      {"malformed URL", "http://[::1", [](const Error& e) { return e.is<InvalidRequest>(); }},
      {"unsupported scheme", "ftp://127.0.0.1/file",
       [](const Error& e) { return e.is<InvalidRequest>(); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = send(Request::get(c.url));
    ASSERT_FALSE(r.ok());
    EXPECT_TRUE(c.is(r.error())) << r.error().to_string();
  }
}

// A loopback listener whose accept queue is full: the kernel drops further connection attempts,
// so a client's connect waits until its own time-out.
class FullListener {
 public:
  FullListener() {
    listener_ = ::socket(AF_INET, SOCK_STREAM, 0);
    // The port stays zero, so the kernel picks a free one; getsockname then writes it back into
    // `a`, which the connect below uses as well.
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    // The calls depend on one another in this order, and the first failure skips the rest. The
    // constructor then returns with port_ still 0 and the test marked as failed.
    if (::bind(listener_, reinterpret_cast<sockaddr*>(&a), len) != 0 ||
        ::listen(listener_, 0) != 0 ||
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
      ADD_FAILURE() << "cannot set up the loopback listener";
      return;
    }
    port_ = ntohs(a.sin_port);
    filler_ = ::socket(AF_INET, SOCK_STREAM, 0);
    // Succeeds although nobody calls accept(), since the kernel completes the handshake by itself.
    // With a backlog of 0 this one connection takes the only place in the queue, and it stays
    // there until the destructor.
    if (::connect(filler_, reinterpret_cast<sockaddr*>(&a), len) != 0) {
      ADD_FAILURE() << "cannot fill the listener's accept queue";
    }
  }
  ~FullListener() {
    ::close(filler_);
    ::close(listener_);
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/"; }

 private:
  // The descriptors start at -1, so closing one that was never opened just fails with EBADF.
  int listener_ = -1;
  int filler_ = -1;
  int port_ = 0;
};

TEST_F(HttpTest, AConnectTimeOutIsAConnectErrorThatSaysItTimedOut) {
  FullListener full;
  struct Case {
    const char* name;
    std::string url;
    // Both rows end in the same error type; this field is what tells a refusal from a silent peer.
    bool timed_out;
  } cases[] = {
      {"refused", url_nobody_listens_at(), false},
      // curl's connect limit runs on the real clock; a short one keeps the wait small.
      {"no answer to the connect", full.url(), true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Request req = Request::get(c.url);
    req.connect_timeout = 100ms;
    req.timeout = 10s;  // bounds the test should the kernel let the connect through after all
    auto r = send(req);
    ASSERT_FALSE(r.ok());
    // as<> gives access to the error's own fields and yields null if the error is of another type,
    // hence the check before it is used.
    auto* e = r.error().as<ConnectError>();
    ASSERT_NE(e, nullptr) << r.error().to_string();
    EXPECT_EQ(e->timed_out, c.timed_out) << r.error().to_string();
  }
}

// ---------------------------------------------------------------------------------------------
// Time limits, cancellation, concurrency

TEST_F(HttpTest, TotalTimeoutRunsOnTheVirtualClock) {
  // Paused before the request is made, so its five seconds pass only when the test advances the
  // clock.
  async::clock::PauseGuard paused;
  server_.route("/slow", Reply::text(200, "late").held_until("never"));
  Request req = Request::get(server_.url("/slow"));
  req.timeout = 5s;
  auto jh = rt_->spawn(client_->send(req));
  // The clock must not move until the request is under way; otherwise the limit would not be
  // measured against a waiting transfer.
  ASSERT_TRUE(server_.wait_for_requests(1));

  // Stops at 4.999 s, where the request must still be waiting; the next millisecond reaches
  // exactly 5 s and must end it.
  async::clock::advance(5s - 1ms);
  EXPECT_FALSE(jh.is_finished()) << "the request gave up before its limit";
  async::clock::advance(1ms);
  ASSERT_TRUE(jh.is_finished()) << "the limit passed and the request is still waiting";
  auto r = flat(async::block_on(std::move(jh)));
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(r.error().is<TimedOut>()) << r.error().to_string();
  // Reporting the time-out is not enough: the transfer underneath has to be torn down too, which
  // the server sees as a closed connection.
  EXPECT_TRUE(server_.wait_for_client_close(server_.requests()[0].connection))
      << "the timed-out transfer still holds its connection";
}

TEST_F(HttpTest, DroppingARequestInFlightFreesItAndTheClientGoesOn) {
  server_.route("/hang", Reply::hang());
  server_.route("/ok", Reply::text(200, "fine"));
  struct Case {
    const char* name;
    // Returns void because ASSERT_ macros need it. A failed ASSERT leaves only this function, and
    // the loop below goes on.
    std::function<void()> start_and_drop;
  };
  const Case cases[] = {
      {"abort the task awaiting it",
       [this] {
         const size_t before = server_.requests().size();
         auto jh = rt_->spawn(client_->send(Request::get(server_.url("/hang"))));
         ASSERT_TRUE(server_.wait_for_requests(before + 1));
         jh.abort();
         auto r = async::block_on(std::move(jh));
         // The join result is looked at directly here: an aborted task reports async::Cancelled
         // from the runtime, a different type from the client's own Cancelled.
         EXPECT_TRUE(!r.ok() && r.error().is<async::Cancelled>());
       }},
      {"drop the pending task",
       [this] {
         auto task = client_->send(Request::get(server_.url("/hang")));
         async::Waker none;
         async::Context cx{none};
         const size_t before = server_.requests().size();
         // Polled once by hand, the task gets as far as waiting for its answer and reports that it
         // is pending. A default waker will do, as nothing here waits to be woken.
         EXPECT_FALSE(task.poll(cx).has_value());
         ASSERT_TRUE(server_.wait_for_requests(before + 1));
         // Assigning an empty task destroys the pending one, which is the drop under test.
         task = {};
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.start_and_drop();
    EXPECT_TRUE(server_.wait_for_client_close(server_.requests().back().connection))
        << "the dropped request's connection stays open";
    // The same client must still serve a new request after the drop.
    auto r = send(Request::get(server_.url("/ok")));
    ASSERT_TRUE(r.ok()) << r.error().to_string();
    EXPECT_EQ(r->body, "fine");
  }
}

TEST_F(HttpTest, ManyRequestsRunAtOnceWithoutHoldingRuntimeWorkers) {
  constexpr int kRequests = 12;  // six times the runtime's workers
  server_.route("/gate", Reply::text(200, "through").held_until("open"));
  std::vector<async::JoinHandle<Result<Response>>> pending;
  for (int i = 0; i < kRequests; ++i) {
    pending.push_back(
        rt_->spawn(client_->send(Request::get(server_.url("/gate?i=" + std::to_string(i))))));
  }
  // The gate is still closed, so none of the twelve can have been answered: all of them must be
  // open at once, on a runtime with two workers.
  ASSERT_TRUE(server_.wait_for_requests(kRequests)) << "requests waited for one another";
  // A trivial task must get through while all twelve requests are still waiting.
  auto quick = rt_->block_on([]() -> async::Task<int> { co_return 7; }());
  EXPECT_EQ(std::move(quick).value_or(0), 7) << "runtime workers are blocked by requests in flight";
  // Has to come before the joins below, which would otherwise wait for answers that are still held
  // back.
  server_.release("open");
  for (auto& h : pending) {
    auto r = flat(async::block_on(std::move(h)));
    ASSERT_TRUE(r.ok()) << r.error().to_string();
    EXPECT_EQ(r->body, "through");
  }
}

TEST_F(HttpTest, DestroyingTheClientEndsRequestsInFlight) {
  server_.route("/hang", Reply::hang());
  auto jh = rt_->spawn(client_->send(Request::get(server_.url("/hang"))));
  ASSERT_TRUE(server_.wait_for_requests(1));
  client_.reset();
  // Gives the task time to take in the cancellation before it is asked whether it has finished.
  async::clock::wait_idle();
  ASSERT_TRUE(jh.is_finished()) << "the request outlived its client";
  auto r = flat(async::block_on(std::move(jh)));
  ASSERT_FALSE(r.ok());
  // This is the client's own error, delivered as the request's result: the task ran to its end and
  // was not aborted.
  EXPECT_TRUE(r.error().is<Cancelled>()) << r.error().to_string();
}

// ---------------------------------------------------------------------------------------------
// Streaming

struct Received {
  int status = 0;
  std::string body;
  // One entry per chunk: the count of body bytes so far, not the size of the chunk.
  std::vector<uint64_t> received;
  // The full length as known at that chunk, or nullopt where the server announced none.
  std::vector<std::optional<uint64_t>> totals;
};

// Holds the client by reference, so the caller must keep it alive until the task is done; the test
// does so by blocking on it.
async::Task<Result<Received>> read_all(const Client& client, Request req) {
  auto head = co_await client.stream(std::move(req));
  if (!head.ok()) co_return std::move(head).error();
  Received out;
  out.status = head->status;
  for (;;) {
    auto chunk = co_await head->body.next();
    if (!chunk.ok()) co_return std::move(chunk).error();
    // next() has three outcomes: an error, a chunk, or an empty value at the regular end of the
    // body.
    if (!*chunk) break;
    out.body += (*chunk)->data;
    out.received.push_back((*chunk)->received);
    out.totals.push_back((*chunk)->total);
    co_await async::yield_now();  // a reader slower than the wire
  }
  co_return out;
}

TEST_F(HttpTest, StreamedBodyArrivesInOrderWithProgress) {
  // A buffer far smaller than the body makes the transfer pause and resume many times.
  auto small = Client::create({.name = "http-stream", .stream_buffer = 4096});
  ASSERT_TRUE(small.ok());
  const std::string body = pattern(600 * 1024);
  struct Case {
    const char* name;
    bool chunked;
  };
  for (const Case& c : {Case{"with Content-Length", false}, Case{"chunked", true}}) {
    SCOPED_TRACE(c.name);
    Reply reply;
    reply.chunked = c.chunked;
    // 614400 bytes make 87 parts of 7000 and a last one of 5400; substr stops at the end of the
    // body by itself.
    for (size_t at = 0; at < body.size(); at += 7000)
      reply.parts.push_back({"", body.substr(at, 7000)});
    server_.route("/download", reply);

    Request req = Request::get(server_.url("/download"));
    req.body_limit = 1024;  // for whole answers only: a stream's reader does its own counting
    auto r = flat(rt_->block_on(read_all(*small, std::move(req))));
    ASSERT_TRUE(r.ok()) << r.error().to_string();
    EXPECT_EQ(r->status, 200);
    ASSERT_EQ(r->body.size(), body.size());
    EXPECT_TRUE(r->body == body) << "bytes were lost, repeated or reordered";
    // More than one chunk must have come, or the checks of the progress below would say little.
    ASSERT_GT(r->received.size(), 1u);
    uint64_t sum = 0;
    // The count must rise strictly, so an empty chunk would fail here as well as a repeated one.
    for (size_t i = 0; i < r->received.size(); ++i) {
      EXPECT_GT(r->received[i], sum) << "progress did not advance at chunk " << i;
      sum = r->received[i];
      EXPECT_EQ(r->totals[i], c.chunked ? std::nullopt : std::optional<uint64_t>(body.size()));
    }
    EXPECT_EQ(sum, body.size());
  }
}

TEST_F(HttpTest, StreamCanBeCancelledMidway) {
  Reply reply;
  // Ten bytes are sent at once and eight wait behind a gate that is not opened, so the stream
  // stops midway with an announced total of 18.
  reply.parts = {BodySegment{"", "first-half"}, BodySegment{"never", "the rest"}};
  server_.route("/download", reply);
  server_.route("/ok", Reply::text(200, "fine"));
  using HandleSender = async::oneshot::Sender<CancelHandle>;
  // Reads the first segment; then drops the stream, or hands out its cancel handle and waits.
  auto run = [](const Client& client, std::string url,
                std::optional<HandleSender> handle) -> async::Task<Result<std::string>> {
    auto head = co_await client.stream(Request::get(std::move(url)));
    if (!head.ok()) co_return std::move(head).error();
    std::string got;
    // The ten bytes may come in more than one chunk, so read until all are there.
    while (got.size() < 10) {
      auto chunk = co_await head->body.next();
      if (!chunk.ok()) co_return std::move(chunk).error();
      if (!*chunk) co_return Error("the body ended early");
      got += (*chunk)->data;
      if ((*chunk)->total != std::optional<uint64_t>(18)) co_return Error("wrong total");
    }
    if (!handle) co_return got;  // the stream is dropped here
    // Sent only after the first segment has been read; receiving the handle thus tells the test
    // that the stream is running.
    handle->send(head->body.cancel_handle());
    auto after = co_await head->body.next();
    // Both a further chunk and a regular end would be wrong after a cancel; only the client's
    // Cancelled leads to the success below.
    if (after.ok()) co_return Error("the stream went on after cancel");
    if (!after.error().is<Cancelled>()) co_return after.error();
    co_return got;
  };
  struct Case {
    const char* name;
    bool cancel_from_outside;  // else the stream is dropped
  };
  for (const Case& c :
       {Case{"cancel handle, from another thread", true}, Case{"drop the stream", false}}) {
    SCOPED_TRACE(c.name);
    auto [handle_tx, handle_rx] = async::oneshot::channel<CancelHandle>();
    // Left empty in the drop case, which is how run() knows that it should return and let the
    // stream go.
    std::optional<HandleSender> give;
    if (c.cancel_from_outside) give.emplace(std::move(handle_tx));
    // run() captures nothing: what it needs is passed as parameters, which live in the coroutine's
    // own frame. The client goes by reference and, as a member of the fixture, outlives the task.
    auto jh = rt_->spawn(run(*client_, server_.url("/download"), std::move(give)));
    if (c.cancel_from_outside) {
      auto handle = handle_rx.blocking_recv();
      ASSERT_TRUE(handle.has_value());
      async::clock::wait_idle();  // the reader is parked in next()
      handle->cancel();
      // cancel() comes from the test's thread while the reader runs on a worker, so let the
      // runtime settle before asking for the result.
      async::clock::wait_idle();
      ASSERT_TRUE(jh.is_finished()) << "the waiting reader was not woken by cancel";
    }
    auto r = flat(async::block_on(std::move(jh)));
    ASSERT_TRUE(r.ok()) << r.error().to_string();
    EXPECT_EQ(*r, "first-half");
    EXPECT_TRUE(server_.wait_for_client_close(server_.requests().back().connection))
        << "the cancelled stream's connection stays open";
    auto ok = send(Request::get(server_.url("/ok")));
    ASSERT_TRUE(ok.ok()) << ok.error().to_string();
  }
}

TEST_F(HttpTest, StreamTimeLimitCoversTheBody) {
  // As with whole answers, the clock is paused first so that the limit runs on virtual time.
  async::clock::PauseGuard paused;
  Reply reply;
  reply.parts = {BodySegment{"", "some"}, BodySegment{"never", "more"}};
  server_.route("/download", reply);
  auto [got_tx, got_rx] = async::oneshot::channel<std::string>();
  auto run = [](const Client& client, std::string url,
                async::oneshot::Sender<std::string> got) -> async::Task<Result<void>> {
    Request req = Request::get(std::move(url));
    req.timeout = 30s;
    auto head = co_await client.stream(std::move(req));
    if (!head.ok()) co_return std::move(head).error();
    auto first = co_await head->body.next();
    if (!first.ok() || !*first) co_return Error("no first chunk");
    // Tells the test that the head and the first piece are in, so the clock is moved only while
    // the body is being awaited.
    got.send((*first)->data);
    // Waits for the gated piece; only the time limit can end this wait.
    auto second = co_await head->body.next();
    if (second.ok()) co_return Error("the body went on");
    co_return std::move(second).error();
  };
  auto jh = rt_->spawn(run(*client_, server_.url("/download"), std::move(got_tx)));
  EXPECT_EQ(got_rx.blocking_recv(), "some");
  // The 30 s count from the start of the request, and the piece already received does not extend
  // them: at 29.999 s the stream still waits, at 30 s it ends.
  async::clock::advance(30s - 1ms);
  EXPECT_FALSE(jh.is_finished()) << "the stream gave up before its limit";
  async::clock::advance(1ms);
  ASSERT_TRUE(jh.is_finished()) << "the limit passed and the stream is still waiting";
  auto r = flat(async::block_on(std::move(jh)));
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(r.error().is<TimedOut>()) << r.error().to_string();
}

TEST_F(HttpTest, AReadLimitGivesEachPieceOfTheBodyItsOwnWait) {
  async::clock::PauseGuard paused;
  Reply reply;
  // The first piece comes at once, the second when the test opens its gate, and the third not at
  // all.
  reply.parts = {BodySegment{"", "one"}, BodySegment{"second", "two"}, BodySegment{"never", "x"}};
  server_.route("/download", reply);
  auto [got_tx, got_rx] = async::mpsc::unbounded<std::string>();
  auto run = [](const Client& client, std::string url,
                async::mpsc::Sender<std::string> got) -> async::Task<Result<void>> {
    Request req = Request::get(std::move(url));
    req.read_timeout = 30s;
    auto head = co_await client.stream(std::move(req));
    if (!head.ok()) co_return std::move(head).error();
    for (;;) {
      auto piece = co_await head->body.next();
      if (!piece.ok()) co_return std::move(piece).error();
      // The last piece is held back for good, so a regular end would mean that the body was cut
      // off without an error.
      if (!*piece) co_return Error("the body ended");
      got.send((*piece)->data);
    }
  };
  auto jh = rt_->spawn(run(*client_, server_.url("/download"), std::move(got_tx)));
  EXPECT_EQ(got_rx.blocking_recv(), "one");
  // Uses up 20 of the 30 s allowed for the second piece, which is then released in time.
  async::clock::advance(20s);
  server_.release("second");
  // The second piece must have been read before the clock moves again, as it is its arrival that
  // starts a new wait.
  EXPECT_EQ(got_rx.blocking_recv(), "two");
  async::clock::wait_idle();  // the wait for the third piece has begun
  // Now 49.999 s after the start and 29.999 s into the third wait. A limit on the whole request
  // would have ended it at 30 s, and one not renewed by the second piece would have too.
  async::clock::advance(30s - 1ms);
  EXPECT_FALSE(jh.is_finished()) << "the wait for the third piece did not start afresh";
  async::clock::advance(1ms);
  ASSERT_TRUE(jh.is_finished()) << "the read limit passed and the stream is still waiting";
  auto r = flat(async::block_on(std::move(jh)));
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(r.error().is<TimedOut>()) << r.error().to_string();
}

}  // namespace
}  // namespace base::http
