/*
 * Sends log lines from named loggers through one shared sink to the terminal, a file and live
 * captures. get() makes one slot per target, holding a level and an spdlog logger, and a Logger
 * only points into its slot, so set_filter() also reaches loggers already handed out. Every slot's
 * logger writes to the same Dispatch, so init() and shutdown() can swap the outputs under existing
 * loggers. The registry's mutex guards the filter and the slots, while Dispatch has its own for
 * outputs and captures. Call rotate() before init() opens the file.
 */
#include "base/log.h"

#include <spdlog/logger.h>
#include <spdlog/sinks/basic_file_sink.h>
#include <spdlog/sinks/sink.h>
#include <spdlog/sinks/stdout_sinks.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <iterator>
#include <map>
#include <optional>
#include <ostream>

namespace base::log {
namespace {

// Indexed by the numeric value of Level, and parse_level() turns an index back into a Level, so
// the order must match the enum. The names stay lower case because parse_level() lowers only its
// input.
constexpr std::array<std::string_view, 6> kNames = {"trace", "debug", "info",
                                                    "warn",  "error", "off"};
// Same order as kNames; write_line() indexes it by Level.
constexpr std::array<std::string_view, 6> kUpperNames = {"TRACE", "DEBUG", "INFO",
                                                         "WARN",  "ERROR", "OFF"};

std::string_view trim(std::string_view s) {
  // std::isspace is undefined for negative values, which a plain char holding a UTF-8 byte can
  // have; hence the cast.
  const auto space = [](char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; };
  while (!s.empty() && space(s.front())) s.remove_prefix(1);
  while (!s.empty() && space(s.back())) s.remove_suffix(1);
  return s;
}

// Module paths: segments joined by "::", none empty, no white space or stray ':' or '='.
bool valid_target(std::string_view target) {
  for (;;) {
    const auto sep = target.find("::");
    // With no separator left, sep is npos and the segment is the whole rest. "a:::b" splits into
    // "a" and ":b", and the second is refused for its ':'.
    const auto segment = target.substr(0, sep);
    // Also catches a trailing separator: "a::" leaves an empty rest for the next round.
    if (segment.empty()) return false;
    for (char c : segment) {
      if (c == ':' || c == '=' || std::isspace(static_cast<unsigned char>(c))) return false;
    }
    if (sep == std::string_view::npos) return true;
    target.remove_prefix(sep + 2);
  }
}

// "fenla_core" covers "fenla_core" and "fenla_core::http", not "fenla_corex".
bool covers(std::string_view directive, std::string_view target) {
  if (!target.starts_with(directive)) return false;
  const auto rest = target.substr(directive.size());
  return rest.empty() || rest.starts_with("::");
}

spdlog::level::level_enum to_spdlog(Level level) {
  switch (level) {
    case Level::trace:
      return spdlog::level::trace;
    case Level::debug:
      return spdlog::level::debug;
    case Level::info:
      return spdlog::level::info;
    case Level::warn:
      return spdlog::level::warn;
    case Level::error:
      return spdlog::level::err;
    case Level::off:
      break;
  }
  return spdlog::level::off;
}

// Level has no counterpart to spdlog's critical, so it is folded into error.
Level from_spdlog(spdlog::level::level_enum level) {
  switch (level) {
    case spdlog::level::trace:
      return Level::trace;
    case spdlog::level::debug:
      return Level::debug;
    case spdlog::level::info:
      return Level::info;
    case spdlog::level::warn:
      return Level::warn;
    case spdlog::level::err:
    case spdlog::level::critical:
      return Level::error;
    default:
      return Level::off;
  }
}

// Writes one line in UTC without a newline. The output iterator is a parameter so that spdlog's
// buffer and a std::string share one layout.
template <class Out>
Out write_line(Out out, std::chrono::system_clock::time_point time, Level level,
               std::string_view target, std::string_view message) {
  using namespace std::chrono;
  // floor, not a truncating cast, keeps the time of day non-negative before 1970: one millisecond
  // before the epoch gives the previous day and 23:59:59.999.
  const auto ms = floor<milliseconds>(time);
  const auto day = floor<days>(ms);
  const year_month_day date{day};
  const hh_mm_ss time_of_day{ms - day};
  return fmt::format_to(
      out, "{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:03}Z {:<5} {}: {}", static_cast<int>(date.year()),
      static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()),
      time_of_day.hours().count(), time_of_day.minutes().count(), time_of_day.seconds().count(),
      time_of_day.subseconds().count(), kUpperNames[static_cast<size_t>(level)], target, message);
}

class LineFormatter final : public spdlog::formatter {
 public:
  void format(const spdlog::details::log_msg& msg, spdlog::memory_buf_t& dest) override {
    write_line(std::back_inserter(dest), msg.time, from_spdlog(msg.level),
               std::string_view(msg.logger_name.data(), msg.logger_name.size()),
               std::string_view(msg.payload.data(), msg.payload.size()));
    dest.push_back('\n');
  }
  // The formatter has no state, so a new one serves as a copy.
  std::unique_ptr<spdlog::formatter> clone() const override {
    return std::make_unique<LineFormatter>();
  }
};

}  // namespace

