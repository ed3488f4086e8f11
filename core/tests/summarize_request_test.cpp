// Requests to LLM providers, against loopback provider fixtures: their exact shape, the texts of
// failures, the token-limit retry, reading answers, model lists, and the transport's limits.
#include <gtest/gtest.h>

#include "base/log.h"
#include "fenla_core/summarize.h"
#include "support/providers.h"

namespace fenla_core::summarize {
namespace {

using namespace std::chrono_literals;
using base::Result;
using support::ChatCompletionsProvider;
using support::MessagesProvider;
using support::ProviderFixture;
using support::ReceivedRequest;
using support::Reply;
using support::TestHttpServer;

using Headers = std::vector<std::pair<std::string, std::string>>;

Reply json_reply(int status, std::string body) {
  return Reply::text(status, std::move(body), "application/json");
}

// The headers the client sends on its own.
Headers without_transport(const ReceivedRequest& r) {
  Headers out;
  for (const auto& [name, value] : r.headers) {
    if (name == "Host" || name == "Accept" || name == "Content-Length") continue;
    out.emplace_back(name, value);
  }
  return out;
}

Connection chat_to(const ProviderFixture& p, std::string key = "sk-test") {
  Connection c;
  c.base_url = p.base();
  c.model = "m";
  c.key = std::move(key);
  c.style = ApiStyle::ChatCompletions;
  c.key_origin = p.origin();
  return c;
}

Connection messages_to(const ProviderFixture& p, std::string model = "claude-sonnet-5-5") {
  Connection c;
  c.base_url = p.base();
  c.model = std::move(model);
  c.key = "sk-ant-test";
  c.style = ApiStyle::Messages;
  c.key_origin = p.origin();
  return c;
}

CallInput a_call() { return CallInput{"N", "W", "D", {"a", "b"}, "T", ""}; }

class SummaryRequest : public ::testing::Test {
 protected:
  void SetUp() override {
    rt_ = std::move(async::Runtime::build({.name = "summary-test", .workers = 2})).value();
  }

  template <class T>
  Result<T> run(async::Task<Result<T>> task) {
    auto joined = rt_->block_on(std::move(task));
    if (!joined.ok()) return base::Error("task: " + joined.error().to_string());
    return std::move(joined).value();
  }

  // The text the user would read for a failed operation, or "ok".
  template <class T>
  std::string outcome(async::Task<Result<T>> task) {
    auto r = run(std::move(task));
    return r.ok() ? "ok" : r.error().to_string();
  }

