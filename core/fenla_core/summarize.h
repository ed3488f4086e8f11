// Call summaries by an outside LLM provider the user connects with their own key: the built-in
// providers with their models and effort levels, the connection to a provider with its
// authentication, errors and model lists, and the summary request with the clean-up of its answer.
//
// Everything here is pure data, pure functions, or lazy tasks with no thread of their own: any
// thread may call them, and the tasks may be awaited on any runtime. Dropping a task before it
// ends cancels its request.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/async.h"
#include "base/error.h"
#include "base/http.h"
#include "base/json.h"

namespace fenla_core::summarize {

namespace async = base::async;
namespace json = base::json;

// ---------------------------------------------------------------------------------------------
// Providers and models

// Decides the endpoint paths, the authentication headers and the shapes of request and answer.
enum class ApiStyle : std::uint8_t { Messages = 0, ChatCompletions = 1 };

// The effort levels, lowest first; every list of levels here keeps this order.
inline constexpr std::array<std::string_view, 7> LEVELS = {"none", "minimal", "low", "medium",
                                                           "high", "xhigh",   "max"};

// One model a provider's model list names.
struct Listed {
  std::string id;
  std::optional<std::int64_t> created;  // Unix seconds
  // Absent when the entry says nothing about effort; empty when it says effort is unsupported.
  std::optional<std::vector<std::string>> efforts;

  friend bool operator==(const Listed&, const Listed&) = default;
};

// The levels a model prefix accepts: it matches a model equal to it or followed by "-".
struct EffortRow {
  std::string_view prefix;
  std::span<const std::string_view> levels;
};

// A built-in provider; the table lives for the whole program and never changes.
struct Provider {
  std::string_view id;    // stable: stored settings and key-store accounts use it
  std::string_view name;  // shown
  std::string_view base;  // default API base; empty for "custom"
  std::span<const std::string_view> models;  // default models, in the order offered
  std::span<const EffortRow> efforts;        // searched in order
  std::string_view key_page;                 // where API keys are made; empty for "custom"
  ApiStyle style;

  // The levels to offer for `model`: a listed entry's own levels when `listed` (may be null)
  // has an entry for it that declares some, else the first matching row of `efforts`, else none.
  std::vector<std::string> efforts_for(std::string_view model,
                                       const std::vector<Listed>* listed) const;
  // A replacement for `gone`, a model the user had chosen that `listed` no longer holds, among
  // the defaults and the listed models not already `taken`: the same tier ("opus", "mini", ...)
  // when one fits, else a default model. OpenRouter ids keep their vendor part.
  std::optional<std::string> successor(std::string_view gone, const std::vector<Listed>& listed,
                                       const std::vector<std::string>& taken) const;
};

// The seven built-in providers, in their stored order.
std::span<const Provider> providers();
// The provider with exactly this id (case counts), or null.
const Provider* provider(std::string_view id);

// The entry for `model`: an exact id first, else the first id that is `model` with a date stamp
// ("-YYYYMMDD" or "-YYYY-MM-DD"); null when none.
const Listed* find_listed(const std::vector<Listed>& listed, std::string_view model);
// The effort levels a model-list entry declares, in LEVELS order; none when it says nothing.
std::optional<std::vector<std::string>> efforts_listed(const json::Value& entry);
// A model-list entry's creation time in Unix seconds: an integer "created", else the date of
// "created_at" at midnight UTC.
std::optional<std::int64_t> created(const json::Value& entry);

// The words of a model id: cut at "-", ".", ":", "/" and "_", lower-cased.
std::vector<std::string> model_words(std::string_view id);
// Natural order of ids: runs of digits compare as numbers ("x.10" after "x.9", "a01" = "a1"),
// other runs byte by byte. Negative, zero or positive like strcmp.
int natural_compare(std::string_view a, std::string_view b);
// Whether `a` comes before `b` in the newest-first order of model lists.
bool newest_first(const Listed& a, const Listed& b);

// ---------------------------------------------------------------------------------------------
// The connection to a provider

// Where and how to reach a provider with which model; built by the application per request.
struct Connection {
  std::string base_url;  // trimmed, without trailing "/"
  std::string model;
  std::optional<std::string> key;     // absent or empty: no authentication header
  std::optional<std::string> effort;  // a level of LEVELS; absent: no effort parameter
  ApiStyle style = ApiStyle::ChatCompletions;
  // The only origin the key is sent to; none: the key is sent nowhere. See key_origin_for().
  std::optional<std::string> key_origin;
};

// The origin a key stored for `provider` may go to: a built-in provider's own API origin, or for
// "custom" the origin stored with the key.
std::optional<std::string> key_origin_for(const Provider& provider,
                                          std::optional<std::string> stored_origin);

// A provider answered with a status outside 200-299. Its text is message() alone.
class Refused {
 public:
  Refused(std::string message, std::uint16_t status, std::optional<std::string> param,
          bool mentions_max_completion_tokens)
      : message_(std::move(message)),
        status_(status),
        param_(std::move(param)),
        mentions_max_completion_tokens_(mentions_max_completion_tokens) {}
  const std::string& message() const { return message_; }
  std::uint16_t status() const { return status_; }
  // The "param" string of the provider's error object.
  const std::optional<std::string>& param() const { return param_; }
  // The provider's own message names "max_completion_tokens".
  bool mentions_max_completion_tokens() const { return mentions_max_completion_tokens_; }