namespace detail {

// Owned by the registry and never erased, so the pointers that Loggers keep stay valid for the
// rest of the process.
struct Slot {
  std::string target;
  // Atomic because Loggers keep its address while set_filter() may store a new level from another
  // thread.
  std::atomic<Level> level;
  std::shared_ptr<spdlog::logger> logger;
};

// The one sink every logger writes to, so that init() and captures can change the outputs of
// loggers that already exist.
class Dispatch final : public spdlog::sinks::sink {
 public:
  void log(const spdlog::details::log_msg& msg) override {
    // Held for the whole delivery, so outputs and captures see lines in the same order. The mutex
    // is not recursive: an output that logged through this sink would deadlock.
    std::lock_guard lock(mutex_);
    for (const auto& out : outputs_) {
      out->log(msg);
      // Every line reaches the file at once, so a crash keeps what led to it.
      out->flush();
    }
    if (captures_.empty()) return;
    // The message only views the caller's text, so captures need owned strings; the return above
    // spares the copies when nobody captures.
    const Entry entry{from_spdlog(msg.level),
                      std::string(msg.logger_name.data(), msg.logger_name.size()),
                      std::string(msg.payload.data(), msg.payload.size())};
    // record() takes the capture's own mutex while this one is held. Code holding a capture's
    // mutex must therefore not log.
    for (Capture* capture : captures_) capture->record(entry);
  }
  void flush() override {
    std::lock_guard lock(mutex_);
    for (const auto& out : outputs_) out->flush();
  }
  // Ignored, as is set_formatter(): each output carries the formatter that init() gave it.
  void set_pattern(const std::string&) override {}
  void set_formatter(std::unique_ptr<spdlog::formatter>) override {}

  // Returns the outputs replaced, to be closed outside the lock.
  std::vector<spdlog::sink_ptr> replace_outputs(std::vector<spdlog::sink_ptr> outputs) {
    std::lock_guard lock(mutex_);
    for (const auto& out : outputs_) out->flush();
    // After the swap the parameter holds the old outputs. A line goes wholly to the old set or
    // wholly to the new one.
    std::swap(outputs_, outputs);
    return outputs;
  }
  // The pointer is not owned; the capture must detach before it dies, as its destructor does.
  void attach(Capture* capture) {
    std::lock_guard lock(mutex_);
    captures_.push_back(capture);
  }
  void detach(Capture* capture) {
    std::lock_guard lock(mutex_);
    std::erase(captures_, capture);
  }

 private:
  std::mutex mutex_;
  std::vector<spdlog::sink_ptr> outputs_;
  std::vector<Capture*> captures_;
};

}  // namespace detail

namespace {

struct Registry {
  std::mutex mutex;
  Filter filter;
  // std::less<> lets get() search by string_view without building a string. The unique_ptr keeps a
  // slot's address fixed.
  std::map<std::string, std::unique_ptr<detail::Slot>, std::less<>> slots;
  std::shared_ptr<detail::Dispatch> dispatch = std::make_shared<detail::Dispatch>();
};

// Never destroyed: loggers may still be used while other statics are torn down.
Registry& registry() {
  static Registry* const r = new Registry;
  return *r;
}

}  // namespace

std::string_view to_string(Level level) { return kNames[static_cast<size_t>(level)]; }

Result<Level> parse_level(std::string_view text) {
  for (size_t i = 0; i < kNames.size(); ++i) {
    // Lengths must match too, so "WARN" is accepted but "warning" is not. White space is not
    // trimmed here; Filter::parse() does that first.
    if (std::ranges::equal(text, kNames[i], [](char a, char b) {
          return std::tolower(static_cast<unsigned char>(a)) == b;
        })) {
      return static_cast<Level>(i);
    }
  }
  return Error(fmt::format(
      "unknown log level `{}` (expected trace, debug, info, warn, error or off)", text));
}

