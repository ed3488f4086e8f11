// fenla-sim-product-server --port N --media-url ws://127.0.0.1:M --media-secret-file F
//   --data-dir D [--web-url U] [--lobby] [--invite-only] [--control-token-file T]
// Runs the stand-in product server on 127.0.0.1 until SIGINT or SIGTERM. With port 0 it picks an
// ephemeral port; either way it prints "listening on 127.0.0.1:PORT" once it accepts connections.
#include <signal.h>

#include <cctype>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <string>

#include "base/log.h"
#include "base/serve.h"
#include "sim_product/server.h"

namespace {

int usage() {
  std::cerr << "usage: fenla-sim-product-server --port N --media-url URL --media-secret-file F "
               "--data-dir D [--web-url U] [--lobby] [--invite-only] [--control-token-file T]\n";
  return 2;
}

// The first line of a file, without trailing white space; empty when unreadable.
std::string first_line(const std::string& path) {
  std::ifstream in(path);
  std::string line;
  std::getline(in, line);
  while (!line.empty() && std::isspace(static_cast<unsigned char>(line.back()))) line.pop_back();
  return line;
}

}  // namespace

int main(int argc, char** argv) {
  sim::product::ProductServer::Options options;
  std::string secret_file;
  std::string control_file;
  bool have_port = false;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    bool has_value = i + 1 < argc;
    if (a == "--port" && has_value) {
      char* end = nullptr;
      long port = std::strtol(argv[++i], &end, 10);
      if (*end != '\0' || port < 0 || port > 65535) return usage();
      options.port = static_cast<uint16_t>(port);
      have_port = true;
    } else if (a == "--media-url" && has_value) {
      options.media_url = argv[++i];
    } else if (a == "--media-secret-file" && has_value) {
      secret_file = argv[++i];
    } else if (a == "--data-dir" && has_value) {
      options.data_dir = argv[++i];
    } else if (a == "--web-url" && has_value) {
      options.web_url = argv[++i];
    } else if (a == "--control-token-file" && has_value) {
      control_file = argv[++i];
    } else if (a == "--lobby") {
      options.lobby = true;
    } else if (a == "--invite-only") {
      options.invite_only = true;
    } else {
      return usage();
    }
  }
  if (!have_port || options.media_url.empty() || secret_file.empty() || options.data_dir.empty()) {
    return usage();
  }
  options.media_secret = first_line(secret_file);
  if (options.media_secret.empty()) {
    std::cerr << "fenla-sim-product-server: cannot read a secret from " << secret_file << "\n";
    return 1;
  }
  if (!control_file.empty()) {
    options.control_token = first_line(control_file);
    if (options.control_token.empty()) {
      std::cerr << "fenla-sim-product-server: cannot read a token from " << control_file << "\n";
      return 1;
    }
  }
  (void)base::log::init(base::log::Options{.default_filter = "info"});

  return base::serve_until_stopped("fenla-sim-product-server", [&] { return sim::product::ProductServer::start(options); });
}