  std::unique_ptr<async::Runtime> rt_;
};

// ---------------------------------------------------------------------------------------------
// What goes over the wire

TEST_F(SummaryRequest, TheCheckRequestIsByteExactInBothStyles) {
  ChatCompletionsProvider chat;
  MessagesProvider messages;
  auto with_effort = messages_to(messages);
  with_effort.effort = "high";
  struct Row {
    const char* name;
    ProviderFixture& provider;
    Connection connection;
    std::string target;
    Headers headers;
    std::string body;
  } rows[] = {
      {"chat completions, no effort",
       chat,
       chat_to(chat),
       "/v1/chat/completions",
       {{"content-type", "application/json"}, {"Authorization", "Bearer sk-test"}},
       R"({"model":"m","messages":[{"role":"system","content":"Answer with the single word OK."},)"
       R"({"role":"user","content":"Are you there?"}],"max_tokens":4000})"},
      {"messages with effort and fallbacks",
       messages,
       with_effort,
       "/v1/messages",
       {{"content-type", "application/json"},
        {"x-api-key", "sk-ant-test"},
        {"anthropic-version", "2026-10-21"},
        {"anthropic-beta", "server-side-fallback-2026-07-01"}},
       R"({"model":"claude-sonnet-5-5","max_tokens":4000,"system":"Answer with the single word OK.",)"
       R"("messages":[{"role":"user","content":"Are you there?"}],"output_config":{"effort":"high"},)"
       R"("fallbacks":"default"})"},
      {"messages, a model without fallbacks",
       messages,
       messages_to(messages, "claude-opus-5-1"),
       "/v1/messages",
       {{"content-type", "application/json"},
        {"x-api-key", "sk-ant-test"},
        {"anthropic-version", "2026-10-21"}},
       R"({"model":"claude-opus-5-1","max_tokens":4000,"system":"Answer with the single word OK.",)"
       R"("messages":[{"role":"user","content":"Are you there?"}]})"},
  };
  for (auto& row : rows) {
    SCOPED_TRACE(row.name);
    auto before = row.provider.requests().size();
    EXPECT_EQ(outcome(check_model(row.connection)), "ok");
    auto seen = row.provider.requests();
    ASSERT_EQ(seen.size(), before + 1);
    const auto& got = seen.back();
    EXPECT_EQ(got.method, "POST");
    EXPECT_EQ(got.target, row.target);
    EXPECT_EQ(without_transport(got), row.headers);
    EXPECT_EQ(got.header("Content-Length"), std::to_string(row.body.size()));
    EXPECT_EQ(got.body, row.body);
  }
}

TEST_F(SummaryRequest, ASummaryCarriesThePromptTheInstructionsAndTheCall) {
  struct Row {
    const char* name;
    CallInput call;
    std::string system;
    std::string user;
  } rows[] = {
      {"people and instructions",
       {"N", "W", "D", {"a", "b"}, "\n\n  T\n\n", "  be brief \n"},
       std::string(PROMPT) + "\n\nThe reader also asks: be brief",
       "Call: N\nWhen: W (D)\nPeople: a, b\n\n<transcript>\nT\n</transcript>"},
      {"no people, blank instructions, inner blank lines",
       {"N", "W", "D", {}, "\nA\n\nB\n", " \n\t\u3000"},
       std::string(PROMPT),
       "Call: N\nWhen: W (D)\nPeople: \n\n<transcript>\nA\n\nB\n</transcript>"},
  };
  ChatCompletionsProvider provider;
  provider.set_standing_answer(
      ChatCompletionsProvider::completion("<think>plan</think>\n## Summary\n- **Done** it\n"));
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    auto reply = run(summarize(chat_to(provider), row.call));
    ASSERT_TRUE(reply.ok()) << reply.error().to_string();
    EXPECT_EQ(reply->text, "## Summary\n\u2022 Done it");
    EXPECT_EQ(reply->model, "m");
    auto body = json::parse(provider.requests().back().body);
    ASSERT_TRUE(body.ok()) << provider.requests().back().body;
    json::Value want = {
        {"model", "m"},
        {"messages", json::Value::array({{{"role", "system"}, {"content", row.system}},
                                         {{"role", "user"}, {"content", row.user}}})},
        {"max_tokens", 16000}};
    EXPECT_EQ(json::to_compact(*body), json::to_compact(want));
  }
}

TEST_F(SummaryRequest, TheEffortGoesBeforeTheTokenLimit) {
  ChatCompletionsProvider provider;
  auto c = chat_to(provider);
  c.effort = "low";
  EXPECT_EQ(outcome(check_model(c)), "ok");
  const auto body = provider.requests().back().body;
  EXPECT_NE(body.find(R"(}],"reasoning_effort":"low","max_tokens":4000})"), std::string::npos)
      << body;
}

// ---------------------------------------------------------------------------------------------
// Failures the provider reports

TEST_F(SummaryRequest, StatusesBecomeTextsTheUserCanActOn) {
  const std::string long_message(1000, 'z');
  struct Row {
    const char* name;
    Reply reply;
    std::string key;
    std::string text;
    int status;
    std::optional<std::string> param;
    bool mentions;
  } rows[] = {
      {"401 whatever the body says", json_reply(401, R"({"error":{"message":"expired"}})"),
       "sk-test", "the API key was refused", 401, std::nullopt, false},
      {"401 empty", json_reply(401, ""), "sk-test", "the API key was refused", 401, {}, false},
      {"402",
       json_reply(402, R"({"error":{"message":"pay"}})"),
       "sk-test",
       "the account is out of credit",
       402,
       {},
       false},
      {"403 with an error string",
       json_reply(403, R"({"error":"region blocked"})"),
       "sk-test",
       "not allowed: region blocked",
       403,
       {},
       false},
      {"403 empty",
       json_reply(403, ""),
       "sk-test",
       "the API key was refused, or isn't allowed this",
       403,
       {},
       false},
      {"404 with a message",
       json_reply(404, R"({"error":{"message":"no model m"}})"),
       "sk-test",
       "not found: no model m",
       404,
       {},
       false},
      {"404 without one",
       Reply::text(404, "Not Found"),
       "sk-test",
       "not found: check the address and the model",
       404,
       {},
       false},
      {"429",
       json_reply(429, R"({"error":{"message":"slow down"}})"),
       "sk-test",
       "too many requests, or the account is out of credit",
       429,
       {},
       false},
      {"500 not JSON",
       Reply::text(500, "<html>oops</html>", "text/html"),
       "sk-test",
       "the provider answered 500",
       500,
       {},
       false},
      {"an array body's first message",
       json_reply(400, R"([{"error":{"message":"first"}},{"error":{"message":"second"}}])"),
       "sk-test",
       "first",
       400,
       {},
       false},
      {"a top-level message",
       json_reply(503, R"({"error":{"message":5},"message":"later"})"),
       "sk-test",
       "later",
       503,
       {},
       false},
      {"the param and its mention",
       json_reply(400, R"({"error":{"message":"max_completion_tokens is too large",)"
                       R"("param":"max_completion_tokens"}})"),
       "sk-test", "max_completion_tokens is too large", 400, "max_completion_tokens", true},
      {"a 3-byte key echoed stays",
       json_reply(400, R"({"error":{"message":"bad key abc"}})"),
       "abc",
       "bad key abc",
       400,
       {},
       false},
      {"a 4-byte key echoed is hidden",
       json_reply(400, R"j({"error":{"message":"bad key abcd (abcd)"}})j"),
       "abcd",
       "bad key \u2026 (\u2026)",
       400,
       {},
       false},
      {"1000 characters become 300",
       json_reply(400, R"({"error":{"message":")" + long_message + R"("}})"),
       "sk-test",
       std::string(300, 'z'),
       400,
       {},
       false},
  };
  ChatCompletionsProvider provider;
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    provider.answer(row.reply);
    auto r = run(check_model(chat_to(provider, row.key)));
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().to_string(), row.text);
    const auto* refused = r.error().as<Refused>();
    ASSERT_NE(refused, nullptr) << r.error().to_string();
    EXPECT_EQ(refused->status(), row.status);
    EXPECT_EQ(refused->param(), row.param);
    EXPECT_EQ(refused->mentions_max_completion_tokens(), row.mentions);
  }
}