// "info, a::b=debug" gives the default level info and one directive for a::b. A later bare level
// replaces an earlier one, and the first bad directive fails the whole text.
Result<Filter> Filter::parse(std::string_view text) {
  Filter filter;
  while (!text.empty()) {
    const auto comma = text.find(',');
    const auto directive = trim(text.substr(0, comma));
    text = comma == std::string_view::npos ? std::string_view() : text.substr(comma + 1);
    // Empty pieces are skipped, so a trailing or doubled comma does no harm.
    if (directive.empty()) continue;

    // Splits at the first '=': "a=b=debug" has the level text "b=debug", which parse_level()
    // refuses.
    const auto eq = directive.find('=');
    if (eq == std::string_view::npos) {
      filter.default_ = TRY(parse_level(directive));
      continue;
    }
    const auto target = trim(directive.substr(0, eq));
    const auto level_text = trim(directive.substr(eq + 1));
    if (target.empty()) {
      return Error(fmt::format("empty target in log filter directive `{}`", directive));
    }
    if (!valid_target(target)) {
      return Error(
          fmt::format("invalid target `{}` in log filter directive `{}`", target, directive));
    }
    if (level_text.empty()) {
      return Error(fmt::format("missing level in log filter directive `{}`", directive));
    }
    const Level level = TRY(parse_level(level_text));
    // A repeated target is overwritten in place, so the last level wins and each target is listed
    // once.
    auto same = std::ranges::find(filter.directives_, target, &Directive::target);
    if (same != filter.directives_.end()) {
      same->level = level;
    } else {
      filter.directives_.push_back({std::string(target), level});
    }
  }
  return filter;
}

Level Filter::level_for(std::string_view target) const {
  const Directive* best = nullptr;
  for (const auto& d : directives_) {
    // The longest covering target wins, whatever the order: with "a=warn,a::b=debug", "a::b::c"
    // gets debug. No tie can arise, since two covering targets of equal length would be the same
    // string.
    if (covers(d.target, target) && (!best || d.target.size() > best->target.size())) best = &d;
  }
  return best ? best->level : default_;
}

Logger::Logger(const detail::Slot* slot) : slot_(slot), level_(&slot->level) {}

std::string_view Logger::target() const { return slot_->target; }

// Does not check the level itself. The text is passed as a finished string, so braces in it are
// not read as format fields.
void Logger::write(Level level, std::string_view message) const {
  slot_->logger->log(to_spdlog(level), spdlog::string_view_t(message.data(), message.size()));
}

Logger get(std::string_view target) {
  auto& r = registry();
  std::lock_guard lock(r.mutex);
  auto it = r.slots.find(target);
  if (it == r.slots.end()) {
    auto slot = std::make_unique<detail::Slot>();
    slot->target = std::string(target);
    // Set under the registry lock before the slot is published, so a concurrent set_filter()
    // either comes first or finds the slot in the map.
    slot->level.store(r.filter.level_for(target));
    slot->logger = std::make_shared<spdlog::logger>(slot->target, r.dispatch);
    // Our own level gate decides; spdlog passes everything it is handed.
    slot->logger->set_level(spdlog::level::trace);
    it = r.slots.emplace(slot->target, std::move(slot)).first;
  }
  return Logger(it->second.get());
}

void set_filter(Filter filter) {
  auto& r = registry();
  std::lock_guard lock(r.mutex);
  r.filter = std::move(filter);
  for (auto& [target, slot] : r.slots) slot->level.store(r.filter.level_for(target));
}

Filter filter() {
  auto& r = registry();
  std::lock_guard lock(r.mutex);
  return r.filter;
}

