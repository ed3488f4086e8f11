// fenla-sim-media-server --port N --secret-file F [--late-room-sid]
// Runs the stand-in media server on 127.0.0.1 until SIGINT or SIGTERM. With port 0 it picks an
// ephemeral port; either way it prints "listening on 127.0.0.1:PORT" once it accepts connections.
#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <string>

#include "base/log.h"
#include "base/serve.h"
#include "sim_livekit/server.h"

namespace {

int usage() {
  std::cerr << "usage: fenla-sim-media-server --port N --secret-file F [--late-room-sid]\n";
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  sim::livekit::MediaServer::Options options;
  std::string secret_file;
  bool have_port = false;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--port" && i + 1 < argc) {
      char* end = nullptr;
      long port = std::strtol(argv[++i], &end, 10);
      if (*end != '\0' || port < 0 || port > 65535) return usage();
      options.port = static_cast<uint16_t>(port);
      have_port = true;
    } else if (a == "--secret-file" && i + 1 < argc) {
      secret_file = argv[++i];
    } else if (a == "--late-room-sid") {
      options.late_room_sid = true;
    } else {
      return usage();
    }
  }
  if (!have_port || secret_file.empty()) return usage();
  std::ifstream in(secret_file);
  if (!in) {
    std::cerr << "fenla-sim-media-server: cannot read " << secret_file << "\n";
    return 1;
  }
  std::getline(in, options.secret);
  while (!options.secret.empty() && std::isspace(static_cast<unsigned char>(options.secret.back()))) {
    options.secret.pop_back();
  }
  if (options.secret.empty()) {
    std::cerr << "fenla-sim-media-server: the secret file is empty\n";
    return 1;
  }
  (void)base::log::init(base::log::Options{.default_filter = "info"});

  return base::serve_until_stopped("fenla-sim-media-server", [&] { return sim::livekit::MediaServer::start(options); });
}
