// The main loop of a small server program: stop signals are blocked before the server's threads
// start (they inherit the mask) and taken by sigwait, so a stop always ends in a clean teardown.
#pragma once

#include <pthread.h>
#include <signal.h>

#include <exception>
#include <iostream>
#include <string_view>

#include "base/log.h"

namespace base {

// Runs an I/O context on this thread until it has no work left; a handler that throws is reported
// to `on_error` and the loop goes on, so one bad request never ends a server's thread.
template <class Io, class OnError>
void run_io_until_done(Io& io, OnError&& on_error) {
  for (;;) {
    try {
      io.run();
      return;
    } catch (const std::exception& e) {
      on_error(e);
    }
  }
}

// Starts the server with `start` (a Result of a pointer to something with `port()`), prints
// "listening on 127.0.0.1:PORT", waits for SIGINT or SIGTERM and tears the server down.
// Returns the program's exit status: 0 after a stop, 1 when the server did not start.
template <class Start>
int serve_until_stopped(std::string_view program, Start&& start) {
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGINT);
  sigaddset(&stop, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);

  auto server = start();
  if (!server.ok()) {
    std::cerr << program << ": " << server.error().to_string() << "\n";
    return 1;
  }
  std::cout << "listening on 127.0.0.1:" << (*server)->port() << std::endl;
  int sig = 0;
  sigwait(&stop, &sig);
  server->reset();
  base::log::shutdown();
  return 0;
}

}  // namespace base
