// The product server's rules, apart from its transport: one request in, one answer out, state in
// SQLite. Every public method may be called from any thread; one lock serialises them.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "sim_product/db.h"
#include "sim_product/media.h"
#include "sim_product/server.h"

namespace sim::product {

struct ApiRequest {
  std::string method;
  std::string path;  // after "/api", without the query
  std::string body;
  std::string authorization;
  bool x_fenla = false;
};

struct ApiReply {
  int status = 200;
  std::string body;
  std::string content_type = "application/json";
  std::string allow;  // for 405
};

struct ServiceConfig {
  std::string data_dir;
  std::string media_url;
  std::string media_secret;
  std::string web_url;
  bool lobby = false;
  bool invite_only = false;
};

class Service {
 public:
  static base::Result<std::unique_ptr<Service>> open(ServiceConfig config,
                                                     std::unique_ptr<MediaAdmin> media);
  ~Service();

  ApiReply handle(const ApiRequest& request);

  void set_old_server(bool old) { old_server_ = old; }
  void set_mail_failing(bool failing) { mail_failing_ = failing; }
  std::optional<std::string> last_code(std::string_view email) const;
  std::vector<Mail> outbox() const;
  void expire_session(std::string_view token);
  void expire_code(std::string_view email);
  base::Result<TestAccount> add_account(const std::string& email, const std::string& name,
                                        const std::string& kind);
  base::Result<void> accept_invitation(std::string_view url, std::string_view account);
  // The web page an invitation link opens: the room's name and an "Open in Fenla" link; 404
  // with a short page for a link that is unknown, used, expired or of a closed room.
  ApiReply invitation_page(std::string_view secret);
  // The web page of a room's address ("/?room={id}"): its name and an "Open in Fenla" link; 404
  // with a short page for a room that is unknown, closed or expired.
  ApiReply room_page(std::string_view room_id);
  void advance_clock(std::chrono::milliseconds by) { offset_ms_ += by.count(); }
  int64_t now_ms() const;
  void sweep();
  base::Result<std::string> integrity_check();
  base::Result<std::map<std::string, int64_t>> row_counts();

  struct Pending;  // a poke that is not over yet
  struct Room;
  struct Account;

 private:
  Service(ServiceConfig config, std::unique_ptr<db::Connection> db,
          std::unique_ptr<MediaAdmin> media);

  ServiceConfig config_;
  mutable std::mutex mu_;
  std::unique_ptr<db::Connection> db_;    // guarded by mu_
  std::unique_ptr<MediaAdmin> media_;
  std::atomic<int64_t> offset_ms_{0};
  std::atomic<bool> old_server_{false};
  std::atomic<bool> mail_failing_{false};

  // Guarded by mu_.
  std::map<std::string, std::string> last_codes_;  // by address key
  std::vector<Mail> outbox_;
  std::vector<Pending> pending_;
  std::map<std::pair<std::string, std::string>, int64_t> last_poke_;  // (from, to) -> ms
  int64_t last_at_ = 0;
  struct LiveCache {
    int64_t at = 0;  // ms on the service's clock
    std::vector<LiveRoom> rooms;
  };
  std::optional<LiveCache> live_cache_;

  friend struct Handler;
};

}  // namespace sim::product
