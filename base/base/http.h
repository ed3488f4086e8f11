// The HTTP client: libcurl's multi interface on a thread of its own, awaited from tasks.
//
// A request is a value (Request); Client::send() gives a task yielding Result<Response>, and
// Client::stream() one yielding the head of a response whose body then arrives in chunks.
// Dropping either before it completes cancels the transfer. Non-2xx statuses are answers, not
// errors; errors are the named types below.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/async.h"
#include "base/error.h"

namespace base::http {

using async::Duration;

// ---------------------------------------------------------------------------------------------
// Errors

// No connection: DNS, TCP connect, connect timeout or TLS handshake (certificate) failure.
struct ConnectError {
  std::string detail;  // curl's own text
  // The connect time-out passed: no refusal, just no answer in time.
  bool timed_out = false;
  std::string message() const { return "could not connect: " + detail; }
};
// The request's total time limit passed (measured on base::async's clock).
struct TimedOut {
  Duration limit;
  std::string message() const;
};
struct TooManyRedirects {
  int limit;
  std::string message() const { return "too many redirects"; }
};
// The answer's body passed the request's body limit; the transfer was ended there.
struct TooLarge {
  size_t limit;
  std::string message() const;
};
// The transfer was cancelled, or the client was shut down before it completed.
struct Cancelled {
  std::string message() const { return "request cancelled"; }
};
// The connection broke after it was made (reset, truncated answer, protocol error).
struct TransferError {
  std::string detail;
  std::string message() const { return "transfer failed: " + detail; }
};
// The request cannot be sent as given (malformed URL, unsupported scheme).
struct InvalidRequest {
  std::string detail;
  std::string message() const { return "invalid request: " + detail; }
};

// ---------------------------------------------------------------------------------------------
// Messages

enum class Method { kGet, kPost, kPut, kPatch, kDelete, kHead };
std::string_view to_string(Method method);

struct Header {
  std::string name;
  std::string value;
  // Never logged, and never carried to another origin by a redirect.
  bool sensitive = false;
};

// An ordered list of headers; names compare case-insensitively.
class Headers {
 public:
  void add(std::string name, std::string value, bool sensitive = false);
  // Replaces every header of that name.
  void set(std::string name, std::string value, bool sensitive = false);
  void remove(std::string_view name);
  // The first value of `name`.
  std::optional<std::string_view> get(std::string_view name) const;
  std::vector<std::string_view> get_all(std::string_view name) const;
  bool contains(std::string_view name) const { return get(name).has_value(); }

  auto begin() const { return list_.begin(); }
  auto end() const { return list_.end(); }
  size_t size() const { return list_.size(); }
  bool empty() const { return list_.empty(); }

 private:
  std::vector<Header> list_;
};

class RedirectPolicy {
 public:
  // 3xx answers are returned as they are.
  static RedirectPolicy none() { return RedirectPolicy(false, 0, false); }
  // Follows at most `max` redirects; one more is TooManyRedirects.
  static RedirectPolicy limited(int max) { return RedirectPolicy(true, max, false); }
  // The same, but only to the origin of the address just requested; a redirect elsewhere comes
  // back as the answer.
  static RedirectPolicy same_origin(int max) { return RedirectPolicy(true, max, true); }

  bool follows() const { return follow_; }
  int max() const { return max_; }
  bool same_origin_only() const { return same_origin_; }

 private:
  RedirectPolicy(bool follow, int max, bool same_origin)
      : follow_(follow), max_(max), same_origin_(same_origin) {}
  bool follow_;
  int max_;
  bool same_origin_ = false;
};

// What send() keeps of an answer's body unless the request says otherwise. The answers read
// whole are small JSON (the product's server, providers: kilobytes, a long summary some hundred
// kilobytes); 16 MiB leaves ample room while a hostile or broken server cannot fill the memory.
inline constexpr size_t kDefaultBodyLimit = size_t{16} << 20;

// A redirect to another origin (scheme, host, port) drops the sensitive headers and every
// Authorization, Proxy-Authorization, Cookie and Host header. A 303, and a 301/302 after a POST,
// turn the request into a GET without body.
struct Request {
  Method method = Method::kGet;
  std::string url;
  Headers headers;
  std::string body;  // bytes
  // Real time, enforced by curl; the client's default when unset.
  std::optional<Duration> connect_timeout;
  // The whole exchange, redirects and (for streams) the body included, on base::async's clock.
  std::optional<Duration> timeout;
  // The longest wait for the answer's head and then for each next piece of a streamed body, on
  // base::async's clock; TimedOut when it passes. No limit when unset.
  std::optional<Duration> read_timeout;
  RedirectPolicy redirects = RedirectPolicy::limited(10);
  // Bytes of body send() takes at most (TooLarge past it); streams count their own.
  size_t body_limit = kDefaultBodyLimit;