TEST_F(SummaryRequest, OneRetryWithMaxCompletionTokensWhenTheServerAsksForIt) {
  const std::string asks_for_it =
      R"({"error":{"message":"Unsupported parameter: 'max_tokens'. Use 'max_completion_tokens'.",)"
      R"("type":"invalid_request_error","param":"max_tokens"}})";
  const std::string names_another =
      R"({"error":{"message":"max_completion_tokens or temperature","param":"temperature"}})";
  const std::string no_param = R"({"error":{"message":"use max_completion_tokens"}})";
  struct Row {
    const char* name;
    std::vector<Reply> replies;
    std::size_t requests;
    std::string outcome;
  } rows[] = {
      {"param max_tokens", {json_reply(400, asks_for_it)}, 2, "ok"},
      {"no param", {json_reply(400, no_param)}, 2, "ok"},
      {"another param is final",
       {json_reply(400, names_another)},
       1,
       "max_completion_tokens or temperature"},
      {"not a 400",
       {json_reply(422, asks_for_it)},
       1,
       "Unsupported parameter: 'max_tokens'. Use 'max_completion_tokens'."},
      {"a second failure is the result",
       {json_reply(400, asks_for_it), json_reply(400, asks_for_it)},
       2,
       "Unsupported parameter: 'max_tokens'. Use 'max_completion_tokens'."},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    ChatCompletionsProvider provider;
    provider.set_standing_answer(ChatCompletionsProvider::completion("## Summary\nfine"));
    for (const auto& r : row.replies) provider.answer(r);
    EXPECT_EQ(outcome(summarize(chat_to(provider), a_call())), row.outcome);
    auto seen = provider.requests();
    ASSERT_EQ(seen.size(), row.requests);
    EXPECT_TRUE(seen[0].body.ends_with(R"(,"max_tokens":16000})")) << seen[0].body;
    if (row.requests == 2) {
      EXPECT_TRUE(seen[1].body.ends_with(R"(}],"max_completion_tokens":16000})")) << seen[1].body;
      EXPECT_EQ(seen[1].body.find("\"max_tokens\""), std::string::npos) << seen[1].body;
      EXPECT_EQ(seen[1].header("Authorization"), "Bearer sk-test");
    }
  }
}

