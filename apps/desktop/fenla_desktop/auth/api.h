// Every request to the product server, and the rules by which the Shell's server tasks take
// their answers.
//
// Threads: api_request is built on the main thread and awaited by a foreground task; the request
// itself runs on the HTTP runtime. take_answer runs in a Shell update (main thread).
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/async.h"
#include "base/error.h"
#include "base/json_fwd.h"
#include "fenla_core/http.h"
#include "kiln/app.h"

namespace fenla_desktop {
class Shell;
}

namespace fenla_desktop::auth {

// Where a request for `origin` goes: the failover record when `origin`, every trailing "/"
// removed, is byte for byte the record's main origin; otherwise `origin` exactly as given.
fenla_core::http::Server choose_server(std::string_view origin,
                                       const std::shared_ptr<fenla_core::http::Failover>& record);

// `method` `path` to the server's API with `token` as bearer, through the process-wide failover
// record when `server` is its main origin.
base::async::Task<base::Result<base::json::Value>> api_request(
    std::string server, std::optional<std::string> token, std::string path,
    std::optional<base::json::Value> body, std::string method);

// Whether an answer to a request sent with `token` still counts: the Shell holds that token
// (both absent counts as equal).
bool answer_counts(const Shell& shell, const std::optional<std::string>& token);

// The rules for an answer of a Shell task, in a Shell update: dropped (false, nothing notified)
// unless it still counts; a 401 ends the session through check_unauthorized; another error
// becomes the notice and notifies. True only for a success (`error` null) that counts.
bool take_answer(Shell& shell, const std::optional<std::string>& token, const base::Error* error,
                 kiln::Context<Shell>& cx);

}  // namespace fenla_desktop::auth
