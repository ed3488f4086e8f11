/*
 * Requests go through answer(), which waits out a hold, logs the request, then builds the reply
 * from the scripted settings. The setters change those settings under m_, the lock answer() reads
 * them with, so a test may call them while requests are in flight. Queued statuses and drops are
 * used up one at a time; the other settings last until changed.
 */
#include "support/model_hub.h"

#include "base/async.h"

namespace support {

ModelHub::ModelHub(std::string path, std::string content)
    : path_(std::move(path)), content_(std::move(content)) {
  server_.route(path_, [this](const ReceivedRequest& r) { return answer(r); });
}

// A held answer would keep the server's thread from stopping.
ModelHub::~ModelHub() { hold(false); }

void ModelHub::hold(bool on) {
  {
    std::lock_guard lock(m_);
    held_ = on;
  }
  released_.notify_all();
}

void ModelHub::wait_holding(size_t n) {
  std::unique_lock lock(m_);
  holding_changed_.wait(lock, [&] { return holding_ >= n; });
}

void ModelHub::ignore_ranges(bool on) {
  std::lock_guard lock(m_);
  ignore_ranges_ = on;
}

void ModelHub::drop_after(std::vector<uint64_t> bytes) {
  std::lock_guard lock(m_);
  drops_.assign(bytes.begin(), bytes.end());
}

void ModelHub::fail_with(std::vector<int> statuses) {
  std::lock_guard lock(m_);
  statuses_.assign(statuses.begin(), statuses.end());
}

void ModelHub::change_length(int64_t delta) {
  std::lock_guard lock(m_);
  delta_ = delta;
}

std::vector<ModelHub::Seen> ModelHub::seen() const {
  std::lock_guard lock(m_);
  return seen_;
}

Reply ModelHub::answer(const ReceivedRequest& request) {
  std::unique_lock lock(m_);
  if (held_) {
    ++holding_;
    holding_changed_.notify_all();
    released_.wait(lock, [this] { return !held_; });
    --holding_;
  }
  auto range = request.header("Range");
  // Logged after the hold, so a held request is missing from seen() until it is released, and
  // carries that later instant.
  seen_.push_back({range, base::async::clock::now()});
  // Returning here leaves drops_ untouched, so a queued drop waits for a later request that gets a
  // body.
  if (!statuses_.empty()) {
    int status = statuses_.front();
    statuses_.pop_front();
    return Reply::text(status, "");
  }
  std::string body = content_;
  if (delta_ > 0) body += std::string(static_cast<size_t>(delta_), 'x');
  if (delta_ < 0) {
    const size_t cut = std::min(body.size(), static_cast<size_t>(-delta_));
    body = body.substr(0, body.size() - cut);
  }
  int status = 200;
  if (range && !ignore_ranges_ && range->rfind("bytes=", 0) == 0) {
    // stoull stops at the dash: "bytes=100-" gives 100. A start at or past the end yields a 206
    // with an empty body.
    const uint64_t from = std::stoull(range->substr(6));
    body = from < body.size() ? body.substr(from) : std::string();
    status = 206;
  }
  Reply reply = Reply::text(status, body, "application/octet-stream");
  if (!drops_.empty()) {
    const uint64_t keep = std::min<uint64_t>(drops_.front(), body.size());
    drops_.pop_front();
    // The full length is still announced: a 10-byte body with a drop of 4 declares 10 and sends 4.
    reply.declared_length = body.size();
    reply.body = body.substr(0, keep);
  }
  return reply;
}

}  // namespace support
