/*
 * Runs a two-step window that mails a sign-in code to an address and then checks the digits typed
 * back. `code_step` picks the step `render` draws. Input events and clicks lead to `send_code` or
 * `verify_code`, which put one task in `pending`, and that task answers through `on_code_sent` or
 * `on_code_checked`. While `pending` is set neither request can start, so both answer handlers
 * clear it before doing anything else. Opening depends on the Shell's `sign_in` wish, and
 * releasing the view withdraws that wish.
 */
#include "fenla_desktop/sign_in/sign_in_window.h"

#include <fmt/format.h>

#include <utility>

#include "base/log.h"
#include "fenla_desktop/auth/records.h"
#include "fenla_desktop/kit/assets.h"
#include "fenla_desktop/kit/text_input.h"
#include "fenla_desktop/kit/ui.h"
#include "fenla_desktop/shell/shell.h"
#include "fenla_desktop/shell/views.h"
#include "fenla_desktop/sign_in/form.h"
#include "kiln/div.h"
#include "kiln/svg.h"

namespace fenla_desktop::sign_in {

namespace {

using kiln::div;
using kiln::Div;
using kiln::px;
using kiln::rgb;
namespace palette = ui::palette;
using text_input::TextInput;
using text_input::TextInputEvent;

const base::log::Logger& log() {
  static const auto logger = base::log::get("fenla_desktop::sign_in");
  return logger;
}

constexpr size_t kCodeLength = 6;
constexpr float kBoxWidth = 40;
constexpr float kBoxHeight = 48;

// A Unicode white-space character starting at `s[i]`; its length in bytes, else 0.
size_t white_space_at(std::string_view s, size_t i) {
  // Goes through unsigned because plain `char` may be signed, which would make bytes from 0x80 up
  // negative in the range test.
  const auto c = static_cast<unsigned char>(s[i]);
  if (c == ' ' || (c >= 0x09 && c <= 0x0D)) return 1;
  const auto rest = s.substr(i);
  for (std::string_view w : {"\u0085", "\u00A0", "\u1680", "\u2000", "\u2001", "\u2002",
                             "\u2003", "\u2004", "\u2005", "\u2006", "\u2007", "\u2008",
                             "\u2009", "\u200A", "\u2028", "\u2029", "\u202F", "\u205F",
                             "\u3000"}) {
    // The caller tries every byte offset. A try in the middle of a character finds nothing,
    // because each of these strings begins with a UTF-8 lead byte and never with a continuation
    // byte.
    if (rest.starts_with(w)) return w.size();
  }
  return 0;
}

Div link(std::string_view id, std::string_view label, bool active,
         std::function<void(const kiln::ClickEvent&, kiln::Window&, kiln::App&)> click) {
  Div d = div()
              .id(kiln::ElementId(std::string(id)))
              .text_size(px(12.5f))
              .font_weight(kiln::FontWeight::medium())
              .child(std::string(label));
  // An inactive link leaves here without accent colour, pointer or click handler, so it shows as
  // plain text and cannot be clicked.
  if (!active) return d;
  return std::move(d)
      .text_color(palette::kAccent)
      .cursor_pointer()
      .hover([](kiln::StylePatch p) { return std::move(p).opacity(0.8f); })
      .on_click(std::move(click));
}

}  // namespace

std::string code_digits(std::string_view text) {
  std::string digits;
  for (char c : text) {
    if (c >= '0' && c <= '9') digits.push_back(c);
    // Tested after each character, so scanning stops at the sixth digit: "Code 123 456, valid 15
    // min" gives "123456" and the 15 is never reached.
    if (digits.size() == kCodeLength) break;
  }
  return digits;
}

bool is_valid_email(std::string_view text) {
  const std::string t = text_input::trim_white_space(text);
  if (t.empty()) return false;
  for (size_t i = 0; i < t.size(); ++i) {
    if (white_space_at(t, i) != 0) return false;
  }
  const auto at = t.find('@');
  if (at == std::string::npos || at == 0) return false;
  const std::string_view domain = std::string_view(t).substr(at + 1);
  if (domain.empty() || domain.find('.') == std::string_view::npos) return false;
  return t.back() != '.';
}

void SignInWindow::open(kiln::App& app) {
  for (kiln::WindowId id : app.windows()) {
    kiln::Window* w = app.window(id);
    // The pointer form of `any_cast` gives null instead of throwing when the window's root is some
    // other view, so other kinds of window are passed over.
    if (!w || w->removed() || !std::any_cast<kiln::Entity<SignInWindow>>(&w->root().handle))
      continue;
    w->activate_window();
    return;
  }
  // Checked only after the search for an open window, so an existing one is brought forward
  // whatever the Shell now wants.
  if (!shell(app).read(app).sign_in) return;
  auto options = form::window_options(kSignInTitle, app);
  auto opened = app.open_window<SignInWindow>(options, [](kiln::Window&, kiln::App& a) {
    return a.new_entity_with<SignInWindow>(
        [](kiln::Context<SignInWindow>& cx) { return SignInWindow(cx); });
  });
  // Shared by the two ways the wish can end here: the window failing to open, and the view being
  // released later. It captures nothing, so the release callback can hold its own copy.
  auto cancel = [](kiln::App& a) {
    shell(a).update(a, [](Shell& s, kiln::Context<Shell>& cx) { s.cancel_sign_in(cx); });
  };
  if (!opened.ok()) {
    log().warn("open sign-in: {}", opened.error().to_string());
    // The wish is withdrawn before the windowless check, so by then the Shell no longer waits for
    // a window that did not open.
    cancel(app);
    Shell::quit_if_windowless(app);
    return;
  }
  (void)opened->update(app, [&](SignInWindow& v, kiln::Window& w, kiln::Context<SignInWindow>& cx) {
    text_input::focus_input(v.email_input, w, cx.app());
    // However the view goes (closed by the user or after success), the wish goes with it.
    v.subscriptions_.push_back(cx.on_release([cancel](SignInWindow&, kiln::App& a) {
      a.defer(cancel);
    }));
  });
}

SignInWindow::SignInWindow(kiln::Context<SignInWindow>& cx) {
  email_input = cx.app().new_entity_with<TextInput>([](kiln::Context<TextInput>& icx) {
    TextInput input("", "Your email", icx);
    input.max_chars = 254;
    return input;
  });
  // Room for a pasted sentence around the code: the digits are taken out after each change.
  code_input = cx.app().new_entity_with<TextInput>([](kiln::Context<TextInput>& icx) {
    TextInput input("", "", icx);
    input.max_chars = 254;
    return input;
  });
  // Both input subscriptions are stored in `subscriptions_`, which ties them to the view's
  // lifetime. The email field acts on Changed and Submit only; Cancel has a meaning just in the
  // code step, where it goes back to the address.
  subscriptions_.push_back(cx.template subscribe<TextInputEvent>(
      email_input, [](SignInWindow& v, kiln::Entity<TextInput>, const TextInputEvent& event,
                      kiln::Context<SignInWindow>& cx) {
        if (event == TextInputEvent::Changed) v.on_email_changed(cx);
        if (event == TextInputEvent::Submit) v.send_code(cx);
      }));
  subscriptions_.push_back(cx.template subscribe<TextInputEvent>(
      code_input, [](SignInWindow& v, kiln::Entity<TextInput>, const TextInputEvent& event,
                     kiln::Context<SignInWindow>& cx) {
        switch (event) {
          case TextInputEvent::Changed: v.on_code_changed(cx); break;
          case TextInputEvent::Submit: v.verify_code(cx); break;
          case TextInputEvent::Cancel: v.use_different_email(cx); break;
        }
      }));
  // `render` reads the Shell's `notice`, so a change in the Shell has to redraw this view too.
  subscriptions_.push_back(cx.observe(
      shell(cx.app()),
      [](SignInWindow&, kiln::Entity<Shell>, kiln::Context<SignInWindow>& cx) { cx.notify(); }));
}

void SignInWindow::on_email_changed(kiln::Context<SignInWindow>& cx) {
  error.clear();
  cx.notify();
}

void SignInWindow::on_code_changed(kiln::Context<SignInWindow>& cx) {
  const std::string text = code_input.read(cx.app()).text;
  const std::string digits = code_digits(text);
  // The field is rewritten only when filtering changed something: "123 456" becomes "123456",
  // while text that is already clean is left alone.
  if (digits != text)
    code_input.update(cx.app(), [&](TextInput& input, kiln::Context<TextInput>& icx) {
      input.set_text(digits, icx);
    });
  error.clear();
  // The sixth digit starts the check without a key press. If a request is already running,
  // `verify_code` returns at once and no second one begins.
  if (digits.size() == kCodeLength) verify_code(cx);
  cx.notify();
}

void SignInWindow::send_code(kiln::Context<SignInWindow>& cx) {
  const std::string address = text_input::trimmed_text(email_input, cx.app());
  // The button, the Submit event and the resend link all end up here, so this is where a second
  // request or a malformed address is stopped. The resend wait is not tested here; the link's
  // handler does that.
  if (pending || !is_valid_email(address)) return;
  error.clear();
  // Origin and address are captured by value, so editing the field or changing the session during
  // the wait does not alter the request under way.
  pending = cx.spawn([origin = shell(cx.app()).read(cx.app()).session.server, address](
                         kiln::WeakEntity<SignInWindow> me, kiln::AsyncApp acx) {
    return request_code(origin, address, std::move(me), std::move(acx));
  });
  cx.notify();
}

void SignInWindow::verify_code(kiln::Context<SignInWindow>& cx) {
  const std::string digits = code_digits(code_input.read(cx.app()).text);
  if (pending || digits.size() != kCodeLength) return;
  const auto& session = shell(cx.app()).read(cx.app()).session;
  // The request id is copied along with the digits, so the code is checked against the request
  // that was current when the check began.
  pending = cx.spawn([origin = session.server, token = session.token, id = request_id, digits](
                         kiln::WeakEntity<SignInWindow> me, kiln::AsyncApp acx) {
    return check_code(origin, token, id, digits, std::move(me), std::move(acx));
  });
  cx.notify();
}

void SignInWindow::use_different_email(kiln::Context<SignInWindow>& cx) {
  // Dropping the task comes first. If it were left running, a late answer to `send_code` would set
  // `code_step` again and pull the user back to the code step.
  pending.reset();
  code_step = false;
  error.clear();
  if (auto* w = cx.app().window_showing(cx.entity_id()))
    text_input::focus_input(email_input, *w, cx.app());
  cx.notify();
}

void SignInWindow::settle_pending() {
  // The answer handlers run inside the very task that `pending` owns. Moving it out and detaching
  // it lets that task finish, and leaves `pending` empty so that new requests are allowed.
  if (auto task = std::exchange(pending, std::nullopt)) task->detach();
}

void SignInWindow::on_code_sent(base::Result<std::pair<std::string, std::string>> result,
                                kiln::Context<SignInWindow>& cx) {
  settle_pending();
  if (!result.ok()) {
    error = auth::shown_text(result.error());
    cx.notify();
    return;
  }
  // Both values are replaced together, so the address shown always belongs to the request id that
  // `verify_code` sends. After a resend, codes are checked against the newer request.
  std::tie(email, request_id) = std::move(result).value();
  // Taken before the timer below starts, so when the timer fires the wait that `can_resend`
  // measures has already run its length.
  code_sent_at = base::async::clock::now();
  code_step = true;
  if (auto* w = cx.app().window_showing(cx.entity_id()))
    text_input::clear_and_focus_input(code_input, *w, cx.app());
  // One render once the wait is over, so "Send a new code" lights up by itself.
  cx.spawn([](kiln::WeakEntity<SignInWindow> me, kiln::AsyncApp acx) -> base::async::Task<void> {
      co_await acx.timer(kResendWait);
      (void)me.update(acx, [](SignInWindow&, kiln::Context<SignInWindow>& c) { c.notify(); });
    }).detach();
  cx.notify();
}

void SignInWindow::on_code_checked(base::Result<void> result, kiln::Context<SignInWindow>& cx) {
  settle_pending();
  if (result.ok()) {
    // This runs during an update of the view itself, so closing its window is deferred. The window
    // is looked up again by entity id then, and nothing happens if it has gone in the meantime.
    cx.app().defer([id = cx.entity_id()](kiln::App& app) {
      if (auto* w = app.window_showing(id)) w->remove_window();
    });
    return;
  }
  // The code step stays open after a failed check. The field is emptied and focused so that
  // another code can be typed at once, and the request id is kept.
  error = auth::shown_text(result.error());
  if (auto* w = cx.app().window_showing(cx.entity_id()))
    text_input::clear_and_focus_input(code_input, *w, cx.app());
  cx.notify();
}

bool SignInWindow::can_resend() const {
  if (pending) return false;
  if (!code_sent_at) return true;
  const auto waited = base::async::clock::now() - *code_sent_at;
  // The cast drops fractions of a second, so 29.9 s counts as 29 and is refused, while 30.0 s is
  // enough.
  return std::chrono::duration_cast<std::chrono::seconds>(waited) >= kResendWait;
}

kiln::AnyElement SignInWindow::render(kiln::Window&, kiln::Context<SignInWindow>& cx) {
  auto& app = cx.app();
  const Shell& s = shell(app).read(app);
  Div root = form::root();
  // Returns nothing while there is no error, so neither step leaves an empty gap for the line.
  auto error_line = [&]() -> std::optional<Div> {
    if (error.empty()) return std::nullopt;
    return form::centered_text(error).mt(px(12)).text_size(px(12)).text_color(palette::kDanger);
  };
  if (!code_step) {
    const bool ready = !pending && is_valid_email(text_input::trimmed_text(email_input, app));
    root = std::move(root)
               .child(kiln::svg().path(std::string(kLogoPath)).size(px(84)).flex_none())
               .child(form::title("Welcome to Fenla"))
               .child(form::centered_text(s.notice == kSessionExpired
                                              ? kSessionExpired
                                              : "Sign in with your email. No password needed.")
                          .text_color(palette::kMuted))
               .child(form::field(email_input))
               .child(form::wide_button(
                   pending ? "Sending…" : "Continue", ready,
                   cx.listener([](SignInWindow& v, const kiln::ClickEvent&, kiln::Window&,
                                  kiln::Context<SignInWindow>& c) { v.send_code(c); })));
    if (auto line = error_line()) root = std::move(root).child(std::move(*line));
    return std::move(root)
        .child(form::spacer())
        .child(form::note("Fenla is invite-only for now."));
  }

  // `on_code_changed` reduces the field to ASCII digits, which is why one byte per box is enough
  // below.
  const std::string& code = code_input.read(app).text;
  Div boxes = div().flex().flex_row().gap(px(6)).position_relative().mt(px(22));
  for (size_t i = 0; i < kCodeLength; ++i) {
    kiln::Rgba border = rgb(0xFFFFFF).with_alpha(0.12f);
    if (!error.empty()) {
      // With 3 digits typed, box 3 is accented as the next to fill. With all 6 typed the index is
      // held at 5, so the last box keeps the accent. An error turns every border red instead.
      border = palette::kDanger;
    } else if (i == std::min(code.size(), kCodeLength - 1)) {
      border = palette::kAccent;
    }
    Div box = div()
                  .id(kiln::ElementId("digit", i))
                  .w(px(kBoxWidth))
                  .h(px(kBoxHeight))
                  .flex()
                  .items_center()
                  .justify_center()
                  .rounded(9)
                  .bg(rgb(0x0F1013))
                  .border(1)
                  .border_color(border)
                  .text_size(px(20))
                  .font_weight(kiln::FontWeight::semibold());
    if (i == 3) box = std::move(box).ml(px(8));
    if (i < code.size()) box = std::move(box).child(code.substr(i, 1));
    boxes = std::move(boxes).child(std::move(box));
  }
  // The real input lies invisible over the whole row: the boxes only draw its text, while focus,
  // typing and pasting go to the input itself.
  boxes = std::move(boxes).child(
      div().absolute().inset(px(0)).flex().opacity(0).child(code_input));

  const bool resend = can_resend();
  root = std::move(root)
             .child(div()
                        .size(px(84))
                        .flex_none()
                        .rounded(9999)
                        .bg(palette::kRaised)
                        .flex()
                        .items_center()
                        .justify_center()
                        .child(ui::icon(ui::Icon::Mail, rgb(0x789DE0), 34)))
             .child(form::title("Check your email"))
             .child(form::centered_text(fmt::format("Enter the 6-digit code we sent to {}.", email))
                        .text_color(palette::kMuted))
             .child(std::move(boxes));
  if (auto line = error_line()) root = std::move(root).child(std::move(*line));
  return std::move(root)
      .child(div()
                 .flex()
                 .flex_row()
                 .gap(px(6))
                 .mt(px(16))
                 .text_color(palette::kFaint)
                 .child(link("resend", "Send a new code", resend,
                             cx.listener([](SignInWindow& v, const kiln::ClickEvent&,
                                            kiln::Window&, kiln::Context<SignInWindow>& c) {
                               // Asked again at the click, since the state may have changed after
                               // the frame that drew the link as active.
                               if (v.can_resend()) v.send_code(c);
                             })))
                 .child(std::string("·"))
                 .child(link("other-email", "Use a different email", true,
                             cx.listener([](SignInWindow& v, const kiln::ClickEvent&,
                                            kiln::Window&, kiln::Context<SignInWindow>& c) {
                               v.use_different_email(c);
                             }))))
      .child(form::spacer())
      .child(form::note(pending ? "Checking…" : "The code works for 15 minutes."));
}

}  // namespace fenla_desktop::sign_in
