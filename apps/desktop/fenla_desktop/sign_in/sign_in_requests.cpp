// The sign-in window's two requests. The check's order is fixed: the Shell is signed in first;
// only when that fails is the session the check created ended on the server (and awaited); only
// then does the window hear. So an error shown after a check never leaves a live token behind.
#include <utility>

#include "base/json.h"
#include "fenla_desktop/auth/api.h"
#include "fenla_desktop/auth/records.h"
#include "fenla_desktop/shell/shell.h"
#include "fenla_desktop/sign_in/sign_in_window.h"

namespace fenla_desktop::sign_in {

namespace json = base::json;

namespace {

base::Result<std::pair<std::string, std::string>> read_request_id(
    base::Result<json::Value> answer, const std::string& address) {
  if (!answer.ok()) return std::move(answer).error();
  const json::Value& v = *answer;
  if (v.is_object()) {
    auto id = v.find("id");
    if (id != v.end() && id->is_string()) return std::pair{address, id->get<std::string>()};
  }
  return base::Error("Update the server to sign in with a code");
}

struct Verified {
  std::string token;
  Principal principal;
};

base::Result<Verified> read_verified(base::Result<json::Value> answer) {
  if (!answer.ok()) return std::move(answer).error();
  const json::Value& v = *answer;
  if (!v.is_object()) return base::Error("Missing session");
  auto token = v.find("token");
  if (token == v.end() || !token->is_string()) return base::Error("Missing session");
  auto found = v.find("principal");
  const json::Value principal = found == v.end() ? json::Value(nullptr) : *found;
  auto read = auth::read_principal(principal);
  if (!read.ok()) return std::move(read).error();
  return Verified{token->get<std::string>(), std::move(read).value()};
}

}  // namespace

base::async::Task<void> request_code(std::string origin, std::string address,
                                     kiln::WeakEntity<SignInWindow> view, kiln::AsyncApp cx) {
  json::Value body = json::Value::object();
  body["email"] = address;
  body["app"] = true;
  auto answer = co_await auth::api_request(origin, std::nullopt, "/auth/request", std::move(body),
                                           "POST");
  auto outcome = read_request_id(std::move(answer), address);
  (void)view.update(cx, [&](SignInWindow& v, kiln::Context<SignInWindow>& c) {
    v.on_code_sent(std::move(outcome), c);
  });
}

base::async::Task<void> check_code(std::string origin, std::optional<std::string> token,
                                   std::string request_id, std::string code,
                                   kiln::WeakEntity<SignInWindow> view, kiln::AsyncApp cx) {
  json::Value body = json::Value::object();
  body["id"] = request_id;
  body["code"] = code;
  body["app"] = true;
  auto answer = co_await auth::api_request(origin, token, "/auth/verify", std::move(body), "POST");
  auto verified = read_verified(std::move(answer));
  base::Result<void> outcome;
  if (!verified.ok()) {
    outcome = std::move(verified).error();
  } else {
    auto app = cx.app();
    if (!app) co_return;
    outcome = shell(*app).update(*app, [&](Shell& s, kiln::Context<Shell>& scx) {
      return s.finish_sign_in(verified->principal, verified->token, scx);
    });
    if (!outcome.ok()) {
      // The server made a session nobody will use: end it before the window says anything.
      auto ended = co_await auth::api_request(origin, verified->token, "/auth/logout",
                                              json::Value::object(), "POST");
      (void)ended;
    }
  }
  (void)view.update(cx, [&](SignInWindow& v, kiln::Context<SignInWindow>& c) {
    v.on_code_checked(std::move(outcome), c);
  });
}

}  // namespace fenla_desktop::sign_in
