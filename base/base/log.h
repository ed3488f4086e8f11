// Structured logging on spdlog: one logger per module path ("fenla_core::http"), a filter in the
// "target=level,...,level" syntax read from SPDLOG_LEVEL, and a capture for tests.
#pragma once

#include <fmt/format.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <iosfwd>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"

namespace base::log {

// Ordered by severity; `off` is only a filter setting, never the level of a line.
enum class Level : std::uint8_t { trace, debug, info, warn, error, off };

// "trace", "debug", "info", "warn", "error", "off".
std::string_view to_string(Level level);
// Case-insensitive inverse of to_string().
Result<Level> parse_level(std::string_view text);

// Which level each target logs at. A directive for "a::b" applies to "a::b" and to "a::b::c", never
// to "a::bc"; the longest matching directive wins, and a bare level covers every other target.
// Without a bare level, other targets log errors only.
class Filter {
 public:
  // Everything at `error`.
  Filter() = default;

  // "fenla_desktop=debug,fenla_core=debug,livekit=info,warn". White space around directives and
  // empty directives are ignored; a later directive for the same target replaces an earlier one.
  static Result<Filter> parse(std::string_view text);

  Level level_for(std::string_view target) const;

 private:
  struct Directive {
    std::string target;
    Level level;
  };
  std::vector<Directive> directives_;
  Level default_ = Level::error;
};

namespace detail {
struct Slot;
class Dispatch;
}  // namespace detail

// A cheap handle on the logger of one target; copy it freely, it stays valid for the whole run.
// A call below the target's level returns before formatting anything.
class Logger {
 public:
  std::string_view target() const;

  bool enabled(Level level) const {
    return level != Level::off && level >= level_->load(std::memory_order_relaxed);
  }

  template <class... Args>
  void log(Level level, fmt::format_string<Args...> format, Args&&... args) const {
    if (!enabled(level)) return;
    write(level, fmt::format(format, std::forward<Args>(args)...));
  }
  template <class... Args>
  void trace(fmt::format_string<Args...> format, Args&&... args) const {
    log(Level::trace, format, std::forward<Args>(args)...);
  }
  template <class... Args>
  void debug(fmt::format_string<Args...> format, Args&&... args) const {
    log(Level::debug, format, std::forward<Args>(args)...);
  }
  template <class... Args>
  void info(fmt::format_string<Args...> format, Args&&... args) const {
    log(Level::info, format, std::forward<Args>(args)...);
  }
  template <class... Args>
  void warn(fmt::format_string<Args...> format, Args&&... args) const {
    log(Level::warn, format, std::forward<Args>(args)...);
  }
  template <class... Args>
  void error(fmt::format_string<Args...> format, Args&&... args) const {
    log(Level::error, format, std::forward<Args>(args)...);
  }

 private:
  friend Logger get(std::string_view target);
  explicit Logger(const detail::Slot* slot);
  void write(Level level, std::string_view message) const;

  const detail::Slot* slot_;
  const std::atomic<Level>* level_;
};

// The logger of `target`, created on first use. Thread-safe.
Logger get(std::string_view target);

// Replaces the filter; loggers already handed out follow it at once.
void set_filter(Filter filter);
Filter filter();

enum class Terminal { none, standard_error, standard_output };

struct Options {
  // Used when SPDLOG_LEVEL is unset, blank or malformed.
  std::string default_filter = "warn";
  Terminal terminal = Terminal::standard_error;
  // Appended to when not empty; parent directories are created.
  std::string file;
};

// Installs the filter and the sinks, replacing those of an earlier call; until the first call,
// lines reach captures only. Fails when the default filter is malformed or the file cannot be
// opened. A malformed SPDLOG_LEVEL is reported as a warning under the target "base::log" and the
// default is used.
Result<void> init(const Options& options);

// Flushes and closes the terminal and file sinks (captures stay). Lines after this go to captures
// only, as before init().
void shutdown();

// Renames the log file `path`, if there is one, to `previous`, replacing an older `previous`.
Result<void> rotate(const std::string& path, const std::string& previous);

// The line written to the terminal and the file, without the newline:
// "2026-12-14T05:00:00.123Z INFO  fenla_core::http: message" (UTC, milliseconds).
std::string format_line(std::chrono::system_clock::time_point time, Level level,
                        std::string_view target, std::string_view message);

struct Entry {
  Level level;
  std::string target;
  std::string message;
  friend bool operator==(const Entry&, const Entry&) = default;
};
void PrintTo(const Entry& entry, std::ostream* out);

// Records every line emitted while it is alive (after the filter), for tests to assert on.
// Given a filter, it installs it for its lifetime and then restores the filter it replaced.
// Thread-safe.
class Capture {
 public:
  Capture();
  explicit Capture(Filter filter);
  // A malformed filter here is a bug in the test: it aborts with the parse error.
  explicit Capture(const char* filter);
  ~Capture();
  Capture(const Capture&) = delete;
  Capture& operator=(const Capture&) = delete;

  std::vector<Entry> lines() const;
  bool contains(Level level, std::string_view target, std::string_view message) const;
  void clear();

 private:
  friend class detail::Dispatch;
  void record(Entry entry);

  mutable std::mutex mutex_;
  std::vector<Entry> lines_;
  std::unique_ptr<Filter> restore_;
};

}  // namespace base::log