// ---------------------------------------------------------------------------------------------
// Reading answers

TEST_F(SummaryRequest, ChatCompletionAnswers) {
  auto choice = [](std::string message, std::string finish) {
    return json_reply(
        200, R"({"choices":[{"message":)" + message + R"(,"finish_reason":)" + finish + "}]}");
  };
  struct Row {
    const char* name;
    Reply reply;
    std::string outcome;  // the summary's text, or the error's
  } rows[] = {
      {"content", choice(R"({"content":"## Summary\n* a"})", R"("stop")"), "## Summary\n\u2022 a"},
      {"length though content holds text", choice(R"({"content":"half"})", R"("length")"),
       "m ran out of room before it finished: try a lower effort"},
      {"content filter", choice(R"({"content":"half"})", R"("content_filter")"),
       "m's provider filtered the answer before it finished"},
      {"an empty refusal with content", choice(R"({"content":"ok","refusal":""})", R"("stop")"),
       "ok"},
      {"a refusal, key hidden",
       choice(R"({"content":null,"refusal":"not with key sk-test"})", R"("stop")"),
       "m declined to summarize this call. not with key \u2026"},
      {"a refusal wins over the finish reason", choice(R"({"refusal":"no"})", R"("length")"),
       "m declined to summarize this call. no"},
      {"no choices", json_reply(200, R"({"id":"x"})"), "no message in the answer"},
      {"empty choices", json_reply(200, R"({"choices":[]})"), "no message in the answer"},
      {"no message", json_reply(200, R"({"choices":[{"finish_reason":"stop"}]})"),
       "no message in the answer"},
      {"empty content", choice(R"({"content":""})", R"("stop")"), "no message in the answer"},
      {"content not text", choice(R"({"content":[{"type":"text"}]})", R"("stop")"),
       "no message in the answer"},
      {"a 200 that is not JSON", Reply::text(200, "hello"), "no message in the answer"},
      {"only a thinking block", choice(R"({"content":"<think>x</think> "})", R"("stop")"),
       "m answered with nothing"},
  };
  ChatCompletionsProvider provider;
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    provider.answer(row.reply);
    auto r = run(summarize(chat_to(provider), a_call()));
    EXPECT_EQ(r.ok() ? r->text : r.error().to_string(), row.outcome);
    if (r.ok()) {
      EXPECT_EQ(r->model, "m") << "a chat answer names no other model";
    }
  }
}

TEST_F(SummaryRequest, MessagesAnswers) {
  struct Row {
    const char* name;
    std::string body;
    std::string outcome;
    std::string model;  // of the reply
  } rows[] = {
      {"text elements joined, others skipped",
       R"({"model":"claude-x","content":[{"type":"text","text":"## A\n"},)"
       R"({"type":"thinking","thinking":"z"},{"type":"text","text":"- b"}],"stop_reason":"end_turn"})",
       "## A\n\u2022 b", "claude-x"},
      {"another model answered",
       R"({"model":"claude-y","content":[{"type":"text","text":"t"}],"stop_reason":"end_turn"})",
       "t", "claude-y"},
      {"no model named", R"({"content":[{"type":"text","text":"t"}],"stop_reason":"end_turn"})",
       "t", "claude-x"},
      {"only non-text content",
       R"({"model":"claude-x","content":[{"type":"tool_use","id":"t"}],"stop_reason":"end_turn"})",
       "claude-x answered with nothing", ""},
      {"a refusal without details", R"({"content":[],"stop_reason":"refusal"})",
       "claude-x declined to summarize this call. ", ""},
      {"a refusal with its explanation",
       R"({"content":[],"stop_reason":"refusal","stop_details":{"explanation":"policy sk-ant-test"}})",
       "claude-x declined to summarize this call. policy \u2026", ""},
      {"out of room", R"({"content":[{"type":"text","text":"half"}],"stop_reason":"max_tokens"})",
       "claude-x ran out of room before it finished: try a lower effort", ""},
      {"context window", R"({"content":[],"stop_reason":"model_context_window_exceeded"})",
       "the call is too long for claude-x to read: try a model that reads more", ""},
      {"content not an array", R"({"content":"text","stop_reason":"end_turn"})",
       "no content in the answer", ""},
      {"null body", "null", "no content in the answer", ""},
  };
  MessagesProvider provider;
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    provider.answer(json_reply(200, row.body));
    auto r = run(summarize(messages_to(provider, "claude-x"), a_call()));
    EXPECT_EQ(r.ok() ? r->text : r.error().to_string(), row.outcome);
    if (r.ok()) {
      EXPECT_EQ(r->model, row.model);
    }
  }
  provider.answer(json_reply(200, R"({"content":[{"type":"image"}],"stop_reason":"end_turn"})"));
  EXPECT_EQ(outcome(check_model(messages_to(provider, "claude-x"))),
            "claude-x answered with nothing");
}

