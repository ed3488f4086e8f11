// The media library's log lines, caught for as long as a LogLines lives.
#pragma once

#include <cstddef>
#include <mutex>
#include <string>
#include <vector>

#include "webrtc/logging.h"

namespace fenla_rtc::log_testing {

class LogLines : public webrtc::LogSink {
 public:
  // Registered by address, which is why copying is deleted; LS_VERBOSE lets the quietest lines in
  // too.
  LogLines() { webrtc::LogMessage::AddLogToStream(this, webrtc::LS_VERBOSE); }
  ~LogLines() override { webrtc::LogMessage::RemoveLogToStream(this); }
  LogLines(const LogLines&) = delete;
  LogLines& operator=(const LogLines&) = delete;

  void OnLogMessage(const std::string& message, webrtc::LoggingSeverity) override {
    // A line may be logged on another thread while a test reads, so the readers take the same
    // lock.
    std::lock_guard lock(mutex_);
    lines_.push_back(message);
  }
  std::string all() const {
    std::lock_guard lock(mutex_);
    // Lines are joined with nothing between them, and no lines give an empty string.
    std::string out;
    for (const auto& line : lines_) out += line;
    return out;
  }
  // How many lines hold `text`.
  std::size_t count(const std::string& text) const {
    std::lock_guard lock(mutex_);
    std::size_t n = 0;
    // Adds one per matching line, however often the text occurs in it.
    for (const auto& line : lines_) n += line.find(text) != std::string::npos;
    return n;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> lines_;
};

}  // namespace fenla_rtc::log_testing
