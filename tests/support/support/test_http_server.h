// A loopback HTTP/1.1 server for tests (Boost.Beast, on a thread of its own): it records every
// request and plays scripted answers per path. Answers can wait for the test to release them,
// hang, close the connection, or send their body bit by bit; nothing waits on a timer.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace support {

struct ReceivedRequest {
  std::string method;
  // As sent: path and query.
  std::string target;
  // The target without the query.
  std::string path;
  // As sent, in order.
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  // Which connection carried it, numbered from 1 per server.
  int connection = 0;

  // The first value of `name`, compared case-insensitively.
  std::optional<std::string> header(std::string_view name) const;
};

// One segment of a body sent bit by bit: the server waits for release(gate), if any, then sends
// `data`. While it waits it watches the connection, so a client that gives up is seen at once.
struct BodySegment {
  std::string gate;
  std::string data;
};

struct Reply {
  enum class Kind {
    kAnswer,  // status, headers, body
    kClose,   // reads the request, then closes the connection without a word
    kHang,    // reads the request and never answers
  };
  Kind kind = Kind::kAnswer;
  int status = 200;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  // When not empty, sent in order after the head instead of `body`.
  std::vector<BodySegment> parts;
  // Without Content-Length, in chunked transfer encoding.
  bool chunked = false;
  // The whole answer waits for release(hold).
  std::string hold;
  // Announced as Content-Length instead of the body's own length; when the body is shorter, the
  // connection closes after it, as a dropped download does.
  std::optional<uint64_t> declared_length;

  static Reply text(int status, std::string body, std::string content_type = "text/plain");
  static Reply redirect(int status, std::string location);
  static Reply close();
  static Reply hang();

  Reply& header(std::string name, std::string value) &;
  Reply&& header(std::string name, std::string value) &&;
  Reply& held_until(std::string gate) &;
  Reply&& held_until(std::string gate) &&;
};

class TestHttpServer {
 public:
  enum class Scheme { kHttp, kHttps };

  // Listens on 127.0.0.1 at an ephemeral port before it returns. HTTPS uses the process's test
  // certificates (support/test_certificates.h).
  explicit TestHttpServer(Scheme scheme = Scheme::kHttp);
  ~TestHttpServer();
  TestHttpServer(const TestHttpServer&) = delete;
  TestHttpServer& operator=(const TestHttpServer&) = delete;

  uint16_t port() const;
  // "http(s)://127.0.0.1:PORT"
  std::string origin() const;
  // "http(s)://127.0.0.1:PORT/path"; `path` should start with '/'.
  std::string url(std::string_view path = "/") const;
  // The PEM file of the CA that signed the HTTPS certificate (the same for every server).
  const std::string& ca_file() const;

  // Answers requests for `path` (any method; the query is ignored). The handler runs on the
  // server's thread. Paths without a route get 404.
  using Handler = std::function<Reply(const ReceivedRequest&)>;
  void route(std::string path, Handler handler);
  void route(std::string path, Reply reply);

  // Opens `gate` for good: held answers and body parts waiting for it go on.
  void release(const std::string& gate);
  // While on, every new connection is accepted and closed at once, before any answer.
  void refuse_connections(bool on);

  std::vector<ReceivedRequest> requests() const;
  // The waits below block on events, with a real-time cap of 10 s only so that a broken test
  // fails instead of hanging; they return false when the cap is reached.
  bool wait_for_requests(size_t count) const;
  // True once the client closed (or reset) connection number `connection`.
  bool wait_for_client_close(int connection) const;
  bool client_closed(int connection) const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace support
