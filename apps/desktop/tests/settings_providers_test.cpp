/*
 * Drives the Summaries tab against loopback chat servers and a keychain under test control, to
 * check where API keys are sent, which models are offered and how a model's trial ends. The
 * fixture resets the keychain around a test and supplies helpers to type, send input events and
 * wait. A test sets up the server's replies and usually the stored providers, opens the window,
 * clicks elements by id, then reads the outcome from the texts shown, the Shell's store, the
 * keychain and the requests received. Replies and stored providers have to be in place before the
 * window opens, since showing the tab starts the model listing.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <set>
#include <thread>

#include "apple/security.h"
#include "fenla_desktop/settings/settings.h"
#include "fenla_desktop/settings/summaries.h"
#include "fenla_desktop/settings/summarizer.h"
#include "fenla_desktop/shell/keychain.h"
#include "settings_harness.h"
#include "support/providers.h"

namespace fenla_desktop::settings {
namespace {

using namespace std::chrono_literals;
using support::ChatCompletionsProvider;

class ProvidersTabTest : public SettingsWindowTest {
 protected:
  void SetUp() override {
    SettingsWindowTest::SetUp();
    // Keychain entries do not belong to the app object, so they are cleared before and after a
    // test. Otherwise a key saved by one test could be found by the next.
    apple::control::reset_keychain();
    // With the clock held at zero, the id of an added model depends on the ids already stored and
    // not on when the test runs.
    set_wall_clock(t_->app(), [] { return std::uint64_t{0}; });
  }
  void TearDown() override {
    // The base address is set by a free function and not on the app, so it would outlive the test
    // that changed it.
    set_provider_base("openai", "");
    // The window and its Shell go first, and the keychain is emptied once they are gone.
    SettingsWindowTest::TearDown();
    apple::control::reset_keychain();
  }
  // Gives the live view behind the window, not a copy, so it shows later changes too. The cast
  // only opens the accessors to the tests; changes that need a context go through on_view.
  Settings& view(kiln::test::TestWindow& w) {
    auto e = std::any_cast<kiln::Entity<Settings>>(w.window().root().handle);
    return const_cast<Settings&>(e.read(t_->app()));
  }
  template <class F>
  void on_view(kiln::test::TestWindow& w, F f) {
    auto e = std::any_cast<kiln::Entity<Settings>>(w.window().root().handle);
    e.update(t_->app(), [&](Settings& s, kiln::Context<Settings>& cx) { f(s, cx); });
    t_->run_until_parked();
  }
  // Replaces the whole text and emits Changed itself, so the view reacts as it does to typing. The
  // text stays a draft until Submit is sent or a save button is clicked.
  void type_into(const kiln::Entity<text_input::TextInput>& input, std::string text) {
    input.update(t_->app(), [&](text_input::TextInput& i, kiln::Context<text_input::TextInput>& cx) {
      i.set_text(std::move(text), cx);
      cx.emit(text_input::TextInputEvent::Changed);
    });
    t_->run_until_parked();
  }
  // Emits the event without touching the text, so Submit or Cancel acts on whatever type_into left
  // in the field.
  void send(const kiln::Entity<text_input::TextInput>& input, text_input::TextInputEvent event) {
    input.update(t_->app(), [&](text_input::TextInput&, kiln::Context<text_input::TextInput>& cx) {
      cx.emit(event);
    });
    t_->run_until_parked();
  }
  // Runs the app until `done` holds; the requests go to a server on another thread.
  template <class F>
  void wait_for(F done, const char* what) {
    // The limit is in real time because the server's thread does not follow the app's test clock.
    // A timeout fails the test but returns only from this helper.
    const auto limit = std::chrono::steady_clock::now() + 20s;
    while (!done()) {
      ASSERT_LT(std::chrono::steady_clock::now(), limit) << "waited for " << what;
      t_->run_until_parked();
      std::this_thread::sleep_for(2ms);
    }
    // The condition may hold before the window has reacted to the reply; this last run lets it
    // catch up before the caller reads its texts.
    t_->run_until_parked();
  }
  // Gives nullopt when the request has no such header, which is how the tests recognise a request
  // sent without a key.
  static std::optional<std::string> authorization(const support::ReceivedRequest& r) {
    for (const auto& [name, value] : r.headers)
      if (name == "Authorization" || name == "authorization") return value;
    return std::nullopt;
  }
  // Compares whole texts, not parts, so an expected message has to be spelled out in full.
  static bool has(const std::vector<std::string>& texts, std::string_view text) {
    return std::find(texts.begin(), texts.end(), text) != texts.end();
  }
  void connect_custom(kiln::test::TestWindow& w) {
    w.click("connect-custom");
    ASSERT_TRUE(w.find("provider-custom"));
  }
};

TEST_F(ProvidersTabTest, TheCustomKeyGoesOnlyToItsAddress) {
  ChatCompletionsProvider provider;
  provider.set_standing_models(ChatCompletionsProvider::models({"m-one", "m-two"}));
  auto w = open(SettingsTab::Summaries);
  connect_custom(w);
  on_view(w, [](Settings& s, auto& cx) { s.cancel_adding(cx); });
  auto& settings = view(w);

  // A key before any address is not saved.
  ASSERT_TRUE(settings.key_inputs().contains("custom"));
  auto key = settings.key_inputs().at("custom");
  type_into(key, "sk-test");
  w.click("key-save-custom");
  EXPECT_TRUE(has(w.texts(), "Put in the address first: the key goes only there."));
  // The keychain is asked as well as the window: a message on its own would not prove that nothing
  // was written.
  EXPECT_EQ(keychain::read(summaries::kKeyService, summaries::key_account("custom")).status,
            keychain::kItemNotFound);
  type_into(key, "   ");
  EXPECT_FALSE(has(w.texts(), "Put in the address first: the key goes only there."))
      << "typing clears the message";
  w.click("key-save-custom");
  EXPECT_FALSE(has(w.texts(), "Put in the address first: the key goes only there."))
      << "a key of spaces is no key: no message either";
  // The trailing space is deliberate: the entry read back below ends in "sk-test", so the key is
  // trimmed before it is saved.
  type_into(key, "sk-test ");

  // The address, then the key: bound to the address's origin, and the listing carries it.
  type_into(settings.address_input(), provider.base());
  EXPECT_TRUE(has(w.texts(),
                  "Press Enter to use this address: until then summaries go to the one before."));
  // Escape puts the stored address back; the text typed is only a draft.
  send(settings.address_input(), text_input::TextInputEvent::Cancel);
  EXPECT_EQ(settings.address_input().read(t_->app()).text, "");
  EXPECT_TRUE(has(w.texts(), "Any OpenAI-compatible API, up to its version: OpenRouter's is shown."));
  type_into(settings.address_input(), provider.base());
  // No Submit is sent for the address this time. Saving the key takes up the typed address as
  // well, as the listing request that then reaches this server shows.
  w.click("key-save-custom");
  // The entry holds the origin, a line break and the key. Keeping the origin beside the key is
  // what lets a later change of address be noticed.
  EXPECT_EQ(keychain::read(summaries::kKeyService, summaries::key_account("custom")).value,
            provider.origin() + "\nsk-test");
  EXPECT_TRUE(has(w.texts(), "Key in the Keychain"));
  EXPECT_FALSE(w.find("key-save-custom"));
  wait_for([&] { return !provider.requests().empty(); }, "the model listing");
  EXPECT_EQ(authorization(provider.requests().at(0)), "Bearer sk-test");
  w.snapshot("summaries-key");

  // Another host: the key stays behind and the card asks for it again.
  ChatCompletionsProvider other;
  other.set_standing_models(ChatCompletionsProvider::models({"x"}));
  type_into(settings.address_input(), other.base());  // the same host on another port
  // Submit makes the typed address the one in use, and a listing starts there at once, without the
  // key saved for the earlier origin.
  send(settings.address_input(), text_input::TextInputEvent::Submit);
  EXPECT_TRUE(has(w.texts(), "The key is for " + provider.origin() +
                                 ": save it again to use it at this address."));
  EXPECT_TRUE(w.find("key-save-custom"));
  wait_for([&] { return !other.requests().empty(); }, "the listing at the new address");
  EXPECT_EQ(authorization(other.requests().at(0)), std::nullopt) << "no key sent there";
}

TEST_F(ProvidersTabTest, AKeyThatCannotBeRemovedStaysShown) {
  // Unlike the custom provider's entry, this one is the bare key with no origin line in front.
  ASSERT_EQ(keychain::write(summaries::kKeyService, summaries::key_account("openai"), "sk-o"),
            keychain::kSuccess);
  shell_->update(t_->app(), [](Shell& s, kiln::Context<Shell>& cx) {
    s.store.summaries.providers.push_back({"openai", "", {}});
    cx.notify();
  });
  ChatCompletionsProvider provider;
  // Points the built-in provider at the loopback server before the window opens, so its listing
  // does not go out to the real service.
  set_provider_base("openai", provider.base());
  auto w = open(SettingsTab::Summaries);
  EXPECT_TRUE(has(w.texts(), "Key in the Keychain"));

  // An injected status serves a single delete. It is injected again before the disconnect below,
  // and the last removal succeeds because none is left.
  apple::control::inject_status(apple::control::SecCall::delete_item, keychain::kUserCanceled);
  w.click("key-remove-openai");
  EXPECT_TRUE(has(w.texts(), "Key in the Keychain"));
  const auto message = "Couldn't remove the key: " + keychain::message(keychain::kUserCanceled);
  EXPECT_TRUE(has(w.texts(), message));
  EXPECT_TRUE(summaries::read_key("openai"));

  // Disconnect removes the key first; when it cannot, the provider stays.
  apple::control::inject_status(apple::control::SecCall::delete_item, keychain::kUserCanceled);
  w.click("disconnect-openai");
  EXPECT_TRUE(w.find("provider-openai"));
  EXPECT_EQ(store().summaries.providers.size(), 1u);

  // A removal that takes brings the key row and the key page link back.
  w.click("key-remove-openai");
  EXPECT_FALSE(has(w.texts(), "Key in the Keychain"));
  EXPECT_TRUE(w.find("key-save-openai"));
  EXPECT_TRUE(w.find("keys-at-openai"));
  EXPECT_FALSE(summaries::read_key("openai"));
  w.click("disconnect-openai");
  EXPECT_FALSE(w.find("provider-openai"));
  EXPECT_TRUE(w.find("connect-openai"));
}

// A key saved for a built-in provider belongs to that provider's own base. An address in the store
// redirects the listing, but the key must not follow it there.
TEST_F(ProvidersTabTest, AStoredAddressForABuiltInProviderGetsNoKey) {
  ChatCompletionsProvider own;
  ChatCompletionsProvider stranger;
  own.set_standing_models(ChatCompletionsProvider::models({"gpt-5"}));
  stranger.set_standing_models(ChatCompletionsProvider::models({"gpt-5"}));
  set_provider_base("openai", own.base());
  ASSERT_EQ(keychain::write(summaries::kKeyService, summaries::key_account("openai"), "sk-o"),
            keychain::kSuccess);
  shell_->update(t_->app(), [&](Shell& s, kiln::Context<Shell>& cx) {
    s.store.summaries.providers.push_back({"openai", stranger.base(), {}});
    cx.notify();
  });
  auto w = open(SettingsTab::Summaries);
  wait_for([&] { return !stranger.requests().empty(); }, "the listing");
  EXPECT_EQ(authorization(stranger.requests().at(0)), std::nullopt);
  // The listing went to the stored address alone; the built-in base was not asked as well.
  EXPECT_TRUE(own.requests().empty());
}

TEST_F(ProvidersTabTest, OffersAreCappedFilteredAndNeverBatch) {
  ChatCompletionsProvider provider;
  std::vector<std::string> ids;
  // Makes model-00 to model-44. Two digits keep the names equally long, so "model-4" can match
  // only the last five.
  for (int i = 0; i < 45; ++i) ids.push_back(fmt::format("model-{:02}", i));
  ids.push_back("model-00:batch");
  provider.set_standing_models(ChatCompletionsProvider::models(ids));
  shell_->update(t_->app(), [&](Shell& s, kiln::Context<Shell>& cx) {
    s.store.summaries.providers.push_back({"custom", provider.base(), {}});
    cx.notify();
  });
  auto w = open(SettingsTab::Summaries);
  wait_for([&] { return view(w).listed_models("custom") != nullptr; }, "the listing");
  w.click("add-model-custom");
  w.click("list-models");
  // At most 40 offers are shown. Of the 46 ids listed, the batch one is dropped, which leaves 45:
  // model-00 to model-39 appear and the other 5 are counted in the text.
  EXPECT_TRUE(w.find("offer-model-39"));
  EXPECT_FALSE(w.find("offer-model-40"));
  EXPECT_FALSE(w.find("offer-model-00:batch"));
  EXPECT_TRUE(has(w.texts(), "5 more: type part of a name to narrow the list."));
  w.snapshot("summaries-adding");

  // Matching ignores case. Only model-40 to model-44 fit, fewer than the cap, so model-44 now
  // shows although it was cut off before.
  type_into(view(w).model_input(), "MODEL-4");
  EXPECT_TRUE(w.find("offer-model-44"));
  EXPECT_FALSE(w.find("offer-model-39"));
  type_into(view(w).model_input(), "nothing like it");
  EXPECT_TRUE(has(w.texts(), "Other lists no model like that."));

  // Adding takes the larger of the clock and one past every id.
  type_into(view(w).model_input(), "model-07");
  w.click("add-model");
  ASSERT_EQ(store().summaries.providers.at(0).models.size(), 1u);
  EXPECT_EQ(store().summaries.providers.at(0).models.at(0).model, "model-07");
  EXPECT_FALSE(view(w).adding());
  w.click("add-model-custom");
  // Opening the panel a second time shows the offers without another click on list-models.
  EXPECT_FALSE(w.find("list-models")) << "the full list is shown already";
  EXPECT_TRUE(w.find("offer-model-06"));
  EXPECT_FALSE(w.find("offer-model-07")) << "an added model is not offered again";
}

// At the narrowest window every chip row wraps inside its card, and a name too long for one
// line is cut rather than run past the card's edge.
TEST_F(ProvidersTabTest, ChipRowsWrapInsideTheirCardsAtTheNarrowestWindow) {
  const std::string long_name =
      "accounts/fireworks/models/an-instruct-model-with-a-name-far-longer-than-any-card-v3p1";
  ChatCompletionsProvider provider;
  provider.set_standing_models(ChatCompletionsProvider::models({"m-one", long_name}));
  shell_->update(t_->app(), [&](Shell& s, kiln::Context<Shell>& cx) {
    s.store.summaries.providers.push_back({"custom", provider.base(), {}});
    cx.notify();
  });
  auto w = open(SettingsTab::Transcription);
  w.resize({480, 420});
  t_->run_until_parked();
  // The body's content box: 28 px of padding on either side.
  const auto inside = [&](const kiln::ElementId& id, float left, float right) {
    // Half a pixel of slack allows for rounding in the layout. The top edge is returned so that
    // callers can count rows.
    const auto b = w.get(id).bounds();
    EXPECT_GE(b.left(), left - 0.5f) << w.dump();
    EXPECT_LE(b.right(), right + 0.5f) << w.dump();
    return b.top();
  };
  const auto body = w.get("settings-body").bounds();
  // Chips in one row share a top edge, so the number of distinct tops is the number of rows.
  std::set<float> lines;
  lines.insert(inside("auto", body.left() + 28, body.right() - 28));
  for (const auto& l : LANGUAGES) {
    SCOPED_TRACE(l.code);
    lines.insert(inside(std::string(l.code), body.left() + 28, body.right() - 28));
  }
  // A 480 px window leaves at most 480 - 2 * 28 = 424 px between the paddings, too little for all
  // the languages in one or two rows.
  EXPECT_GE(lines.size(), 3u) << "fourteen languages take several lines at 480 px";

  w.click("tab-summaries");
  wait_for([&] { return view(w).listed_models("custom") != nullptr; }, "the listing");
  // Tops measured on the Transcription tab would otherwise be counted as rows of this one.
  lines.clear();
  for (const auto& p : fenla_core::summarize::providers()) {
    // The custom provider is connected already, so it has a card here and no connect chip.
    if (p.id == "custom") continue;
    SCOPED_TRACE(std::string(p.id));
    lines.insert(inside("connect-" + std::string(p.id), body.left() + 28, body.right() - 28));
  }
  EXPECT_GE(lines.size(), 2u);

  w.click("add-model-custom");
  w.click("list-models");
  // Measured after the offers are open, since the offers are checked against the card's own edges
  // and not the body's padding.
  const auto card = w.get("provider-custom").bounds();
  inside("offer-m-one", card.left(), card.right());
  inside("offer-" + long_name, card.left(), card.right());
  w.snapshot("narrow-chips");
}

TEST_F(ProvidersTabTest, TestsShowTestingThenTheOutcome) {
  ChatCompletionsProvider provider;
  provider.set_standing_models(ChatCompletionsProvider::models({"m-one"}));
  // The two answers are used in order, one for each click on the test button. The model listing is
  // served by the standing reply and does not use them up.
  provider.answer(ChatCompletionsProvider::completion("OK"));
  provider.answer(support::Reply::text(401, R"({"error":{"message":"bad key"}})",
                                       "application/json"));
  shell_->update(t_->app(), [&](Shell& s, kiln::Context<Shell>& cx) {
    s.store.summaries.providers.push_back({"custom", provider.base(), {{7, "m-one", std::nullopt}}});
    cx.notify();
  });
  auto w = open(SettingsTab::Summaries);
  w.click(kiln::ElementId("test", 7));
  // The server may answer before the click has finished running the app, so either text is right
  // here. The dimmed button can be checked only while the test is still under way.
  EXPECT_TRUE(has(w.texts(), "Testing…") || has(w.texts(), "m-one answered."));
  if (has(w.texts(), "Testing…")) {
    EXPECT_FLOAT_EQ(w.get(kiln::ElementId("test", 7)).opacity(), 0.4f);
  }
  // Checks are kept by the id of the stored model, 7 here. The click creates the entry, so at()
  // finds one from the first poll on.
  wait_for([&] { return !std::holds_alternative<Testing>(view(w).checks().at(7)); }, "the test");
  EXPECT_TRUE(has(w.texts(), "m-one answered."));

  w.click(kiln::ElementId("test", 7));
  wait_for([&] { return !std::holds_alternative<Testing>(view(w).checks().at(7)); }, "the test");
  const auto* failed = std::get_if<CheckFailed>(&view(w).checks().at(7));
  ASSERT_TRUE(failed);
  // The failure is worded by the app from the 401; the text looked for is not the server's own
  // "bad key".
  EXPECT_NE(failed->text.find("the API key was refused"), std::string::npos) << failed->text;
  w.snapshot("summaries-models");
}

}  // namespace
}  // namespace fenla_desktop::settings

namespace fenla_desktop::settings {
namespace {

TEST_F(ProvidersTabTest, TheMarkedModelItsEffortsAndAListingThatDropsALevel) {
  ChatCompletionsProvider provider;
  provider.set_standing_models(support::Reply::text(
      200,
      R"({"data":[{"id":"m-one","reasoning":{"supported_efforts":["low","high"]}},{"id":"m-two"}]})",
      "application/json"));
  // A reply that never comes keeps the test of model 7 running until the effort is changed, so
  // "Testing…" can be expected without a race.
  provider.answer(support::Reply::hang());
  shell_->update(t_->app(), [&](Shell& s, kiln::Context<Shell>& cx) {
    // Model 7 starts with "xhigh", while the listing gives m-one only "low" and "high". Model 8
    // has no effort stored and none listed.
    s.store.summaries.providers.push_back(
        {"custom", provider.base(), {{7, "m-one", "xhigh"}, {8, "m-two", std::nullopt}}});
    cx.notify();
  });
  auto w = open(SettingsTab::Summaries);
  wait_for([&] { return view(w).listed_models("custom") != nullptr; }, "the listing");
  // Reads the store again at each call, so the checks after a click see the current setups and
  // hold no reference from before it.
  const auto& setups = [&]() -> const std::vector<store::ModelSetup>& {
    return store().summaries.providers.at(0).models;
  };
  EXPECT_EQ(setups().at(0).effort, std::nullopt) << "a level the list lacks is cleared";

  // The first model writes summaries until another is chosen.
  EXPECT_EQ(w.get(kiln::ElementId("model-card", 7)).background(), ui::palette::kRaised);
  w.click(kiln::ElementId("summarizer", 8));
  EXPECT_EQ(store().summaries.summarizer, 8u);
  EXPECT_EQ(w.get(kiln::ElementId("model-card", 8)).background(), ui::palette::kRaised);
  EXPECT_NE(w.get(kiln::ElementId("model-card", 7)).background(), ui::palette::kRaised);

  // Levels come from the list; a model without any has no effort row at all.
  EXPECT_EQ(w.get(kiln::ElementId("effort-default", 7)).background(), ui::palette::kText);
  // The id is made of the model's id and the level's place in the listing: 0 is "low" and 1 is
  // "high".
  EXPECT_EQ(w.get("effort-7-0").text, "Low");
  EXPECT_EQ(w.get("effort-7-1").text, "High");
  EXPECT_FALSE(w.find(kiln::ElementId("effort-default", 8)));
  w.click("effort-7-1");
  EXPECT_EQ(setups().at(0).effort, "high");

  // Changing the effort stops a running test.
  w.click(kiln::ElementId("test", 7));
  EXPECT_TRUE(has(w.texts(), "Testing…"));
  EXPECT_TRUE(view(w).has_task("check-7"));
  w.click("effort-7-0");
  EXPECT_EQ(setups().at(0).effort, "low");
  // Both the shown result and the task behind it have to go: an outcome for "high" would say
  // nothing about the model at "low".
  EXPECT_FALSE(view(w).checks().contains(7));
  EXPECT_FALSE(view(w).has_task("check-7"));

  // Removing the marked model hands the mark back to the first.
  w.click(kiln::ElementId("remove-model", 8));
  // The mark is cleared, not moved to 7. With none stored, the first model counts as the
  // summarizer, which is why its card is raised again.
  EXPECT_EQ(store().summaries.summarizer, std::nullopt);
  EXPECT_EQ(w.get(kiln::ElementId("model-card", 7)).background(), ui::palette::kRaised);
}

}  // namespace
}  // namespace fenla_desktop::settings