TEST_F(SummaryRequest, NoAddressOrNoModelFailsBeforeSending) {
  ChatCompletionsProvider provider;
  auto no_base = chat_to(provider);
  no_base.base_url.clear();
  no_base.model.clear();
  auto no_model = chat_to(provider);
  no_model.model.clear();
  EXPECT_EQ(outcome(check_model(no_base)), "no address set");
  EXPECT_EQ(outcome(summarize(no_model, a_call())), "no model chosen");
  auto messages = no_model;
  messages.style = ApiStyle::Messages;
  EXPECT_EQ(outcome(check_model(messages)), "no model chosen");
  EXPECT_TRUE(provider.requests().empty());
}

// ---------------------------------------------------------------------------------------------
// Model lists

TEST_F(SummaryRequest, MessagesModelListsFollowPagesUpToFive) {
  MessagesProvider provider;
  // Every page says there is more; the id after which to go on holds "&" and "#".
  for (int page = 0; page < 6; ++page) {
    provider.answer_models(
        MessagesProvider::models({"m-" + std::to_string(9 - page), "a-" + std::to_string(page)},
                                 true, "last&x#" + std::to_string(page)));
  }
  auto r = run(list_models(messages_to(provider)));
  ASSERT_TRUE(r.ok()) << r.error().to_string();
  auto seen = provider.requests();
  ASSERT_EQ(seen.size(), 5u);
  EXPECT_EQ(seen[0].target, "/v1/models?limit=100");
  for (int page = 1; page < 5; ++page) {
    EXPECT_EQ(seen[page].target,
              "/v1/models?limit=100&after_id=last%26x%23" + std::to_string(page - 1));
  }
  for (const auto& got : seen) {
    EXPECT_EQ(got.method, "GET");
    EXPECT_EQ(got.header("x-api-key"), "sk-ant-test");
    EXPECT_EQ(got.header("anthropic-version"), "2026-10-21");
  }
  std::vector<std::string> ids;
  for (const auto& e : *r) ids.push_back(e.id);
  EXPECT_EQ(ids, (std::vector<std::string>{"a-0", "a-1", "a-2", "a-3", "a-4", "m-5", "m-6", "m-7",
                                           "m-8", "m-9"}));
}

