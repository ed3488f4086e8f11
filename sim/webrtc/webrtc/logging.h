// The media library's log: RTC_LOG(severity) << ... writes one line to every registered sink
// whose threshold it meets, and to standard error unless that is switched off.
//
// Threads: any; sinks are called on the logging thread, under the log's lock.
#pragma once

#include <sstream>
#include <string>

namespace webrtc {

enum LoggingSeverity { LS_VERBOSE = 0, LS_INFO = 1, LS_WARNING = 2, LS_ERROR = 3, LS_NONE = 4 };

class LogSink {
 public:
  virtual ~LogSink() = default;
  // `message` reads "(file:line): text" followed by a newline.
  virtual void OnLogMessage(const std::string& message, LoggingSeverity severity) = 0;
};

class LogMessage {
 public:
  LogMessage(const char* file, int line, LoggingSeverity severity);
  ~LogMessage();
  LogMessage(const LogMessage&) = delete;
  LogMessage& operator=(const LogMessage&) = delete;
  std::ostream& stream() { return stream_; }

  // Adds `sink` for lines of `min_severity` and above; the caller keeps it alive until removed.
  static void AddLogToStream(LogSink* sink, LoggingSeverity min_severity);
  static void RemoveLogToStream(LogSink* sink);
  static void LogToDebug(LoggingSeverity min_severity);
  static void SetLogToStderr(bool log_to_stderr);

 private:
  const char* file_;
  int line_;
  LoggingSeverity severity_;
  std::ostringstream stream_;
};

}  // namespace webrtc

#define RTC_LOG(sev) ::webrtc::LogMessage(__FILE__, __LINE__, ::webrtc::sev).stream()
