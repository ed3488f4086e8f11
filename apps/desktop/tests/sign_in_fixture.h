// A Shell on the headless platform talking to a scripted loopback product server, with the
// helpers the sign-in, account and name scenarios share: pumping until the server's answers
// are in, the Keychain's items, JSON answers and the windows by their view.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "apple/security.h"
#include "base/http_settled.h"
#include "base/json.h"
#include "fenla_desktop/auth/records.h"
#include "fenla_desktop/auth/session_item.h"
#include "fenla_desktop/call/call.h"
#include "fenla_desktop/kit/assets.h"
#include "fenla_desktop/kit/text_input.h"
#include "fenla_desktop/onboarding/onboarding.h"
#include "fenla_desktop/shell/shell.h"
#include "fenla_desktop/shell/views.h"
#include "fenla_desktop/sign_in/sign_in_window.h"
#include "kiln/text.h"
#include "shell_harness.h"
#include "support/product_server.h"

namespace fenla_desktop::testing {

inline constexpr const char* kToken = "tok-ada-1";

inline support::Reply json_reply(int status, std::string body) {
  auto r = support::Reply::text(status, std::move(body), "application/json");
  return r;
}

inline std::string principal_json(const char* id, const char* name) {
  return std::string(R"({"id":")") + id + R"(","name":")" + name +
         R"(","kind":"user","email":"ada@example.org"})";
}

inline std::string room_json(const std::string& id, const std::string& name,
                             const std::string& owner = "u-ada") {
  return R"({"id":")" + id + R"(","name":")" + name + R"(","kind":"private","owner":")" + owner +
         R"("})";
}

struct SignInFixture : ShellFixture {
  SignInFixture() : ShellFixture("sign-in", std::make_shared<kiln::PangoTextSystem>()) {
    t.set_assets(std::make_shared<Assets>());
    // Calls are counted, never made: no engine starts in these scenarios.
    call::set_engine_factory(t.app(), [this]() -> base::Result<call::EngineAndEvents> {
      ++calls_started;
      return base::Error("no call engine here");
    });
    t.platform().test_dispatcher()->set_on_post([w = wake_] { w->notify(); });
    server.on_arrival([w = wake_] { w->notify(); });
  }

  // The Shell on this fixture's server; signed in with kToken when `signed_in`.
  void start(bool signed_in, store::Store st = {}) {
    auto s = session_for(server.origin());
    s.name = "";
    if (signed_in) s.token = kToken;
    make_shell(s, st);
  }

  // Runs the app until `done` holds. Between rounds it sleeps until something happens that can
  // change the answer (work posted to the main thread, a request at the server); the long limit
  // only guards against a hang.
  bool pump_until(const std::function<bool()>& done, const char* what) {
    const auto guard = std::chrono::steady_clock::now() + kGuard;
    for (;;) {
      const uint64_t seen = wake_->count();
      t.run_until_parked();
      if (done()) return true;
      if (!wake_->wait_past(seen, guard)) break;
    }
    ADD_FAILURE() << "gave up waiting for " << what;
    return false;
  }
  bool pump_requests(std::string_view path, size_t n) {
    return pump_until([&] { return server.count(path) >= n; }, "the server's requests");
  }
  // Lets every request to the server that is on its way land and what it wakes run to the end.
  void settle() { settle_requests(server.origin()); }
  // The same while `held` requests stay held at the server.
  void settle_all_but(size_t held) { settle_requests(server.origin(), held); }

  // service → value of the session items of `origin`'s account (this fixture's server's).
  std::map<std::string, std::string> keychain(std::string origin = "") {
    std::map<std::string, std::string> out;
    const auto account = store::session_account(origin.empty() ? server.origin() : origin);
    for (auto& item : apple::control::keychain_items()) {
      if (std::get<std::string>(item.at(apple::kSecAttrAccount)) != account) continue;
      auto& data = std::get<apple::NSData>(item.at(apple::kSecValueData)).vec();
      out[std::get<std::string>(item.at(apple::kSecAttrService))] =
          std::string(data.begin(), data.end());
    }
    return out;
  }

  template <class V>
  std::vector<kiln::WindowId> windows_of() {
    std::vector<kiln::WindowId> out;
    for (auto id : t.app().windows()) {
      auto* w = t.app().window(id);
      if (w && !w->removed() && std::any_cast<kiln::Entity<V>>(&w->root().handle))
        out.push_back(id);
    }
    return out;
  }
  template <class V>
  const V& view(kiln::WindowId id) {
    auto* w = t.app().window(id);
    return std::any_cast<kiln::Entity<V>>(&w->root().handle)->read(t.app());
  }
  template <class V>
  kiln::Entity<V> entity(kiln::WindowId id) {
    return *std::any_cast<kiln::Entity<V>>(&t.app().window(id)->root().handle);
  }
  kiln::test::TestWindow window(kiln::WindowId id) { return kiln::test::TestWindow(t, id); }

  void ask_for_sign_in() {
    update([](Shell& s, kiln::Context<Shell>& cx) { s.request_sign_in(cx); });
    t.run_until_parked();
  }

  support::ProductServer server;
  int calls_started = 0;

 private:
  // Past the hang report (at 90 s), short of the test's limit (120 s): a hang shows its stacks and
  // then what it waited for.
  static constexpr std::chrono::seconds kGuard{100};

  // Counts what other threads tell the test thread, so a wait sleeps until the next one.
  struct Wake {
    std::mutex m;
    std::condition_variable cv;
    uint64_t n = 0;
    void notify() {
      {
        std::lock_guard lock(m);
        ++n;
      }
      cv.notify_all();
    }
    uint64_t count() {
      std::lock_guard lock(m);
      return n;
    }
    // False when `guard` passed before anything after `seen` happened.
    bool wait_past(uint64_t seen, std::chrono::steady_clock::time_point guard) {
      std::unique_lock lock(m);
      return cv.wait_until(lock, guard, [&] { return n != seen; });
    }
  };
  std::shared_ptr<Wake> wake_ = std::make_shared<Wake>();
};

}  // namespace fenla_desktop::testing
