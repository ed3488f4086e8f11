/*
 * Sends requests to the product server and decides what a Shell task may do with the answer.
 * api_request picks the target through choose_server and hands everything to the HTTP layer. Back
 * in a Shell update, take_answer first drops answers whose token the Shell no longer holds, and
 * only then looks at the error.
 */
#include "fenla_desktop/auth/api.h"

#include "base/json.h"
#include "fenla_desktop/auth/records.h"
#include "fenla_desktop/shell/shell.h"

namespace fenla_desktop::auth {

namespace http = fenla_core::http;

http::Server choose_server(std::string_view origin, const std::shared_ptr<http::Failover>& record) {
  if (record && http::trim_trailing_slashes(origin) == record->main()) return record;
  return http::Address{std::string(origin)};
}

base::async::Task<base::Result<base::json::Value>> api_request(
    std::string server, std::optional<std::string> token, std::string path,
    std::optional<base::json::Value> body, std::string method) {
  auto target = choose_server(server, http::failover());
  co_return co_await http::request(std::move(target), std::move(token), std::move(path),
                                   std::move(body), std::move(method));
}

bool answer_counts(const Shell& shell, const std::optional<std::string>& token) {
  return shell.session.token == token;
}

bool take_answer(Shell& shell, const std::optional<std::string>& token, const base::Error* error,
                 kiln::Context<Shell>& cx) {
  // Checked before the error, so a late 401 for an old token cannot touch a newer session.
  if (!answer_counts(shell, token)) return false;
  if (!error) return true;
  if (shell.check_unauthorized(*error, token, cx)) return false;
  shell.notice = shown_text(*error);
  cx.notify();
  return false;
}

}  // namespace fenla_desktop::auth