TEST_F(SummaryRequest, ModelListsReadTheirEntries) {
  struct Row {
    const char* name;
    bool messages;
    std::string body;
    std::vector<Listed> want;  // empty with `error`
    std::string error;
    std::size_t requests = 1;
  } rows[] = {
      {"chat ignores has_more",
       false,
       R"({"data":[{"id":"b","created":5},{"id":"a"}],"has_more":true,"last_id":"a"})",
       {{"a", std::nullopt, std::nullopt}, {"b", 5, std::nullopt}},
       ""},
      {"names, models/ cut, and what entries declare",
       false,
       R"({"models":[{"name":"models/x","created_at":"2024-03-01"},)"
       R"({"id":"y","name":"models/z","reasoning":{"supported_efforts":["low"]}},)"
       R"({"name":7},"loose",{"id":"models/"}]})",
       {{"", std::nullopt, std::nullopt},
        {"x", 1709251200, std::nullopt},
        {"y", std::nullopt, std::vector<std::string>{"low"}}},
       ""},
      {"data wins over models",
       false,
       R"({"data":[{"id":"d"}],"models":[{"id":"m"}]})",
       {{"d", std::nullopt, std::nullopt}},
       ""},
      {"a messages page without more",
       true,
       R"({"data":[{"id":"c","created_at":"1970-01-02T00:00:00Z"}],"has_more":false,"last_id":"c"})",
       {{"c", 86400, std::nullopt}},
       ""},
      {"has_more not a boolean", true, R"({"data":[],"has_more":"true","last_id":"c"})", {}, ""},
      {"no list", false, R"({"data":{"id":"x"}})", {}, "no list of models in the answer"},
      {"a 200 that is not JSON", true, "<html>", {}, "no list of models in the answer"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    std::unique_ptr<ProviderFixture> provider;
    if (row.messages) {
      provider = std::make_unique<MessagesProvider>();
    } else {
      provider = std::make_unique<ChatCompletionsProvider>();
    }
    provider->answer_models(json_reply(200, row.body));
    auto c = row.messages ? messages_to(*provider) : chat_to(*provider);
    auto r = run(list_models(c));
    EXPECT_EQ(provider->requests().size(), row.requests);
    if (!row.error.empty()) {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error().to_string(), row.error);
      continue;
    }
    ASSERT_TRUE(r.ok()) << r.error().to_string();
    EXPECT_EQ(*r, row.want);
  }
}

TEST_F(SummaryRequest, AFailedPageFailsTheWholeList) {
  MessagesProvider provider;
  provider.answer_models(MessagesProvider::models({"a"}, true, "a"));
  provider.answer_models(json_reply(500, "{}"));
  auto r = run(list_models(messages_to(provider)));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().to_string(), "the provider answered 500");
  EXPECT_EQ(provider.requests().size(), 2u);
}

TEST_F(SummaryRequest, ABadBaseFailsWithTheClientsTextAndSendsNothing) {
  ChatCompletionsProvider provider;
  auto c = chat_to(provider);
  c.base_url = "http://[127.0.0.1";
  auto r = run(list_models(c));
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(r.error().to_string().starts_with("invalid request: ")) << r.error().to_string();
  c.base_url = "ftp://127.0.0.1";
  r = run(list_models(c));
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(r.error().to_string().starts_with("invalid request: ")) << r.error().to_string();
}

// ---------------------------------------------------------------------------------------------
// Transport

