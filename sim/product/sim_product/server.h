// A stand-in for the product's own server: sign-in by e-mailed code, accounts, rooms with their
// people and invitations, joining a room's call on the media server, and pokes, over a JSON
// interface under "/api" on loopback, kept in SQLite under a data folder. Tests start it
// in-process on an ephemeral port and script it through the control API below; the program
// fenla-sim-product-server runs it on its own.
//
// Requests are served on a few I/O threads of its own; every control call may come from any
// thread and returns once it took effect.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/channel.h"
#include "base/error.h"

namespace sim::product {

// A message the server "sent": it goes to the log and stays here.
struct Mail {
  std::string to;
  std::string text;  // "sign-in code for {}: {}" or "invitation for {}: {}"
};

// A scripted answer to one method and path ("/api/rooms"; "*" as the method matches any).
struct Scripted {
  enum class Kind {
    Answer,  // `status`, `headers` and `body` as given, whatever they are
    Close,   // close the connection without a word
    Hang,    // read the request and never answer
    Delay,   // wait `delay`, then answer as usual
  };
  Kind kind = Kind::Answer;
  int status = 200;
  std::string body;
  std::string content_type = "application/json";
  std::vector<std::pair<std::string, std::string>> headers;
  std::chrono::milliseconds delay{0};
  int times = -1;  // how many requests it applies to; -1 for all
};

// One request the server answered (or closed, or left hanging: status 0).
struct Handled {
  std::string method;
  std::string target;
  int status = 0;
};

// How "/api/health" answers.
enum class Health { Ok, Down, OkNewline, Hang };

// An account made through the control API, with a session token for it.
struct TestAccount {
  std::string id;
  std::string token;
};

class ProductServer {
 public:
  struct Options {
    uint16_t port = 0;  // 0 picks an ephemeral port
    std::string data_dir;  // holds "product.sqlite3"; made (0700) when missing
    std::string media_url;     // "ws://127.0.0.1:M"
    std::string media_secret;  // the media server's token secret
    std::string web_url;       // base of invitation links; empty: this server's origin
    bool lobby = false;        // a public room "lobby" that every account lists
    bool invite_only = false;  // codes only for known accounts and invited addresses
    std::string control_token;  // when set, the control API is also served under "/control"
    int threads = 4;
  };

  // Listens on 127.0.0.1.
  static base::Result<std::unique_ptr<ProductServer>> start(Options options);
  ~ProductServer();
  ProductServer(const ProductServer&) = delete;
  ProductServer& operator=(const ProductServer&) = delete;

  uint16_t port() const;
  // "http://127.0.0.1:PORT"
  std::string origin() const;

  // ---- Control

  void script(std::string method, std::string path, Scripted answer);
  void clear_scripts();
  void set_health(Health health);
  // Answers PATCH "/rooms/{id}" with {"ok":true} and leaves "icon" out of rooms, as an older
  // server did.
  void set_old_server(bool old);
  // Invitation mail fails ("emailed": false).
  void set_mail_failing(bool failing);

  // The last sign-in code sent to `email` (any letter case).
  std::optional<std::string> last_code(std::string_view email) const;
  std::vector<Mail> outbox() const;
  // Ends a session token or every code of an address now, as if their time had run out.
  void expire_session(std::string_view token);
  void expire_code(std::string_view email);
  // An account ("user" or "guest") and a session for it.
  base::Result<TestAccount> add_account(std::string email, std::string name,
                                        std::string kind = "user");
  // Accepts the invitation behind `url` (e-mailed or a one-time link) for `account`.
  base::Result<void> accept_invitation(std::string_view url, std::string_view account);

  // The clock every expiry is measured on: the system's plus what advance_clock() added.
  void advance_clock(std::chrono::milliseconds by);
  int64_t now_ms() const;
  // Ends pokes that are over now (the server also does it every 5 s).
  void sweep();

  // Every request handled from now on (each call makes a new, independent stream).
  base::async::mpsc::Receiver<Handled> watch();

  // For checks after hostile input: SQLite's integrity check and the row count of each table.
  base::Result<std::string> integrity_check();
  base::Result<std::map<std::string, int64_t>> row_counts();

  struct Impl;

 private:
  explicit ProductServer(std::shared_ptr<Impl> impl);
  std::shared_ptr<Impl> impl_;
};

}  // namespace sim::product
