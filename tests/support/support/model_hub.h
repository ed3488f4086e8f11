// A loopback model hub for download tests: serves one file's bytes, with or without Range
// answers, and can drop connections, fail with a status, or send too much or too little.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "support/test_http_server.h"

namespace support {

class ModelHub {
 public:
  // Serves `content` at `path`.
  ModelHub(std::string path, std::string content);
  ~ModelHub();

  std::string url() const { return server_.url(path_); }
  TestHttpServer& server() { return server_; }

  // Answers 200 with the whole file even when asked for a range.
  void ignore_ranges(bool on);
  // The next answers, one each: a drop after this many body bytes (counted from the range's start).
  void drop_after(std::vector<uint64_t> bytes);
  // The next answers, one each: this status with no body.
  void fail_with(std::vector<int> statuses);
  // While on, answers wait: a download stays in progress for as long as a test needs it to.
  void hold(bool on);
  // Blocks until `n` requests wait in a hold.
  void wait_holding(size_t n);
  // Bytes added to (positive) or cut from (negative) every whole body, its length announced true.
  void change_length(int64_t delta);

  struct Seen {
    std::optional<std::string> range;
    std::chrono::steady_clock::time_point at;  // base::async's clock
  };
  std::vector<Seen> seen() const;

 private:
  Reply answer(const ReceivedRequest& request);

  std::string path_;
  std::string content_;
  mutable std::mutex m_;
  std::condition_variable released_;
  std::condition_variable holding_changed_;
  bool held_ = false;
  size_t holding_ = 0;
  bool ignore_ranges_ = false;
  std::deque<uint64_t> drops_;
  std::deque<int> statuses_;
  int64_t delta_ = 0;
  std::vector<Seen> seen_;
  TestHttpServer server_;
};

}  // namespace support