  static Request get(std::string url);
  static Request post(std::string url, std::string body, std::string content_type = {});

  Request& header(std::string name, std::string value) &;
  Request&& header(std::string name, std::string value) &&;
  // A header whose value is a secret (tokens, keys).
  Request& sensitive_header(std::string name, std::string value) &;
  Request&& sensitive_header(std::string name, std::string value) &&;
};

struct Response {
  int status = 0;
  Headers headers;
  std::string body;
  std::string url;  // after redirects

  bool success() const { return status >= 200 && status < 300; }
};

// ---------------------------------------------------------------------------------------------
// Streaming

struct Chunk {
  std::string data;
  uint64_t received = 0;          // bytes of the body so far, this chunk included
  std::optional<uint64_t> total;  // from Content-Length, when the answer gave one
};

namespace detail {
class Engine;
struct Transfer;
}  // namespace detail

// Cancels a stream from anywhere; copyable, harmless once the stream has ended.
class CancelHandle {
 public:
  CancelHandle() = default;
  void cancel() const;

 private:
  friend class BodyStream;
  CancelHandle(std::shared_ptr<detail::Engine> engine, std::weak_ptr<detail::Transfer> t)
      : engine_(std::move(engine)), t_(std::move(t)) {}
  std::shared_ptr<detail::Engine> engine_;
  std::weak_ptr<detail::Transfer> t_;
};

// The body of a streamed answer, in order. Dropping it before the end cancels the transfer.
// While the reader lags, the transfer pauses instead of buffering without bound.
class BodyStream {
 public:
  BodyStream(BodyStream&& o) noexcept;
  BodyStream& operator=(BodyStream&& o) noexcept;
  ~BodyStream();

  class Next {
   public:
    explicit Next(BodyStream* s) : s_(s) {}
    // The next chunk; std::nullopt once the body is complete; an error ends the stream
    // (Cancelled after cancel(), TimedOut past the request's time limit).
    std::optional<Result<std::optional<Chunk>>> poll(async::Context& cx);

   private:
    BodyStream* s_;
    std::optional<async::Sleep> limit_;
    std::optional<async::Sleep> idle_;
  };
  // The stream must outlive the returned pollable.
  Next next() { return Next(this); }

  void cancel();
  CancelHandle cancel_handle() const;

 private:
  friend class Client;
  BodyStream(std::shared_ptr<detail::Engine> engine, std::shared_ptr<detail::Transfer> t,
             std::optional<async::Instant> deadline, std::optional<Duration> limit,
             std::optional<Duration> read_limit = std::nullopt);
  void finish(Error e);

  std::shared_ptr<detail::Engine> engine_;
  std::shared_ptr<detail::Transfer> t_;
  std::optional<async::Instant> deadline_;
  std::optional<Duration> limit_;
  std::optional<Duration> read_limit_;
  uint64_t delivered_ = 0;
};

struct StreamResponse {
  int status = 0;
  Headers headers;
  std::string url;  // after redirects
  BodyStream body;
};

// ---------------------------------------------------------------------------------------------
// The client

struct ClientOptions {
  std::string name = "fenla-http";  // thread name; at most 15 bytes are kept
  // PEM certificates trusted in addition to the system's CAs.
  std::string extra_ca_file;
  std::string user_agent;  // none when empty
  Duration connect_timeout = std::chrono::seconds(30);
  // Bytes a stream buffers for a slow reader before its transfer pauses.
  size_t stream_buffer = size_t{1} << 20;
};

// Owns the "name" thread, on which every transfer runs; send() and stream() may be called from
// any thread, and their tasks awaited on any runtime. Destroying the client ends its thread;
// transfers still running then end with Cancelled. A moved-from client must not be used.
class Client {
 public:
  static Result<Client> create(ClientOptions options = {});
  Client(Client&&) noexcept;
  Client& operator=(Client&&) noexcept;
  ~Client();

  // The answer with its whole body. Nothing is sent before the task is first polled.
  async::Task<Result<Response>> send(Request request) const;
  // The head of the answer once it arrives; the body follows through StreamResponse::body.
  async::Task<Result<StreamResponse>> stream(Request request) const;

 private:
  explicit Client(std::shared_ptr<detail::Engine> engine);
  static async::Task<Result<StreamResponse>> run_stream(std::shared_ptr<detail::Engine> engine,
                                                        Request request);
  std::shared_ptr<detail::Engine> engine_;
};

}  // namespace base::http
