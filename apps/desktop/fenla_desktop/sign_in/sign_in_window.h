// The sign-in window: an e-mail address, then the six-digit code mailed to it. It exists only
// while the Shell wants a sign-in; closing it withdraws that wish. At most one request is in
// flight, owned by the view, so closing the window or going back drops it unanswered.
//
// Threads: main thread only (a kiln view; its requests are foreground tasks).
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/async.h"
#include "kiln/app.h"
#include "kiln/element.h"
#include "kiln/window.h"

namespace fenla_desktop::text_input {
class TextInput;
}

namespace fenla_desktop::sign_in {

inline constexpr float kWidth = 400;
inline constexpr float kHeight = 500;
// How long "Send a new code" waits after a code was sent.
inline constexpr auto kResendWait = std::chrono::seconds(30);

// The ASCII digits of `text`, in order, at most six.
std::string code_digits(std::string_view text);
// Not blank, no white space inside, an "@" after the first character followed by a part with a
// ".", and no "." at the end (white space around it is ignored).
bool is_valid_email(std::string_view text);

class SignInWindow {
 public:
  // Brings an open sign-in window forward, or opens one (400 × 500, centred) while the Shell
  // asks for it. Closing it, or failing to open it, withdraws the Shell's request.
  static void open(kiln::App& app);

  explicit SignInWindow(kiln::Context<SignInWindow>& cx);

  void send_code(kiln::Context<SignInWindow>& cx);
  void verify_code(kiln::Context<SignInWindow>& cx);
  void use_different_email(kiln::Context<SignInWindow>& cx);
  // The answers of the two requests; an error is the text shown.
  void on_code_sent(base::Result<std::pair<std::string, std::string>> result,
                    kiln::Context<SignInWindow>& cx);
  void on_code_checked(base::Result<void> result, kiln::Context<SignInWindow>& cx);
  // "Send a new code" may be used now.
  bool can_resend() const;

  kiln::AnyElement render(kiln::Window& window, kiln::Context<SignInWindow>& cx);

  std::string email;  // where the last code went, as sent
  std::string request_id;
  std::optional<base::async::Instant> code_sent_at;
  std::optional<kiln::Task<base::async::Unit>> pending;
  std::string error;
  kiln::Entity<text_input::TextInput> email_input;
  kiln::Entity<text_input::TextInput> code_input;
  bool code_step = false;

 private:
  void on_email_changed(kiln::Context<SignInWindow>& cx);
  void on_code_changed(kiln::Context<SignInWindow>& cx);
  // Ends the task that delivered an answer without aborting it.
  void settle_pending();

  std::vector<kiln::Subscription> subscriptions_;
};

// The two requests' tasks, delivering to `view` (dropped when it is gone).
base::async::Task<void> request_code(std::string origin, std::string address,
                                     kiln::WeakEntity<SignInWindow> view, kiln::AsyncApp cx);
base::async::Task<void> check_code(std::string origin, std::optional<std::string> token,
                                   std::string request_id, std::string code,
                                   kiln::WeakEntity<SignInWindow> view, kiln::AsyncApp cx);

}  // namespace fenla_desktop::sign_in
