// Requests to the product's own server: "{origin}/api{path}" with the session token and the
// "X-Fenla" header, answers read as JSON, retries, the join request, and the engine's own HTTP
// runtime ("fenla-http") and clients. Requests to the product's main origin fail over to the
// reserve origin (failover.h).
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "base/async.h"
#include "base/error.h"
#include "base/http.h"
#include "base/json_fwd.h"
#include "fenla_core/failover.h"

namespace fenla_core::http {

namespace async = base::async;
namespace json = base::json;

// The server answered with a status other than 2xx. Its text is the server's "error" text when
// it sent one, else "Request failed (404 Not Found)".
class RequestError {
 public:
  RequestError(std::uint16_t status, std::string message)
      : status_(status), message_(std::move(message)) {}
  std::uint16_t status() const { return status_; }
  const std::string& message() const { return message_; }

 private:
  std::uint16_t status_;
  std::string message_;
};

// Neither of the product's origins can be used.
struct Unreachable {
  std::string message() const { return "Can't reach Fenla"; }
};

// A 2xx answer whose body is not JSON (an empty one included).
struct BodyDecodeError {
  std::string detail;
  std::string message() const { return "error decoding response body: " + detail; }
};

// An explicit base address, used as it is, without failover.
struct Address {
  std::string origin;
};
// Where a request goes: an explicit address, or the product's origins through the shared record.
using Server = std::variant<Address, std::shared_ptr<Failover>>;

struct Switches {
  // Try harder: three attempts with waits, and the failover driver's retries (joining does).
  bool persist = false;
  // Dropping the awaiting side before the answer aborts the request; otherwise it runs to its
  // end in the background and its result is dropped.
  bool cancel_on_drop = false;
};

// Sends `method` to "{origin}/api{path}" with "Authorization: Bearer {token}" when a token is
// given, "X-Fenla: 1", and `body` as JSON when given. Yields the JSON of a 2xx answer; else a
// RequestError, Unreachable, an error of the HTTP client, or a text error (runtime or client
// could not be built). GET, POST, PUT, PATCH, DELETE and HEAD only; another method, or a token
// with control characters, fails before anything is sent. Lazy: nothing happens until first
// polled; the work runs on the "fenla-http" runtime, so any executor may await it.
async::Task<base::Result<json::Value>> request(Server server, std::optional<std::string> token,
                                               std::string path, std::optional<json::Value> body,
                                               std::string method, Switches switches = {});

// Whether a failed request is worth trying again: Unreachable; 408, 429 and 5xx answers;
// failures to connect, time-outs, and broken sends or bodies.
bool transient(const base::Error& error);

// The product's own origins, and the one under which their stored data is filed.
inline constexpr std::array<std::string_view, 4> kProductOrigins = {
    "https://fenlameet.com", "https://fenlameet.app", "https://api.fenlameet.com",
    "https://larkmoot.com"};
inline constexpr std::string_view kStorageOrigin = "https://fenlameet.com";

// The address under which stored data for this server is filed: kStorageOrigin for any product
// origin (trailing "/" ignored, exact case), else `address` unchanged.
std::string storage_origin(std::string_view address);

// `origin` without any trailing "/".
std::string trim_trailing_slashes(std::string_view origin);

// The engine's HTTP runtime, "fenla-http" with 2 workers, built at first use. A failed build is
// kept and reported to every later caller.
base::Result<async::Handle> runtime();

// One of the engine's shared clients: its time limits and redirect rule over one connection
// pool. Thread-safe; its tasks may be awaited on any runtime.
class Client {
 public:
  enum class Redirects {
    none,         // a 3xx comes back as the answer
    follow,       // up to 10; a hop to another origin drops Authorization and other secrets
    same_origin,  // up to 5, and only to the origin of the last address; else the 3xx comes back
  };
  struct Settings {
    async::Duration timeout;                         // the whole request, redirects included
    std::optional<async::Duration> connect_timeout;  // the pool's default when unset
    Redirects redirects = Redirects::none;
  };

  Client(std::shared_ptr<const base::http::Client> pool, Settings settings)
      : pool_(std::move(pool)), settings_(settings) {}
  const Settings& settings() const { return settings_; }

  // Sends `request` under this client's limits (a time limit set on the request wins) and
  // redirect rule; the request's own redirect setting is ignored.
  async::Task<base::Result<base::http::Response>> send(base::http::Request request) const;
  // The same, yielding the head first and the body as it arrives.
  async::Task<base::Result<base::http::StreamResponse>> stream(base::http::Request request) const;

 private:
  std::shared_ptr<const base::http::Client> pool_;
  Settings settings_;
};

// The shared client of the product's servers: with failover (15 s, connect 3 s, no redirect
// followed) or for explicit addresses (15 s, redirects followed without carrying the token to
// another origin). Built at first use; a failed build is kept and reported.
base::Result<std::shared_ptr<const Client>> client(bool failover);
// The shared client for long requests (summaries): 600 s, connect 10 s, same-origin redirects.
base::Result<std::shared_ptr<const Client>> long_client();
// Trusts the CA certificates of a PEM file in the shared clients besides the system's (a
// self-hosted server, or a test's loopback CA). Only before the clients are first built; after
// that it fails unless the same file was given.
base::Result<void> trust_ca_file(std::string pem_file);

// The product server's answer to joining a room.
struct JoinInfo {
  std::string url;                       // the media server
  std::string token;                     // access token for the media server
  std::optional<std::string> room_name;  // display name of the room
  std::string identity;                  // the user's participant identity
  std::optional<std::string> poke_key;   // this call's poke key
};
// Reads the answer of join_at: required "url", "token", "identity"; optional "room_name" and
// "poke_key" (null or absent); other members are ignored.
base::Result<JoinInfo> read_join_info(const json::Value& value);

// POSTs {"room": room} to "/join", persisting and cancelled on drop; yields the server's answer
// (read it with read_join_info). The engine's join_at asks for the microphone first.
async::Task<base::Result<json::Value>> join_at(Server server, std::string room,
                                               std::optional<std::string> token);

}  // namespace fenla_core::http
