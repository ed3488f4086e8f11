// The Summaries tab's providers: their cards, keys, model setups, tests, lists and adding.
#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <chrono>

#include "base/log.h"
#include "fenla_core/http.h"
#include "fenla_desktop/kit/ui.h"
#include "fenla_desktop/settings/setters.h"
#include "fenla_desktop/settings/settings.h"
#include "fenla_desktop/settings/summaries.h"
#include "fenla_desktop/settings/summarizer.h"

namespace fenla_desktop::settings {

using kiln::div;
using kiln::Div;
using kiln::px;
using kiln::rgb;
namespace summarize = fenla_core::summarize;
using text_input::TextInputEvent;

namespace {

using namespace colors;

// Holds a replacement clock for the app; add_model falls back to system_ms when none was set.
struct WallClockGlobal {
  WallClock now;
};

// Milliseconds since the epoch. A system clock set before 1970 gives 0, where a plain cast would
// wrap to a huge number.
std::uint64_t system_ms() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(since).count();
  return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

// Strips spaces and the control characters from tab to carriage return at both ends and leaves
// inner ones alone: " a b\n" becomes "a b". Text made only of these comes back empty, which
// callers treat as nothing entered.
std::string trimmed(std::string_view s) {
  const auto space = [](char c) { return c == ' ' || (c >= '\t' && c <= '\r'); };
  while (!s.empty() && space(s.front())) s.remove_prefix(1);
  while (!s.empty() && space(s.back())) s.remove_suffix(1);
  return std::string(s);
}

// Works byte by byte. The cast to unsigned char is needed because std::tolower is undefined for
// negative values other than EOF, and a char above 127 may be negative.
std::string lower(std::string s) {
  for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// The one form in which key, test and listing errors are turned into text for the cards.
std::string with_causes(const base::Error& e) { return e.to_string(); }

// Returns a pointer into the stored settings, or nullptr when the provider is not connected. Look
// it up again after a Shell update that may change the providers, as save_key does after
// commit_address.
const store::ConnectedProvider* connected_of(const store::SummarySettings& s,
                                             std::string_view id) {
  for (const auto& p : s.providers)
    if (p.id == id) return &p;
  return nullptr;
}

// Runs a provider request on the HTTP client's runtime and hands back its outcome.
template <class T>
base::async::Task<base::Result<T>> on_http_runtime(base::async::Task<base::Result<T>> request) {
  // Without a runtime the request is never started and the runtime's error becomes the outcome.
  auto rt = fenla_core::http::runtime();
  if (!rt.ok()) co_return std::move(rt).error();
  // There are two layers of failure: the spawned task may end without a result, which is reported
  // with added context, or it may finish and hand over the request's own success or error.
  auto joined = co_await rt->spawn(std::move(request));
  if (!joined.ok()) co_return std::move(joined).error().context("request task ended");
  co_return std::move(joined).value();
}

// The real network calls, used by test_model and list_models when requests_ has no function of its
// own for the job.
ProviderRequests default_requests() {
  return ProviderRequests{
      [](summarize::Connection c) {
        return on_http_runtime(summarize::list_models(std::move(c)));
      },
      [](summarize::Connection c) {
        return on_http_runtime(summarize::check_model(std::move(c)));
      },
  };
}

// The connection a listing uses: none without an address.
std::optional<summarize::Connection> list_connection(const summarize::Provider& provider,
                                                     const store::ConnectedProvider* connected) {
  // The connected provider's own address comes first and the provider's base is the fallback.
  // Trailing slashes are dropped, so an address ending in "/v1//" ends in "/v1".
  std::string address = connected ? trimmed(connected->base_url) : std::string();
  if (address.empty()) address = provider_base(provider);
  while (!address.empty() && address.back() == '/') address.pop_back();
  // Checked after the slashes are gone, so an address of only "/" also counts as none.
  if (address.empty()) return std::nullopt;
  // A setup-less resolve: the same key and origin rules as a model's requests.
  ResolvedSetup resolved{"", std::nullopt, 0, address, &provider};
  auto c = request_setup(resolved);
  // A listing is about no single model, so the connection goes out without one.
  c.model.clear();
  return c;
}

Div caption(std::string text, kiln::Rgba colour) {
  return div().text_size(px(11.5f)).text_color(colour).child(std::move(text));
}

// Only the look: render_adding attaches a click handler for "List all models…" and leaves it off
// for "Listing…", so a running request cannot be started again from there.
Div list_models_button(std::string label) {
  return div()
      .id("list-models")
      .flex()
      .flex_row()
      .items_center()
      .h(px(22))
      .padding_x(px(8))
      .rounded(6)
      .text_size(px(11.5f))
      .text_color(kSecondary)
      .bg(kPill)
      .cursor_pointer()
      .hover([](kiln::StylePatch p) { return std::move(p).opacity(0.88f); })
      .child(std::move(label));
}

}  // namespace

// Sets the clock that add_model asks for the floor it passes to add_model_setup.
void set_wall_clock(kiln::App& app, WallClock clock) {
  app.set_global(WallClockGlobal{std::move(clock)});
}

// A reference into the Shell's store and not a copy, so it shows each change at once. Take what
// you need from it before a Shell update that changes the providers.
const store::SummarySettings& Settings::summary_settings(kiln::App& app) const {
  return shell_.read(app).store.summaries;
}

// ---- keys and providers

const kiln::Entity<text_input::TextInput>& Settings::key_input(const std::string& provider_id,
                                                                kiln::Context<Settings>& cx) {
  // Each provider's field is made on first use and then kept, so typed text survives redraws and
  // its events are subscribed to once.
  if (auto it = key_inputs_.find(provider_id); it != key_inputs_.end()) return it->second;
  auto input = new_text_input(cx.app(), "", "Paste the API key", 400, true);
  // The event does not say which provider it is for, so the handler carries the id itself.
  subscriptions_.push_back(cx.template subscribe<TextInputEvent>(
      input, [provider_id](Settings& s, kiln::Entity<text_input::TextInput>,
                           const TextInputEvent& event, kiln::Context<Settings>& cx) {
        s.on_save_key(provider_id, event, cx);
      }));
  return key_inputs_.emplace(provider_id, std::move(input)).first->second;
}

// The provider is connected before the form opens, because start_adding looks in the stored
// settings for the models already set up.
void Settings::connect(const std::string& provider_id, kiln::Context<Settings>& cx) {
  shell_.update(cx, [&](Shell& shell, kiln::Context<Shell>& scx) {
    connect_provider(shell, provider_id, scx);
  });
  start_adding(provider_id, cx);
}

// Moves the typed address into the Shell. Saving a key, testing a custom model and asking for the
// full list go through here first, so they work with the address on screen and not with an older
// one.
void Settings::commit_address(kiln::Context<Settings>& cx) {
  const std::string text = trimmed(address_input_.read(cx).text);
  const auto* custom = connected_of(summary_settings(cx), "custom");
  // An unchanged address must stop here, or each of those callers would throw away the model list
  // and the test results for nothing.
  if (!custom || custom->base_url == text) return;
  shell_.update(cx, [&](Shell& shell, kiln::Context<Shell>& scx) {
    set_provider_address(shell, "custom", text, scx);
  });
  // The list and the test results came from the old address and say nothing about the new one.
  forget_listing("custom");
  forget_provider_checks("custom", cx);
}

void Settings::on_address_input(TextInputEvent event, kiln::Context<Settings>& cx) {
  switch (event) {
    // Nothing is stored while typing; the redraw lets the card compare the text with the stored
    // address and show its "Press Enter" hint.
    case TextInputEvent::Changed:
      cx.notify();
      break;
    // The list is asked for with `user` false, so it loads without switching the add form to the
    // full list. It is requested even when the address did not change.
    case TextInputEvent::Submit:
      commit_address(cx);
      if (const auto* p = summarize::provider("custom")) list_models(*p, false, cx);
      cx.notify();
      break;
    // Puts the stored address back in the field, or empties it when the custom provider is not
    // connected.
    case TextInputEvent::Cancel: {
      const auto* custom = connected_of(summary_settings(cx), "custom");
      std::string stored = custom ? custom->base_url : std::string();
      address_input_.update(cx, [&](text_input::TextInput& input,
                                    kiln::Context<text_input::TextInput>& icx) {
        input.set_text(std::move(stored), icx);
      });
      cx.notify();
      break;
    }
  }
}

// Writes the typed key, and only after that succeeds clears the field, tells Summaries and drops
// what was learnt with the old key. An early return leaves the typed text in place for another
// try.
void Settings::save_key(const std::string& provider_id, kiln::Context<Settings>& cx) {
  auto it = key_inputs_.find(provider_id);
  // The field exists once a card has drawn it; before that there is nothing to save.
  if (it == key_inputs_.end()) return;
  const auto input = it->second;
  const std::string key = trimmed(input.read(cx).text);
  if (key.empty()) return;
  std::optional<std::string> origin;
  std::string value = key;
  if (provider_id == "custom") {
    // The address is committed first so the key is bound to the one on screen, and the settings
    // are then read again because the commit may have changed them.
    commit_address(cx);
    const auto* custom = connected_of(summary_settings(cx), "custom");
    origin = summarize::origin(custom ? custom->base_url : std::string());
    // With no origin there is nothing to bind the key to, so it is not written at all.
    if (!origin) {
      key_message_ = {provider_id, "Put in the address first: the key goes only there."};
      cx.notify();
      return;
    }
    // The custom key is stored as two lines, the origin and then the key, which ties it to one
    // address. Other providers store the bare key.
    value = fmt::format("{}\n{}", *origin, key);
  }
  if (auto written = summaries::write_key(provider_id, value); !written.ok()) {
    key_message_ = {provider_id,
                    fmt::format("Couldn't save the key: {}", with_causes(written.error()))};
    cx.notify();
    return;
  }
  input.update(cx, [](text_input::TextInput& i, kiln::Context<text_input::TextInput>& icx) {
    i.set_text("", icx);
  });
  key_message_.reset();
  // The cards read the key's state from Summaries, so it has to learn of the new key and, for the
  // custom provider, its origin.
  summaries::Summaries::global(cx.app())
      .update(cx, [&](summaries::Summaries& s, kiln::Context<summaries::Summaries>& scx) {
        s.remember_key(provider_id, origin, scx);
      });
  // This also clears the mark that the list was asked for, so the next draw can request it with
  // the new key.
  forget_listing(provider_id);
  forget_provider_checks(provider_id, cx);
  cx.notify();
}

// Typing clears the message, whichever provider it was about, since one slot serves them all.
// Enter saves, and Cancel does nothing here.
void Settings::on_save_key(const std::string& provider_id, TextInputEvent event,
                           kiln::Context<Settings>& cx) {
  if (event == TextInputEvent::Changed) {
    key_message_.reset();
    cx.notify();
  } else if (event == TextInputEvent::Submit) {
    save_key(provider_id, cx);
  }
}

void Settings::remove_key(const std::string& provider_id, kiln::Context<Settings>& cx) {
  // Only a removal that took (or found nothing) counts: a key left in the Keychain would still go
  // out with every request, so the card keeps showing it.
  if (auto removed = summaries::delete_key(provider_id); !removed.ok()) {
    key_message_ = {provider_id,
                    fmt::format("Couldn't remove the key: {}", with_causes(removed.error()))};
    cx.notify();
    return;
  }
  // The message may belong to another provider's card, and then it stays.
  if (key_message_ && key_message_->first == provider_id) key_message_.reset();
  forget_listing(provider_id);
  forget_provider_checks(provider_id, cx);
  // render_provider and list_on_render ask Summaries for the key's state, so the removal has to be
  // told there too.
  summaries::Summaries::global(cx.app())
      .update(cx, [&](summaries::Summaries& s, kiln::Context<summaries::Summaries>& scx) {
        s.forget_key(provider_id, scx);
      });
  cx.notify();
}

void Settings::disconnect(const std::string& provider_id, kiln::Context<Settings>& cx) {
  // The key goes first: a provider whose key could not be removed stays connected, so its key is
  // never left behind unseen.
  if (auto removed = summaries::delete_key(provider_id); !removed.ok()) {
    key_message_ = {provider_id,
                    fmt::format("Couldn't remove the key: {}", with_causes(removed.error()))};
    cx.notify();
    return;
  }
  // Must come before remove_provider: the setups are found through the connected provider, and
  // once it is gone their results and tasks would stay behind.
  forget_provider_checks(provider_id, cx);
  shell_.update(cx, [&](Shell& shell, kiln::Context<Shell>& scx) {
    remove_provider(shell, provider_id, scx);
  });
  summaries::Summaries::global(cx.app())
      .update(cx, [&](summaries::Summaries& s, kiln::Context<summaries::Summaries>& scx) {
        s.forget_key(provider_id, scx);
      });
  // An add form open for another provider is left alone.
  if (adding_ == provider_id) adding_.reset();
  forget_listing(provider_id);
  // forget_listing keeps this mark, so it is cleared here and a provider connected again starts
  // with the short list of offers.
  full_lists_.erase(provider_id);
  // The field is emptied but kept in the map, because its subscription lives on and key_input
  // hands the same field out again after a reconnect.
  if (auto it = key_inputs_.find(provider_id); it != key_inputs_.end()) {
    it->second.update(cx, [](text_input::TextInput& i, kiln::Context<text_input::TextInput>& icx) {
      i.set_text("", icx);
    });
  }
  if (provider_id == "custom") {
    address_input_.update(cx, [](text_input::TextInput& i,
                                 kiln::Context<text_input::TextInput>& icx) { i.set_text("", icx); });
  }
  key_message_.reset();
  cx.notify();
}

// Takes away both the result and the task, stored under names such as "check-7". Called whenever
// the model, effort, key or address a test relied on changes.
void Settings::forget_check(std::uint64_t setup_id) {
  checks_.erase(setup_id);
  tasks_.erase(fmt::format("check-{}", setup_id));
}

// Finds the setups through the stored settings, so it has to run while the provider is still
// connected; otherwise it does nothing.
void Settings::forget_provider_checks(const std::string& provider_id,
                                      kiln::Context<Settings>& cx) {
  if (const auto* connected = connected_of(summary_settings(cx), provider_id))
    for (const auto& setup : connected->models) forget_check(setup.id);
}

// ---- model setups

void Settings::test_model(std::uint64_t setup_id, kiln::Context<Settings>& cx) {
  // Resolved once to learn which provider the setup belongs to and again after the commit, because
  // a custom address may just have changed and the first result would still carry the old one.
  auto first = resolve_summarizer(summary_settings(cx).providers, setup_id);
  if (!first) return;
  if (first->provider->id == "custom") commit_address(cx);
  auto resolved = resolve_summarizer(summary_settings(cx).providers, setup_id);
  if (!resolved) return;
  auto connection = request_setup(*resolved);
  // Set after commit_address, which drops the custom provider's results when the address changes
  // and would take this mark with it.
  checks_[setup_id] = Testing{};
  // Testing and listing each check for their own function, so requests_ may replace one and leave
  // the other to the default.
  auto requests = requests_.check ? requests_ : default_requests();
  auto check = requests.check;
  // One entry per setup: a new test replaces the task of the one before. The task holds the view
  // weakly, and the result of the update is ignored, so a closed window needs no handling.
  tasks_.insert_or_assign(
      fmt::format("check-{}", setup_id),
      cx.spawn([check, connection, setup_id](kiln::WeakEntity<Settings> me,
                                             kiln::AsyncApp acx) mutable
               -> base::async::Task<base::async::Unit> {
        auto request = check(std::move(connection));
        auto outcome = co_await std::move(request);
        (void)me.update(acx, [&](Settings& s, kiln::Context<Settings>& scx) {
          s.apply_model_check(setup_id, std::move(outcome), scx);
        });
        co_return base::async::Unit{};
      }));
  cx.notify();
}

// Replaces Testing with the outcome. This runs from inside the task, whose entry stays in tasks_
// until the next test replaces it or forget_check removes it.
void Settings::apply_model_check(std::uint64_t setup_id, base::Result<void> outcome,
                                 kiln::Context<Settings>& cx) {
  if (outcome.ok())
    checks_[setup_id] = Answered{};
  else
    checks_[setup_id] = CheckFailed{with_causes(outcome.error())};
  cx.notify();
}

// The result is dropped by setup id alone, so this also works after the setup has left the
// settings.
void Settings::remove_model(std::uint64_t setup_id, kiln::Context<Settings>& cx) {
  shell_.update(cx, [&](Shell& shell, kiln::Context<Shell>& scx) {
    remove_model_setup(shell, setup_id, scx);
  });
  forget_check(setup_id);
  cx.notify();
}

// Keeps the setup and its id and changes only which model it names, as the "Use ..." button asks
// when a model is no longer offered.
void Settings::replace_model(std::uint64_t setup_id, std::string model,
                             kiln::Context<Settings>& cx) {
  // The new model's effort levels are worked out before the Shell is updated and passed along with
  // the name. They are empty when the setup no longer resolves.
  auto resolved = resolve_summarizer(summary_settings(cx).providers, setup_id);
  std::vector<std::string> efforts;
  if (resolved)
    efforts = resolved->provider->efforts_for(model, listed_models(resolved->provider->id));
  shell_.update(cx, [&](Shell& shell, kiln::Context<Shell>& scx) {
    set_setup_model(shell, setup_id, std::move(model), efforts, scx);
  });
  // The last test was answered by the old model.
  forget_check(setup_id);
  cx.notify();
}

// No effort means the "Default" chip, which clears the stored level. The test result goes either
// way, since it was obtained with the previous choice.
void Settings::choose_effort(std::uint64_t setup_id, std::optional<std::string> effort,
                             kiln::Context<Settings>& cx) {
  forget_check(setup_id);
  shell_.update(cx, [&](Shell& shell, kiln::Context<Shell>& scx) {
    if (effort)
      set_effort(shell, setup_id, std::move(*effort), scx);
    else
      clear_effort(shell, setup_id, scx);
  });
  cx.notify();
}

// ---- model lists and adding

void Settings::list_models(const summarize::Provider& provider, bool user,
                           kiln::Context<Settings>& cx) {
  // `user` is true for a click on "List all models…" and false for listings the window starts by
  // itself. The id is copied because the task outlives this call.
  const std::string id(provider.id);
  if (user) {
    // The commit comes before the look at the stored list: a changed address drops that list, and
    // an old one would otherwise be shown for the new address.
    if (id == "custom") commit_address(cx);
    full_lists_.insert(id);
    // A usable list is already here, so marking it as full and drawing again is enough; no request
    // goes out.
    if (listed_models(id)) {
      cx.notify();
      return;
    }
  }
  // Marked before the address is checked, so a provider without one is not tried again on each
  // draw. forget_listing takes the mark away.
  lists_asked_.insert(id);
  auto connection = list_connection(provider, connected_of(summary_settings(cx), id));
  if (!connection) return;
  // Lets the add form show "Listing…" until apply_model_list or forget_listing clears it.
  listing_.insert(id);
  auto requests = requests_.list ? requests_ : default_requests();
  auto list = requests.list;
  tasks_.insert_or_assign(
      fmt::format("list-{}", id),
      cx.spawn([list, connection = std::move(*connection), id](kiln::WeakEntity<Settings> me,
                                                              kiln::AsyncApp acx) mutable
               -> base::async::Task<base::async::Unit> {
        auto request = list(std::move(connection));
        auto outcome = co_await std::move(request);
        (void)me.update(acx, [&](Settings& s, kiln::Context<Settings>& scx) {
          s.apply_model_list(id, std::move(outcome), scx);
        });
        co_return base::async::Unit{};
      }));
  // Listings the window starts by itself come from a draw or from a handler that notifies on its
  // own, so only a click needs a redraw here.
  if (user) cx.notify();
}

// Stores the list or the error text, and on success first clears stored efforts that the list
// rules out.
void Settings::apply_model_list(const std::string& provider_id,
                                base::Result<std::vector<summarize::Listed>> outcome,
                                kiln::Context<Settings>& cx) {
  listing_.erase(provider_id);
  if (outcome.ok()) {
    // The ids are collected first and cleared after the loop, because the Shell update changes the
    // very setups being walked.
    std::vector<std::uint64_t> cleared;
    if (const auto* connected = connected_of(summary_settings(cx), provider_id)) {
      for (const auto& setup : connected->models) {
        if (!setup.effort) continue;
        const auto* listed = summarize::find_listed(*outcome, setup.model);
        // An unlisted model, or one listed without effort information, proves nothing, so its
        // effort stays. With listed levels "low" and "medium", a stored "high" is cleared.
        if (!listed || !listed->efforts) continue;
        const auto& levels = *listed->efforts;
        if (std::find(levels.begin(), levels.end(), *setup.effort) == levels.end())
          cleared.push_back(setup.id);
      }
    }
    if (!cleared.empty()) {
      shell_.update(cx, [&](Shell& shell, kiln::Context<Shell>& scx) {
        clear_efforts(shell, cleared, scx);
      });
      // Those tests ran with an effort that is no longer set.
      for (auto id : cleared) forget_check(id);
    }
    // The list is moved only now, because the loop above still looked models up in it.
    model_lists_.insert_or_assign(provider_id, ModelList(std::move(*outcome)));
  } else {
    // The error takes the place of any earlier list, so listed_models then reports none.
    model_lists_.insert_or_assign(provider_id, ModelList(with_causes(outcome.error())));
  }
  cx.notify();
}

// Returns nullptr when the list was never fetched, failed or came back empty, so an empty answer
// does not make every model look withdrawn. The pointer is into model_lists_ and is good only
// until that entry is replaced or erased.
const std::vector<summarize::Listed>* Settings::listed_models(std::string_view id) const {
  auto it = model_lists_.find(std::string(id));
  if (it == model_lists_.end()) return nullptr;
  const auto* list = std::get_if<std::vector<summarize::Listed>>(&it->second);
  return list && !list->empty() ? list : nullptr;
}

// Clears the list, the asked and running marks and the task together. With the asked mark gone,
// list_on_render may request the list again.
void Settings::forget_listing(const std::string& provider_id) {
  model_lists_.erase(provider_id);
  lists_asked_.erase(provider_id);
  listing_.erase(provider_id);
  tasks_.erase(fmt::format("list-{}", provider_id));
}

// Keeps the provider's own order and drops names a fetched list lacks. With own names a and b and
// a list of b and c the result is just b; without a list it is a and b.
std::vector<std::string> Settings::offered_models(const summarize::Provider& provider) const {
  std::vector<std::string> out;
  const auto* listed = listed_models(provider.id);
  for (auto model : provider.models)
    if (!listed || summarize::find_listed(*listed, model)) out.emplace_back(model);
  return out;
}

// Opens the add form with the first offered model that is not set up yet: offers a and b with a
// taken give b. If all are taken the field starts empty.
void Settings::start_adding(const std::string& provider_id, kiln::Context<Settings>& cx) {
  std::vector<std::string> taken;
  if (const auto* connected = connected_of(summary_settings(cx), provider_id))
    for (const auto& setup : connected->models) taken.push_back(setup.model);
  std::string first;
  if (const auto* provider = summarize::provider(provider_id)) {
    for (auto& name : offered_models(*provider)) {
      if (std::find(taken.begin(), taken.end(), name) == taken.end()) {
        first = std::move(name);
        break;
      }
    }
  }
  model_input_.update(cx, [&](text_input::TextInput& i, kiln::Context<text_input::TextInput>& icx) {
    i.set_text(std::move(first), icx);
  });
  // There is one add form and one model field for all providers, so opening it here closes it
  // elsewhere.
  adding_ = provider_id;
  cx.notify();
}

// Only fills the field; the model is added by the Add button or Enter.
void Settings::pick_offer(std::string model, kiln::Context<Settings>& cx) {
  model_input_.update(cx, [&](text_input::TextInput& i, kiln::Context<text_input::TextInput>& icx) {
    i.set_text(std::move(model), icx);
  });
  cx.notify();
}

// An empty name leaves the form open, while a name of any other kind is accepted, whether or not
// it is among the offers.
void Settings::add_model(kiln::Context<Settings>& cx) {
  if (!adding_) return;
  std::string model = trimmed(model_input_.read(cx).text);
  if (model.empty()) return;
  auto* clock = cx.app().try_global<WallClockGlobal>();
  const std::uint64_t floor = clock ? clock->now() : system_ms();
  // Copied so the id does not depend on adding_, which is cleared below.
  const std::string provider_id = *adding_;
  shell_.update(cx, [&](Shell& shell, kiln::Context<Shell>& scx) {
    add_model_setup(shell, provider_id, std::move(model), floor, scx);
  });
  adding_.reset();
  cx.notify();
}

// The typed text may stay in the field, as start_adding overwrites it the next time.
void Settings::cancel_adding(kiln::Context<Settings>& cx) {
  adding_.reset();
  cx.notify();
}

void Settings::on_model_input(TextInputEvent event, kiln::Context<Settings>& cx) {
  switch (event) {
    // The redraw filters the offered chips by the new text.
    case TextInputEvent::Changed:
      cx.notify();
      break;
    case TextInputEvent::Submit:
      add_model(cx);
      break;
    case TextInputEvent::Cancel:
      cancel_adding(cx);
      break;
  }
}

// Starts the listings a draw finds missing. Each provider is asked once; after that forget_listing
// has to clear its mark, which happens when its key or address changes.
void Settings::list_on_render(const store::SummarySettings& summaries,
                              kiln::Context<Settings>& cx) {
  auto keys = summaries::Summaries::global(cx.app());
  std::vector<const summarize::Provider*> due;
  for (const auto& connected : summaries.providers) {
    const auto* provider = summarize::provider(connected.id);
    // Without this check each draw would start another request. Ids that match no known provider
    // are skipped too.
    if (!provider || lists_asked_.contains(connected.id)) continue;
    bool ready = false;
    // The custom provider needs only an address to be listed, while the others need a key that is
    // not absent.
    if (connected.id == "custom") {
      ready = !trimmed(connected.base_url).empty();
    } else {
      ready = !std::holds_alternative<summaries::Absent>(
          keys.update(cx, [&](summaries::Summaries& s, kiln::Context<summaries::Summaries>&) {
            return s.key(connected.id);
          }));
    }
    if (ready) due.push_back(provider);
  }
  // `user` is false, so no redraw is requested from within a draw and the add form keeps its short
  // list.
  for (const auto* provider : due) list_models(*provider, false, cx);
}

// ---- drawing

kiln::AnyElement Settings::render_provider(const summarize::Provider& provider,
                                           const store::ConnectedProvider& connected,
                                           std::optional<std::uint64_t> marked,
                                           kiln::Context<Settings>& cx) {
  const std::string id(provider.id);
  // One key state decides the card's layout: absent shows the key field, present shows "Remove
  // key", and a custom key bound to another address shows both.
  const auto state = summaries::Summaries::global(cx.app())
                         .update(cx, [&](summaries::Summaries& s,
                                         kiln::Context<summaries::Summaries>&) {
                           return s.key(id);
                         });
  const bool absent = std::holds_alternative<summaries::Absent>(state);
  // Only the custom provider's key is bound to an address.
  std::optional<std::string> bound_elsewhere;
  // bound_elsewhere has three meanings: nullopt when there is no mismatch, an empty string for a
  // stored key with no origin, and otherwise the origin the key belongs to.
  if (id == "custom") {
    if (std::holds_alternative<summaries::Unbound>(state)) {
      bound_elsewhere = "";
    } else if (const auto* bound = std::get_if<summaries::BoundTo>(&state)) {
      // An address that yields no origin cannot match the key's, so it counts as a mismatch as
      // well.
      auto here = summarize::origin(connected.base_url);
      if (!here || *here != bound->origin) bound_elsewhere = bound->origin;
    }
  }

  Div header = div()
                   .flex()
                   .flex_row()
                   .items_center()
                   .gap(px(8))
                   .child(div()
                              .flex_1()
                              .min_w(px(0))
                              .font_weight(kiln::FontWeight::semibold())
                              .child(std::string(provider.name)));
  // Shown for a key bound to another address too, so it can still be removed.
  if (!absent) {
    header = std::move(header)
                 .child(caption("Key in the Keychain", kHint))
                 .child(ui::button_with_id("key-remove-" + id, "Remove key", std::nullopt, true,
                                           true)
                            .on_click(cx.listener([id](Settings& s, const kiln::ClickEvent&,
                                                       kiln::Window&,
                                                       kiln::Context<Settings>& cx) {
                              s.remove_key(id, cx);
                            })));
  }
  header = std::move(header).child(
      ui::button_with_id("disconnect-" + id, "Disconnect", std::nullopt, true, true)
          .on_click(cx.listener([id](Settings& s, const kiln::ClickEvent&, kiln::Window&,
                                     kiln::Context<Settings>& cx) { s.disconnect(id, cx); })));

  Div card = div()
                 .id("provider-" + id)
                 .flex()
                 .flex_col()
                 .p(px(12))
                 .gap(px(8))
                 .mb(px(10))
                 .rounded(10)
                 .border(1)
                 .border_color(kRule)
                 .child(std::move(header));

  if (id == "custom") {
    // Both sides are trimmed, so a stray space at either end does not count as an edit.
    const bool edited =
        trimmed(address_input_.read(cx).text) != trimmed(connected.base_url);
    card = std::move(card)
               .child(div().flex().flex_row().child(text_field(address_input_)))
               .child(ui::caption_text(
                   edited ? "Press Enter to use this address: until then summaries go to the "
                            "one before."
                          : "Any OpenAI-compatible API, up to its version: OpenRouter's is shown."));
  }
  if (bound_elsewhere) {
    card = std::move(card).child(caption(
        bound_elsewhere->empty()
            ? std::string("Save the key again to use it at this address.")
            : fmt::format("The key is for {}: save it again to use it at this address.",
                          *bound_elsewhere),
        kHint));
  }
  if (absent || bound_elsewhere) {
    // Drawing the card is what creates the field, and save_key relies on finding it.
    const auto& input = key_input(id, cx);
    card = std::move(card).child(
        div()
            .flex()
            .flex_row()
            .items_center()
            .gap(px(8))
            .child(text_field(input))
            .child(ui::button_with_id("key-save-" + id, "Save key", std::nullopt, false, false)
                       .on_click(cx.listener([id](Settings& s, const kiln::ClickEvent&,
                                                  kiln::Window&, kiln::Context<Settings>& cx) {
                         s.save_key(id, cx);
                       }))));
  }
  // A removal that failed leaves the key in place; its message shows whatever the rows are.
  if (key_message_ && key_message_->first == id) {
    card = std::move(card).child(caption(key_message_->second, kWarning));
  } else if ((absent || bound_elsewhere) && !provider.key_page.empty()) {
    // Copied into the click handler, which runs after this draw has returned.
    std::string page(provider.key_page);
    card = std::move(card).child(
        div()
            .id("keys-at-" + id)
            .text_size(px(11.5f))
            .text_color(kAccent)
            .cursor_pointer()
            .on_click([page](const kiln::ClickEvent&, kiln::Window&, kiln::App& app) {
              app.platform().open_url(page);
            })
            .child("Get an API key ↗"));
  }

  const auto* listed = listed_models(id);
  // The provider's models already set up, handed to successor along with the fetched list.
  std::vector<std::string> taken;
  for (const auto& setup : connected.models) taken.push_back(setup.model);
  for (const auto& setup : connected.models) {
    bool gone = false;
    std::optional<std::string> replacement;
    // A model counts as gone only against a fetched list with entries. With no list, or a failed
    // one, no warning is shown.
    if (listed && !summarize::find_listed(*listed, setup.model)) {
      gone = true;
      replacement = provider.successor(setup.model, *listed, taken);
    }
    // With no marked setup the comparison is false for every row, so none is drawn as chosen.
    card = std::move(card).child(render_model(provider, setup, marked == setup.id, gone,
                                              std::move(replacement), cx));
  }
  return kiln::AnyElement(std::move(card).child(render_adding(provider, connected, cx)));
}

kiln::AnyElement Settings::render_model(const summarize::Provider& provider,
                                        const store::ModelSetup& setup, bool marked, bool gone,
                                        std::optional<std::string> replacement,
                                        kiln::Context<Settings>& cx) {
  const std::uint64_t sid = setup.id;
  const auto check = checks_.find(sid);
  // True only while a request runs. A finished test also has an entry, which is drawn at the
  // bottom of the card.
  const bool testing = check != checks_.end() && std::holds_alternative<Testing>(check->second);

  Div dot = choice_dot(marked);
  Div choice = div()
                   .id(kiln::ElementId("summarizer", sid))
                   .flex()
                   .flex_row()
                   .items_center()
                   .flex_1()
                   .min_w(px(0))
                   .gap(px(10))
                   .cursor_pointer()
                   .on_click([shell = shell_, sid](const kiln::ClickEvent&, kiln::Window&,
                                                   kiln::App& app) {
                     // The choice goes straight to the Shell; unlike the other buttons it touches
                     // no state of this window.
                     shell.update(app, [&](Shell& s, kiln::Context<Shell>& scx) {
                       set_summarizer(s, sid, scx);
                     });
                   })
                   .child(std::move(dot))
                   .child(div()
                              .flex_1()
                              .min_w(px(0))
                              .whitespace_nowrap()
                              .text_ellipsis()
                              .overflow_hidden()
                              .child(setup.model));
  // While testing, the button has no click handler, so a second test of the same setup cannot be
  // started from it.
  Div test = testing ? ui::inactive_row_button("test", sid, "Testing…", std::nullopt,
                                               ui::ButtonKind::Secondary)
                           .opacity(0.4f)
                     : ui::row_button("test", sid, "Test", std::nullopt, ui::ButtonKind::Secondary)
                           .on_click(cx.listener([sid](Settings& s, const kiln::ClickEvent&,
                                                       kiln::Window&,
                                                       kiln::Context<Settings>& cx) {
                             s.test_model(sid, cx);
                           }));
  Div card = div()
                 .id(kiln::ElementId("model-card", sid))
                 .flex()
                 .flex_col()
                 .p(px(8))
                 .gap(px(6))
                 .rounded(8)
                 .bg(marked ? kPill : kBackground)
                 .child(div()
                            .flex()
                            .flex_row()
                            .items_center()
                            .gap(px(10))
                            .child(std::move(choice))
                            .child(std::move(test))
                            .child(ui::row_icon_button("remove-model", sid, ui::Icon::Trash2, 24)
                                       .on_click(cx.listener(
                                           [sid](Settings& s, const kiln::ClickEvent&,
                                                 kiln::Window&, kiln::Context<Settings>& cx) {
                                             s.remove_model(sid, cx);
                                           }))));
  if (gone) {
    Div row = div()
                  .flex()
                  .flex_row()
                  .items_center()
                  .pl(px(26))
                  .gap(px(8))
                  .child(caption(fmt::format("{} no longer offers this model.", provider.name),
                                 kWarning));
    // When no successor was found the warning stands alone, without a button.
    if (replacement) {
      std::string model = *replacement;
      row = std::move(row).child(
          ui::row_button_formatted("replace-model", sid, fmt::format("Use {}", model),
                                   std::nullopt, true)
              .on_click(cx.listener([sid, model](Settings& s, const kiln::ClickEvent&,
                                                 kiln::Window&, kiln::Context<Settings>& cx) {
                s.replace_model(sid, model, cx);
              })));
    }
    card = std::move(card).child(std::move(row));
  }
  // The fetched list, or nullptr without one, is passed along with the name. No levels means no
  // effort row at all.
  const auto efforts = provider.efforts_for(setup.model, listed_models(provider.id));
  if (!efforts.empty()) {
    std::vector<kiln::AnyElement> chips;
    chips.emplace_back(caption("Effort", kHint).mr(px(4)));
    chips.emplace_back(
        ui::choice_chip(kiln::ElementId("effort-default", sid), "Default", !setup.effort)
            .on_click(cx.listener([sid](Settings& s, const kiln::ClickEvent&, kiln::Window&,
                                        kiln::Context<Settings>& cx) {
              s.choose_effort(sid, std::nullopt, cx);
            })));
    // The chip id joins the setup id and the position, as in "effort-7-0". A stored effort that is
    // not among the levels leaves every chip unmarked, "Default" included.
    for (size_t i = 0; i < efforts.size(); ++i) {
      std::string level = efforts[i];
      chips.emplace_back(
          ui::choice_chip(fmt::format("effort-{}-{}", sid, i), effort_label(level),
                          setup.effort == level)
              .on_click(cx.listener([sid, level](Settings& s, const kiln::ClickEvent&,
                                                 kiln::Window&, kiln::Context<Settings>& cx) {
                s.choose_effort(sid, level, cx);
              })));
    }
    card = std::move(card).child(div()
                                     .flex()
                                     .flex_row()
                                     .items_center()
                                     .pl(px(26))
                                     .gap(px(4))
                                     .children(std::move(chips)));
  }
  // At this point the test has ended, so anything other than a failure is an answer.
  if (check != checks_.end() && !testing) {
    if (const auto* failed = std::get_if<CheckFailed>(&check->second))
      card = std::move(card).child(caption(failed->text, kWarning).pl(px(26)));
    else
      card = std::move(card).child(
          caption(fmt::format("{} answered.", setup.model), kSecondary).pl(px(26)));
  }
  return kiln::AnyElement(std::move(card));
}

kiln::AnyElement Settings::render_adding(const summarize::Provider& provider,
                                         const store::ConnectedProvider& connected,
                                         kiln::Context<Settings>& cx) {
  const std::string id(provider.id);
  // adding_ names at most one provider, so the other cards show just the "Add model" button.
  if (adding_ != id) {
    return kiln::AnyElement(
        ui::button_with_id("add-model-" + id, "Add model", ui::Icon::Plus, true, true)
            .on_click(cx.listener([id](Settings& s, const kiln::ClickEvent&, kiln::Window&,
                                       kiln::Context<Settings>& cx) { s.start_adding(id, cx); })));
  }
  const std::string query = trimmed(model_input_.read(cx).text);
  const bool full = full_lists_.contains(id);
  const auto* listed = listed_models(id);
  // The provider's own offers come first. The full list is appended after them without repeats,
  // and leaves out ids ending in ":batch".
  std::vector<std::string> names = offered_models(provider);
  if (full && listed) {
    for (const auto& l : *listed) {
      if (l.id.ends_with(":batch")) continue;
      if (std::find(names.begin(), names.end(), l.id) == names.end()) names.push_back(l.id);
    }
  }
  bool filtered = false;
  // Text that equals a name exactly was most likely picked or prefilled, so the other chips stay
  // visible for a change of mind. Anything else filters by part of the name, ignoring case: "MIN"
  // keeps "x-mini".
  if (!query.empty() && std::find(names.begin(), names.end(), query) == names.end()) {
    filtered = true;
    const std::string q = lower(query);
    std::erase_if(names, [&](const std::string& n) { return lower(n).find(q) == std::string::npos; });
  }
  // Done after the filter, so the exact match above still recognises a name that is already set
  // up.
  std::erase_if(names, [&](const std::string& n) {
    return std::any_of(connected.models.begin(), connected.models.end(),
                       [&](const store::ModelSetup& s) { return s.model == n; });
  });
  // The comparison comes first because the sizes are unsigned and a short list would wrap around.
  // Three names over the limit give hidden = 3.
  const size_t hidden = names.size() > kMaxOffers ? names.size() - kMaxOffers : 0;
  if (hidden > 0) names.resize(kMaxOffers);

  std::vector<kiln::AnyElement> chips;
  for (const auto& name : names) {
    chips.emplace_back(fitting(ui::choice_chip("offer-" + name, name, name == query))
                           .on_click(cx.listener([name](Settings& s, const kiln::ClickEvent&,
                                                        kiln::Window&,
                                                        kiln::Context<Settings>& cx) {
                             s.pick_offer(name, cx);
                           })));
  }
  // The button goes away once the full list is shown. After a failed listing there is still no
  // usable list and nothing is running, so it comes back and allows another try.
  if (!full || !listed) {
    if (full && listing_.contains(id)) {
      chips.emplace_back(list_models_button("Listing…"));
    } else {
      chips.emplace_back(list_models_button("List all models…")
                             .on_click(cx.listener([&provider](Settings& s,
                                                               const kiln::ClickEvent&,
                                                               kiln::Window&,
                                                               kiln::Context<Settings>& cx) {
                               s.list_models(provider, true, cx);
                             })));
    }
  }
  const size_t drawn = names.size();
  Div area = div()
                 .flex()
                 .flex_col()
                 .gap(px(8))
                 .child(div()
                            .flex()
                            .flex_row()
                            .items_center()
                            .gap(px(8))
                            .child(text_field(model_input_))
                            .child(ui::button("add-model", "Add", std::nullopt,
                                              ui::ButtonKind::Primary, false)
                                       .on_click(cx.listener([](Settings& s,
                                                                const kiln::ClickEvent&,
                                                                kiln::Window&,
                                                                kiln::Context<Settings>& cx) {
                                         s.add_model(cx);
                                       })))
                            .child(ui::button("add-cancel", "Cancel", std::nullopt,
                                              ui::ButtonKind::Secondary, false)
                                       .on_click(cx.listener([](Settings& s,
                                                                const kiln::ClickEvent&,
                                                                kiln::Window&,
                                                                kiln::Context<Settings>& cx) {
                                         s.cancel_adding(cx);
                                       }))))
                 .child(chip_row(std::move(chips), 4));
  // The two notes exclude each other: names were cut off, or typed text left nothing to draw. An
  // empty row without a filter gets no note.
  if (hidden > 0) {
    area = std::move(area).child(
        caption(fmt::format("{} more: type part of a name to narrow the list.", hidden), kHint));
  } else if (drawn == 0 && filtered) {
    area = std::move(area).child(
        caption(fmt::format("{} lists no model like that.", provider.name), kHint));
  }
  // A listing the window started by itself fails quietly; the error appears only once the user has
  // asked for the full list.
  if (full) {
    if (auto it = model_lists_.find(id); it != model_lists_.end())
      if (const auto* error = std::get_if<std::string>(&it->second))
        area = std::move(area).child(
            caption(fmt::format("Couldn't list the models: {}", *error), kWarning));
  }
  return kiln::AnyElement(std::move(area));
}

}  // namespace fenla_desktop::settings