TEST_F(SummaryRequest, AClosedPortCannotConnect) {
  std::string base;
  {
    ChatCompletionsProvider gone;
    base = gone.base();
  }
  Connection c;
  c.base_url = base;
  c.model = "m";
  EXPECT_EQ(outcome(check_model(c)),
            "can't connect: is the address right, and the server running?");
  c.style = ApiStyle::Messages;
  EXPECT_EQ(outcome(list_models(c)),
            "can't connect: is the address right, and the server running?");
}

TEST_F(SummaryRequest, AConnectionClosedWithoutAnAnswerGivesTheClientsOwnText) {
  MessagesProvider provider;
  provider.answer(Reply::close());
  auto text = outcome(check_model(messages_to(provider)));
  EXPECT_TRUE(text.starts_with("transfer failed: ")) << text;
  EXPECT_EQ(provider.requests().size(), 1u) << "a failed request was sent again";
}

TEST_F(SummaryRequest, TheTransportsFailuresInPlainWords) {
  namespace bh = base::http;
  struct Row {
    const char* name;
    base::Error error;
    std::string text;
  } rows[] = {
      {"refused", bh::ConnectError{"Connection refused"},
       "can't connect: is the address right, and the server running?"},
      {"refused, with context", base::Error(bh::ConnectError{"x"}).context("summary"),
       "can't connect: is the address right, and the server running?"},
      {"connect time-out", bh::ConnectError{"Connection timed out", true}, "no answer in time"},
      {"overall time-out", bh::TimedOut{600s}, "no answer in time"},
      {"anything else", bh::TransferError{"Recv failure"}, "transfer failed: Recv failure"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(transport_failure(row.error), row.text);
  }
}

TEST_F(SummaryRequest, AHangingProviderRunsOutOfTimeOnTheVirtualClock) {
  struct Row {
    const char* name;
    bool list;
    async::Duration limit;
  } rows[] = {
      {"a summary has 600 s", false, 600s},
      {"a model list has 20 s", true, 20s},
  };
  async::clock::PauseGuard paused;
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    ChatCompletionsProvider provider;
    provider.set_standing_answer(Reply::hang());
    provider.set_standing_models(Reply::hang());
    async::JoinHandle<Result<std::string>> h;
    if (row.list) {
      h = rt_->spawn([](Connection c) -> async::Task<Result<std::string>> {
        auto listing = list_models(std::move(c));
        auto r = co_await listing;
        if (!r.ok()) co_return std::move(r).error();
        co_return std::string("listed");
      }(chat_to(provider)));
    } else {
      h = rt_->spawn([](Connection c) -> async::Task<Result<std::string>> {
        auto writing = summarize(std::move(c), a_call());
        auto r = co_await writing;
        if (!r.ok()) co_return std::move(r).error();
        co_return r->text;
      }(chat_to(provider)));
    }
    ASSERT_TRUE(provider.wait_for_requests(1));
    async::clock::wait_idle();
    async::clock::advance(row.limit - 1ms);
    EXPECT_FALSE(h.is_finished()) << "gave up before its time";
    async::clock::advance(1ms);
    auto joined = async::block_on(std::move(h));
    ASSERT_TRUE(joined.ok());
    ASSERT_FALSE(joined->ok());
    EXPECT_EQ(joined->error().to_string(), "no answer in time");
    EXPECT_TRUE(provider.http().wait_for_client_close(provider.requests()[0].connection));
  }
}

TEST_F(SummaryRequest, DroppingASummaryClosesItsConnectionAndSendsNothingMore) {
  ChatCompletionsProvider provider;
  provider.set_standing_answer(Reply::hang());
  auto h = rt_->spawn(summarize(chat_to(provider), a_call()));
  ASSERT_TRUE(provider.wait_for_requests(1));
  h.abort();
  auto joined = async::block_on(std::move(h));
  EXPECT_FALSE(joined.ok()) << "the summary ended on its own";
  EXPECT_TRUE(provider.http().wait_for_client_close(provider.requests()[0].connection))
      << "the dropped request still holds its connection";
  async::clock::wait_idle();
  EXPECT_EQ(provider.requests().size(), 1u);
}

