// Loopback LLM providers for tests, one per API style, on TestHttpServer: each plays the answers
// a test queues, in order, then a standing answer, and records every request it gets. Answers
// are any Reply: a status and body, a hang, a closed connection, a redirect.
#pragma once

#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "support/test_http_server.h"

namespace support {

class ProviderFixture {
 public:
  ProviderFixture(const ProviderFixture&) = delete;
  ProviderFixture& operator=(const ProviderFixture&) = delete;

  // The API base address a connection to this provider uses: the origin and the fixture's path.
  std::string base() const { return http_.origin() + prefix_; }
  std::string origin() const { return http_.origin(); }
  // The paths it answers under, the base's path included.
  const std::string& answer_path() const { return answer_path_; }
  const std::string& models_path() const { return models_path_; }

  // The next request to the answer (or model-list) path gets `reply`; queued replies go in order.
  void answer(Reply reply);
  void answer_models(Reply reply);
  // The reply once the queue is empty.
  void set_standing_answer(Reply reply);
  void set_standing_models(Reply reply);

  std::vector<ReceivedRequest> requests() const { return http_.requests(); }
  bool wait_for_requests(size_t count) const { return http_.wait_for_requests(count); }
  // The server underneath: gates, connection closes, other routes.
  TestHttpServer& http() { return http_; }

 protected:
  ProviderFixture(std::string prefix, std::string answer_path, std::string models_path,
                  Reply standing_answer, Reply standing_models);

 private:
  struct Script {
    std::deque<Reply> queued;
    Reply standing;
  };
  Reply next(Script& script);

  const std::string prefix_;
  const std::string answer_path_;
  const std::string models_path_;
  std::mutex mutex_;
  Script answers_;       // guarded by mutex_
  Script models_;        // guarded by mutex_
  TestHttpServer http_;  // last: its thread stops before the scripts go
};

// Anthropic's messages interface: "/v1/messages" and "/v1/models" under the origin.
class MessagesProvider : public ProviderFixture {
 public:
  MessagesProvider();
  // A 200 answer holding `text` as one text element.
  static Reply text(const std::string& text, const std::string& model = "claude-sonnet-5-5",
                    const std::string& stop_reason = "end_turn");
  // A 200 page of the model list.
  static Reply models(const std::vector<std::string>& ids, bool has_more,
                      std::optional<std::string> last_id);
};

// An OpenAI-compatible interface: "{prefix}/chat/completions" and "{prefix}/models".
class ChatCompletionsProvider : public ProviderFixture {
 public:
  explicit ChatCompletionsProvider(std::string prefix = "/v1");
  // A 200 answer with one choice.
  static Reply completion(const std::string& content, const std::string& finish_reason = "stop");
  // A 200 model list.
  static Reply models(const std::vector<std::string>& ids);
};

}  // namespace support
