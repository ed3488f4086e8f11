// fenla-desktop [--server URL] [--reserve URL] [--web URL] [--name NAME] [--room ROOM]
//   [--camera] [--regular]
// Sets up the log, reads the command line (bad usage: status 2), settles failover and restores
// the saved session before the interface starts.
#include "fenla_desktop/main.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <exception>
#include <filesystem>
#include <iostream>
#include <string>
#include <vector>

#include "base/log.h"
#include "fenla_core/failover.h"
#include "fenla_core/http.h"

namespace {

constexpr const char* kDefaultFilter = "fenla_desktop=debug,fenla_core=debug,livekit=info,warn";

// The log file under $HOME when standard error is not a terminal; standard output otherwise and
// whenever the file cannot be had.
void init_log() {
  base::log::Options options;
  options.default_filter = kDefaultFilter;
  options.terminal = base::log::Terminal::standard_output;
  const char* home = std::getenv("HOME");
  if (!isatty(STDERR_FILENO) && home) {
    std::error_code ec;
    const auto dir = std::filesystem::path(home) / "Library/Logs/Fenla";
    std::filesystem::create_directories(dir, ec);
    if (!ec) {
      const auto file = (dir / "fenla.log").string();
      (void)base::log::rotate(file, (dir / "fenla.previous.log").string());
      options.terminal = base::log::Terminal::none;
      options.file = file;
      if (base::log::init(options).ok()) return;
      options.terminal = base::log::Terminal::standard_output;
      options.file.clear();
    }
  }
  (void)base::log::init(options);
}

std::terminate_handler previous_terminate = nullptr;

[[noreturn]] void log_terminate() {
  std::string what = "terminate called";
  if (auto e = std::current_exception()) {
    try {
      std::rethrow_exception(e);
    } catch (const std::exception& ex) {
      what = std::string("uncaught exception: ") + ex.what();
    } catch (...) {
      what = "uncaught exception of unknown type";
    }
  }
  base::log::get("fenla_desktop").error("{}", what);
  if (previous_terminate) previous_terminate();
  std::abort();
}

}  // namespace

int main(int argc, char** argv) {
  init_log();
  previous_terminate = std::set_terminate(log_terminate);

  std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  auto read = fenla_desktop::read_command_line(args, fenla_desktop::default_name());
  if (auto* bad = std::get_if<fenla_desktop::BadUsage>(&read)) {
    std::cerr << bad->message << std::flush;
    return fenla_desktop::BadUsage::kExitStatus;
  }
  auto& start = std::get<fenla_desktop::StartOptions>(read);
  if (start.failover)
    fenla_core::http::set_failover(
        fenla_core::http::Failover::make(start.failover->main, start.failover->reserve));
  start.session.token = fenla_desktop::restore_session_token(start.session.server);
  base::log::get("fenla_desktop").info("{}", fenla_desktop::start_line(start.session.server));
  // The interface starts here once a platform back end exists.
  base::log::shutdown();
  return 0;
}