TEST_F(SummaryRequest, TheKeyNeverReachesALogLine) {
  base::log::Capture capture("trace");
  ChatCompletionsProvider chat;
  MessagesProvider messages;
  chat.answer(json_reply(401, R"({"error":{"message":"bad key sk-test-secret"}})"));
  messages.answer(json_reply(400, R"({"error":{"message":"bad key sk-ant-secret"}})"));
  auto c = chat_to(chat, "sk-test-secret");
  auto m = messages_to(messages);
  m.key = "sk-ant-secret";
  EXPECT_EQ(outcome(check_model(c)), "the API key was refused");
  EXPECT_EQ(outcome(check_model(m)), "bad key \u2026");
  EXPECT_EQ(outcome(list_models(c)), "ok");
  EXPECT_EQ(outcome(list_models(m)), "ok");
  ASSERT_FALSE(capture.lines().empty()) << "nothing was logged: the check proves nothing";
  for (const auto& line : capture.lines()) {
    EXPECT_EQ(line.message.find("secret"), std::string::npos)
        << line.target << ": " << line.message;
  }
}

TEST_F(SummaryRequest, ARedirectToAnotherOriginComesBackAsTheAnswer) {
  for (bool messages : {false, true}) {
    SCOPED_TRACE(messages ? "messages" : "chat completions");
    std::unique_ptr<ProviderFixture> provider;
    if (messages) {
      provider = std::make_unique<MessagesProvider>();
    } else {
      provider = std::make_unique<ChatCompletionsProvider>();
    }
    TestHttpServer other;
    provider->answer(Reply::redirect(307, other.url(provider->answer_path())));
    auto c = messages ? messages_to(*provider) : chat_to(*provider);
    EXPECT_EQ(outcome(check_model(c)), "the provider answered 307");
    EXPECT_TRUE(other.requests().empty()) << "the request, key and all, went to another origin";
  }
}

TEST_F(SummaryRequest, TheKeyGoesOnlyToItsOwnOrigin) {
  ChatCompletionsProvider chat;
  MessagesProvider messages;
  TestHttpServer elsewhere;
  struct Row {
    const char* name;
    Connection connection;
    ProviderFixture& provider;
    std::optional<std::string> key_origin;
    const char* header;
  } rows[] = {
      {"chat, another origin", chat_to(chat), chat, elsewhere.origin(), "Authorization"},
      {"chat, no origin for the key", chat_to(chat), chat, std::nullopt, "Authorization"},
      {"messages, another origin", messages_to(messages), messages, elsewhere.origin(),
       "x-api-key"},
      {"messages, another port", messages_to(messages), messages, "http://127.0.0.1:1",
       "x-api-key"},
  };
  for (auto& row : rows) {
    SCOPED_TRACE(row.name);
    base::log::Capture capture("fenla_core::summarize=warn");
    row.connection.key_origin = row.key_origin;
    EXPECT_EQ(outcome(check_model(row.connection)), "ok");
    const auto got = row.provider.requests().back();
    EXPECT_FALSE(got.header(row.header)) << "the key went to " << row.provider.origin();
    EXPECT_TRUE(capture.contains(base::log::Level::warn, "fenla_core::summarize",
                                 "not sending the API key to " + row.provider.origin()));
  }
  // The same origin written another way still gets it.
  auto c = chat_to(chat);
  c.key_origin = " " + chat.origin() + "/v1/ ";
  EXPECT_EQ(outcome(check_model(c)), "ok");
  EXPECT_EQ(chat.requests().back().header("Authorization"), "Bearer sk-test");
}

TEST_F(SummaryRequest, AKeyThatWouldBreakTheHeaderIsNotSent) {
  ChatCompletionsProvider provider;
  EXPECT_EQ(outcome(check_model(chat_to(provider, "sk-test\r\nX-Injected: 1"))),
            "the API key has characters that can't be sent");
  EXPECT_TRUE(provider.requests().empty());
}

}  // namespace
}  // namespace fenla_core::summarize
