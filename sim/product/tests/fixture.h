// What the product-server tests share: a media server and a product server of the test's own on
// loopback, a data folder that goes with the test, and requests through base::http.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>

#include "base/async.h"
#include "base/http.h"
#include "base/json.h"
#include "sim_livekit/server.h"
#include "sim_product/server.h"

namespace sim::product::testing_support {

using Json = base::json::Value;

// A fresh folder under the test's temporary directory; removed with everything in it.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

struct Answer {
  int status = 0;
  std::string body;
  Json json;  // null when the body is not JSON
  base::http::Headers headers;
  // The "error" text of a refusal.
  std::string error() const;
};

class ProductTest : public ::testing::Test {
 protected:
  static constexpr const char* kSecret = "product-test-secret";

  void SetUp() override;
  void TearDown() override;

  // Options of the product server; tests may change them before start_product().
  ProductServer::Options options();
  void start_product(ProductServer::Options options);

  Answer call(std::string method, std::string path, std::optional<Json> body = std::nullopt,
              std::optional<std::string> token = std::nullopt, bool x_fenla = true);
  // A web page by its full address (GET, no headers of the API's).
  Answer page(const std::string& url);
  // The body's bytes as given.
  Answer exchange(std::string method, std::string path, std::optional<std::string> body,
                  std::optional<std::string> token, bool x_fenla = true);

  struct Signed {
    std::string id;
    std::string token;
  };
  // Signs in through "/auth/request" and "/auth/verify"; sets the name when given.
  Signed sign_in(const std::string& email, const std::string& name = "");
  // The last code mailed to `email`.
  virtual std::optional<std::string> code_for(const std::string& email) {
    return server_->last_code(email);
  }
  // POST /rooms; the new room's id.
  std::string create_room(const Signed& who, const std::string& name, const std::string& kind);

  TempDir dir_;
  std::string origin_;  // where requests go: the in-process server's, or a child process's
  std::unique_ptr<sim::livekit::MediaServer> media_;
  std::unique_ptr<ProductServer> server_;
  std::unique_ptr<base::async::Runtime> rt_;
  std::optional<base::http::Client> client_;
};

}  // namespace sim::product::testing_support

namespace sim::product::testing_support {

// "data:image/png;base64,..." of a w × h RGBA picture.
std::string png_data_url(int width, int height);

}  // namespace sim::product::testing_support
