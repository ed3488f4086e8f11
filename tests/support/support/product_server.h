// A loopback stand-in for the product's own server, on TestHttpServer (HTTP or HTTPS with the
// test CA): it answers "/api/health" and "/api/join" and records every request it routes with
// the instant of base::async's clock at which it arrived (virtual while a test pauses the
// clock). Tests script other paths with route(); the rest of the REST interface joins it here.
#pragma once

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/async.h"
#include "support/test_http_server.h"

namespace support {

class ProductServer {
 public:
  // The media server's access token for (room, identity, display name); the media-server
  // stand-in's sim::livekit::mint_token with a secret and a lifetime bound in fits here.
  using MintToken = std::function<std::string(const std::string& room, const std::string& identity,
                                              const std::string& name)>;

  // A signed-in account: the session token the server accepts for it, and who it is.
  struct Account {
    std::string token;
    std::string identity;
    std::string name;
  };

  struct Options {
    TestHttpServer::Scheme scheme = TestHttpServer::Scheme::kHttp;
    MintToken mint_token;  // without one, every join gets kPlaceholderToken
    std::string media_url = "ws://127.0.0.1:7880";
  };

  // Accepted from the start; add_account() adds more.
  static constexpr std::string_view kSessionToken = "test-session-token";
  static constexpr std::string_view kIdentity = "u-test";
  static constexpr std::string_view kName = "Test User";
  static constexpr std::string_view kPlaceholderToken = "placeholder-media-token";

  struct Seen {
    ReceivedRequest request;
    base::async::Instant at;
  };

  ProductServer();
  explicit ProductServer(Options options);
  ~ProductServer();
  ProductServer(const ProductServer&) = delete;
  ProductServer& operator=(const ProductServer&) = delete;

  // "http(s)://127.0.0.1:PORT", without a trailing "/".
  std::string origin() const { return http_.origin(); }
  const std::string& ca_file() const { return http_.ca_file(); }
  // The server underneath, for gates (release) and connection scripting.
  TestHttpServer& http() { return http_; }

  void add_account(Account account);
  void set_media_url(std::string url);

  // "/api/health" answers 200 "ok" while healthy, 503 "down" otherwise.
  void set_healthy(bool healthy);
  // Any other answer to the health check ("ok\n", a hang, ...); nullopt goes back to healthy.
  void set_health_reply(std::optional<Reply> reply);

  // Answers `path` (such as "/api/rooms") with `handler`, recording each request like the
  // built-in paths; replaces the built-in answer when the path is one of them.
  void route(std::string path, TestHttpServer::Handler handler);
  void route(std::string path, Reply reply);

  // Every routed request in arrival order; or those for one path ("/api/join").
  std::vector<Seen> seen() const;
  std::vector<Seen> seen(std::string_view path) const;
  size_t count(std::string_view path) const { return seen(path).size(); }
  // Blocks until `count` requests for `path` arrived (or a 10 s real-time cap, returning false).
  bool wait_for(std::string_view path, size_t count) const;
  // Called on the server's thread after each routed request is recorded (a test's wait wakes).
  void on_arrival(std::function<void()> hook);

 private:
  Reply health(const ReceivedRequest& request);
  Reply join(const ReceivedRequest& request);
  const Account* account_for(const ReceivedRequest& request) const;  // with mutex_ held
  void record(const ReceivedRequest& request);

  Options options_;
  mutable std::mutex mutex_;
  mutable std::condition_variable arrived_;
  std::vector<Account> accounts_;      // guarded by mutex_
  std::optional<Reply> health_reply_;  // guarded by mutex_
  std::vector<Seen> seen_;             // guarded by mutex_
  std::function<void()> on_arrival_;   // guarded by mutex_
  TestHttpServer http_;                // last: its thread stops before the state above goes
};

}  // namespace support
