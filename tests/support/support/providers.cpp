/*
 * Each provider has two scripts, one for answers and one for the model list, and both are played
 * by next(): queued replies first, then the standing one. The base class owns the server, the
 * routes and the lock; the derived classes supply the paths and static builders for the JSON
 * bodies of their API style. A test builds a reply with those, or any other Reply, and queues it
 * before the request it is meant for.
 */
#include "support/providers.h"

#include "base/json.h"

namespace support {

namespace {

namespace json = base::json;

Reply json_reply(const json::Value& body) {
  return Reply::text(200, json::to_compact(body), "application/json");
}

}  // namespace

ProviderFixture::ProviderFixture(std::string prefix, std::string answer_path,
                                 std::string models_path, Reply standing_answer,
                                 Reply standing_models)
    : prefix_(std::move(prefix)),
      answer_path_(std::move(answer_path)),
      models_path_(std::move(models_path)),
      answers_{{}, std::move(standing_answer)},
      models_{{}, std::move(standing_models)} {
  // The handler looks only at the path, not at the method or body, so any request there consumes a
  // queued reply. The two scripts advance independently.
  http_.route(answer_path_, [this](const ReceivedRequest&) { return next(answers_); });
  http_.route(models_path_, [this](const ReceivedRequest&) { return next(models_); });
}

// A queued reply is moved out and used once, while the standing one is copied and can repeat
// without end. With a 500 and a 429 queued, the third request and those after it get the standing
// reply.
Reply ProviderFixture::next(Script& script) {
  std::lock_guard lock(mutex_);
  if (script.queued.empty()) return script.standing;
  Reply r = std::move(script.queued.front());
  script.queued.pop_front();
  return r;
}

void ProviderFixture::answer(Reply reply) {
  std::lock_guard lock(mutex_);
  answers_.queued.push_back(std::move(reply));
}

void ProviderFixture::answer_models(Reply reply) {
  std::lock_guard lock(mutex_);
  models_.queued.push_back(std::move(reply));
}

void ProviderFixture::set_standing_answer(Reply reply) {
  std::lock_guard lock(mutex_);
  answers_.standing = std::move(reply);
}

void ProviderFixture::set_standing_models(Reply reply) {
  std::lock_guard lock(mutex_);
  models_.standing = std::move(reply);
}

// The builders are static, so they can be called here before the base is constructed. Unscripted,
// this provider answers "OK" and an empty last page of models.
MessagesProvider::MessagesProvider()
    : ProviderFixture("", "/v1/messages", "/v1/models", text("OK"),
                      models({}, false, std::nullopt)) {}

Reply MessagesProvider::text(const std::string& text, const std::string& model,
                             const std::string& stop_reason) {
  return json_reply({{"id", "msg_1"},
                     {"type", "message"},
                     {"role", "assistant"},
                     {"model", model},
                     {"content", json::Value::array({{{"type", "text"}, {"text", text}}})},
                     {"stop_reason", stop_reason}});
}

Reply MessagesProvider::models(const std::vector<std::string>& ids, bool has_more,
                               std::optional<std::string> last_id) {
  json::Value data = json::Value::array();
  for (const auto& id : ids) data.push_back({{"type", "model"}, {"id", id}});
  json::Value body = {{"data", data}, {"has_more", has_more}};
  // first_id comes from ids, but last_id is the caller's and is not checked against them: ids "a"
  // and "b" with no last_id give "a" and null.
  body["first_id"] = ids.empty() ? json::Value() : json::Value(ids.front());
  body["last_id"] = last_id ? json::Value(*last_id) : json::Value();
  return json_reply(body);
}

// The prefix is copied rather than moved, because the other arguments read it too and their
// evaluation order is unspecified. It is joined as is: "/v1" gives "/v1/models", and an empty one
// gives "/models".
ChatCompletionsProvider::ChatCompletionsProvider(std::string prefix)
    : ProviderFixture(prefix, prefix + "/chat/completions", prefix + "/models", completion("OK"),
                      models({})) {}

Reply ChatCompletionsProvider::completion(const std::string& content,
                                          const std::string& finish_reason) {
  json::Value message = {{"role", "assistant"}, {"content", content}, {"refusal", nullptr}};
  json::Value choice = {{"index", 0}, {"message", message}, {"finish_reason", finish_reason}};
  return json_reply({{"id", "chatcmpl-1"},
                     {"object", "chat.completion"},
                     {"choices", json::Value::array({choice})}});
}

Reply ChatCompletionsProvider::models(const std::vector<std::string>& ids) {
  // Starting from array() makes an empty ids go out as an empty list rather than null.
  json::Value data = json::Value::array();
  for (const auto& id : ids) data.push_back({{"id", id}, {"object", "model"}});
  return json_reply({{"object", "list"}, {"data", data}});
}

}  // namespace support