// Whatever can fail comes before the first change to shared state, so an error leaves the former
// outputs and filter working.
Result<void> init(const Options& options) {
  auto fallback = Filter::parse(options.default_filter);
  if (!fallback.ok()) return std::move(fallback).error().context("default log filter");
  Filter chosen = std::move(*fallback);
  std::optional<std::string> warning;
  // A blank variable counts as unset. A valid one replaces the default filter entirely rather than
  // adding to it.
  if (const char* env = std::getenv("SPDLOG_LEVEL"); env && !trim(env).empty()) {
    auto parsed = Filter::parse(env);
    if (parsed.ok()) {
      chosen = std::move(*parsed);
    } else {
      // Kept for later: the new outputs are not in place yet.
      warning = fmt::format("ignoring SPDLOG_LEVEL `{}`: {}", env, parsed.error().to_string());
    }
  }

  std::vector<spdlog::sink_ptr> outputs;
  if (options.terminal == Terminal::standard_error) {
    outputs.push_back(std::make_shared<spdlog::sinks::stderr_sink_mt>());
  } else if (options.terminal == Terminal::standard_output) {
    outputs.push_back(std::make_shared<spdlog::sinks::stdout_sink_mt>());
  }
  if (!options.file.empty()) {
    const std::filesystem::path path(options.file);
    std::error_code ec;
    if (path.has_parent_path()) std::filesystem::create_directories(path.parent_path(), ec);
    if (ec) {
      return Error(fmt::format("cannot create log directory {}: {}", path.parent_path().string(),
                               ec.message()));
    }
    try {
      // false appends to an existing file instead of truncating it. The sink reports failure by
      // throwing, which is turned into an Error here.
      outputs.push_back(std::make_shared<spdlog::sinks::basic_file_sink_mt>(options.file, false));
    } catch (const std::exception& e) {
      return Error(fmt::format("cannot open log file {}: {}", options.file, e.what()));
    }
  }
  for (auto& out : outputs) out->set_formatter(std::make_unique<LineFormatter>());

  registry().dispatch->replace_outputs(std::move(outputs));
  set_filter(std::move(chosen));
  // Goes through the filter just set, so a default of "error" or "off" hides it.
  if (warning) get("base::log").warn("{}", *warning);
  return ok();
}

// Loggers stay usable afterwards: their lines still reach captures, and a later init() can add
// outputs again.
void shutdown() { registry().dispatch->replace_outputs({}); }

Result<void> rotate(const std::string& path, const std::string& previous) {
  std::error_code ec;
  const bool present = std::filesystem::exists(path, ec);
  if (ec) return Error(fmt::format("cannot rotate log file {}: {}", path, ec.message()));
  // No file yet, as on a first run, counts as success.
  if (!present) return ok();
  // Replaces an existing file at `previous`, so one older log is kept.
  std::filesystem::rename(path, previous, ec);
  if (ec) {
    return Error(fmt::format("cannot rotate log file {} to {}: {}", path, previous, ec.message()));
  }
  return ok();
}

std::string format_line(std::chrono::system_clock::time_point time, Level level,
                        std::string_view target, std::string_view message) {
  std::string line;
  write_line(std::back_inserter(line), time, level, target, message);
  return line;
}

void PrintTo(const Entry& entry, std::ostream* out) {
  *out << to_string(entry.level) << ' ' << entry.target << ": " << entry.message;
}

Capture::Capture() { registry().dispatch->attach(this); }

Capture::Capture(Filter filter) : Capture() {
  // The filter is process-wide, so this also changes what the real outputs get. Captures with
  // filters must end in reverse order of creation, or an older filter is restored too early.
  restore_ = std::make_unique<Filter>(base::log::filter());
  set_filter(std::move(filter));
}

Capture::Capture(const char* filter)
    : Capture([&] {
        auto parsed = Filter::parse(filter);
        if (!parsed.ok()) {
          std::fprintf(stderr, "base::log::Capture: %s\n", parsed.error().to_string().c_str());
          // A constructor cannot return a Result, so a malformed filter ends the program.
          std::abort();
        }
        return std::move(*parsed);
      }()) {}

Capture::~Capture() {
  // Takes the sink's lock, so a delivery in progress finishes first and none reaches this capture
  // afterwards.
  registry().dispatch->detach(this);
  if (restore_) set_filter(std::move(*restore_));
}

// Returns a copy, since other threads may add lines meanwhile.
std::vector<Entry> Capture::lines() const {
  std::lock_guard lock(mutex_);
  return lines_;
}

// The message must match in full, not as a substring.
bool Capture::contains(Level level, std::string_view target, std::string_view message) const {
  std::lock_guard lock(mutex_);
  return std::ranges::any_of(lines_, [&](const Entry& e) {
    return e.level == level && e.target == target && e.message == message;
  });
}

void Capture::clear() {
  std::lock_guard lock(mutex_);
  lines_.clear();
}

void Capture::record(Entry entry) {
  std::lock_guard lock(mutex_);
  lines_.push_back(std::move(entry));
}

}  // namespace base::log
