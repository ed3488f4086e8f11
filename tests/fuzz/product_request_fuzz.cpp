// The product server takes requests from any client: every method, path and body gets an answer
// with a status and, for JSON, a body that is JSON; nothing a client sends takes it down.
//
// An input: a byte choosing the method, a byte choosing the caller (none, a signed-in account,
// a made-up token), then the path up to the first newline and the body after it.
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "base/json.h"
#include "sim_product/service.h"

namespace {

struct Server {
  std::unique_ptr<sim::product::Service> service;
  std::string token;
};

[[noreturn]] void fail(const base::Error& e) {
  std::fprintf(stderr, "the product server did not start: %s\n", e.to_string().c_str());
  std::abort();
}

Server& server() {
  static Server* s = [] {
    auto* out = new Server;
    const auto dir = std::filesystem::temp_directory_path() /
                     ("fenla-product-fuzz-" + std::to_string(::getpid()));
    std::filesystem::remove_all(dir);
    // Port 9 answers nothing on loopback: calls that reach the media server fail at once.
    auto media = sim::product::MediaAdmin::create("ws://127.0.0.1:9", "fuzz-secret");
    if (!media.ok()) fail(media.error());
    auto service = sim::product::Service::open(
        {dir.string(), "ws://127.0.0.1:9", "fuzz-secret", "http://127.0.0.1:8", false, false},
        std::move(*media));
    if (!service.ok()) fail(service.error());
    out->service = std::move(*service);
    auto account = out->service->add_account("ada@example.com", "Ada", "user");
    if (!account.ok()) fail(account.error());
    out->token = account->token;
    return out;
  }();
  return *s;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  static const char* const kMethods[] = {"GET", "POST", "PATCH", "DELETE", "PUT"};
  Server& s = server();
  sim::product::ApiRequest request;
  request.method = kMethods[data[0] % 5];
  switch (data[1] % 3) {
    case 0: break;
    case 1: request.authorization = "Bearer " + s.token; break;
    default: request.authorization = "Bearer not-a-session"; break;
  }
  request.x_fenla = (data[1] & 0x80) == 0;
  std::string_view rest(reinterpret_cast<const char*>(data + 2), size - 2);
  const size_t newline = rest.find('\n');
  request.path = std::string(rest.substr(0, newline));
  if (newline != std::string_view::npos) request.body = std::string(rest.substr(newline + 1));
  auto reply = s.service->handle(request);
  if (reply.status < 100 || reply.status > 599) std::abort();
  if (reply.content_type == "application/json" && !reply.body.empty() &&
      !base::json::parse(reply.body).ok()) {
    std::abort();
  }
  return 0;
}
