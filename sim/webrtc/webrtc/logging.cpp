/*
 * Text streamed into a temporary LogMessage goes out as one line when that object is destroyed, at
 * the end of the logging statement. Sinks, the stderr switch and its threshold sit in one
 * process-wide Log, whose mutex is held through delivery. A sink must therefore not log or change
 * registrations from its callback, as the mutex is not recursive.
 */
#include "webrtc/logging.h"

#include <cstdio>
#include <cstring>
#include <mutex>
#include <utility>
#include <vector>

namespace webrtc {

namespace {

struct Log {
  std::mutex lock;
  std::vector<std::pair<LogSink*, LoggingSeverity>> sinks;
  LoggingSeverity debug_threshold = LS_NONE;
  bool to_stderr = false;
};

Log& log() {
  static Log* instance = new Log();  // kept to the end: sinks may log from exiting threads
  return *instance;
}

const char* file_name(const char* path) {
  const char* slash = std::strrchr(path, '/');
  return slash ? slash + 1 : path;
}

}  // namespace

LogMessage::LogMessage(const char* file, int line, LoggingSeverity severity)
    : file_(file), line_(line), severity_(severity) {}

LogMessage::~LogMessage() {
  std::string line = "(" + std::string(file_name(file_)) + ":" + std::to_string(line_) +
                     "): " + stream_.str() + "\n";
  Log& l = log();
  std::lock_guard guard(l.lock);
  // A sink added with LS_INFO (1) gets LS_WARNING (2) but not LS_VERBOSE (0).
  for (auto& [sink, threshold] : l.sinks) {
    if (severity_ >= threshold) sink->OnLogMessage(line, severity_);
  }
  if (l.to_stderr && severity_ >= l.debug_threshold) std::fputs(line.c_str(), stderr);
}

void LogMessage::AddLogToStream(LogSink* sink, LoggingSeverity min_severity) {
  std::lock_guard guard(log().lock);
  log().sinks.emplace_back(sink, min_severity);
}

// Waits for a delivery in progress, so once it returns the sink may be destroyed; a sink added
// twice loses both entries.
void LogMessage::RemoveLogToStream(LogSink* sink) {
  std::lock_guard guard(log().lock);
  std::erase_if(log().sinks, [sink](const auto& entry) { return entry.first == sink; });
}

void LogMessage::LogToDebug(LoggingSeverity min_severity) {
  std::lock_guard guard(log().lock);
  log().debug_threshold = min_severity;
}

void LogMessage::SetLogToStderr(bool log_to_stderr) {
  std::lock_guard guard(log().lock);
  log().to_stderr = log_to_stderr;
}

}  // namespace webrtc