 private:
  std::string message_;
  std::uint16_t status_;
  std::optional<std::string> param_;
  bool mentions_max_completion_tokens_;
};

// `request` with the connection's authentication headers. The key goes only to the
// connection's key_origin; elsewhere it is left out with a warning.
base::http::Request authorized(base::http::Request request, const Connection& connection);
// "scheme://host[:port]" of an absolute address (white space around it ignored), the port only
// when not the scheme's default; none without a host or when it is no absolute URL.
std::optional<std::string> origin(std::string_view address);
// `text` with the connection's key (4 bytes or more) replaced by "…", cut to 300 characters.
std::string scrub(std::string_view text, const Connection& connection);
// The text the user sees for a request that got no answer.
std::string transport_failure(const base::Error& error);
// Sends `request` on the shared long-request client and yields the answer's JSON (null when it
// is not JSON); a status outside 200-299 is a Refused.
async::Task<base::Result<json::Value>> send(base::http::Request request, Connection connection);
// The provider's models, sorted by id; at most 5 pages of the Messages style.
async::Task<base::Result<std::vector<Listed>>> list_models(Connection connection);

// ---------------------------------------------------------------------------------------------
// The summary request and answer

// The system instructions of a summary.
extern const std::string_view PROMPT;

// A finished call to summarise, as the caller formats it.
struct CallInput {
  std::string name;
  std::string when;
  std::string duration;
  std::vector<std::string> people;
  std::string transcript;
  std::string instructions;  // the reader's own extra instructions; may be empty
};

struct Reply {
  std::string text;   // tidied, never empty
  std::string model;  // the model that wrote it
};

// What a model answered, and the model the provider says answered when it differs.
struct Answer {
  std::string text;
  std::optional<std::string> model;
};

// The system and user texts are built at once; the request is made when the task runs.
async::Task<base::Result<Reply>> summarize(Connection connection, CallInput call);
// A small request telling whether the provider and model answer at all.
async::Task<base::Result<void>> check_model(Connection connection);
// One request of `system` and `user` with a limit of `limit` tokens.
async::Task<base::Result<Answer>> ask(Connection connection, std::string system, std::string user,
                                      std::uint32_t limit);

// The text for an answer that stopped for `reason` (a JSON value, possibly null) before it was
// done; none when the reason is no such stop.
std::optional<std::string> stopped_short(std::string_view model, const json::Value& reason);
// The answer cleaned: thinking blocks out, "**" out, "- " and "* " items as "• ", lines trimmed
// at their end, the whole trimmed.
std::string tidy(std::string_view text);
// The token-limit key of a chat-completions body for this base address: "max_completion_tokens"
// for OpenAI's own API and Azure's endpoints, else "max_tokens".
std::string_view token_limit_key(std::string_view base_url);

}  // namespace fenla_core::summarize
