/*
 * Builds the settings window and draws its four tabs from the Shell's store. Settings::open brings
 * an existing window forward or creates one, and the constructor fills the text inputs and sets up
 * the subscriptions. Drawing keeps no copy of the switches and choices: render reads them from the
 * Shell, clicks and typed instructions go through the setters, and the Shell's notify makes this
 * view draw again. Only the selected tab, the inputs and the running folder prompt belong to the
 * view itself. The small builders for pills, switches, titles and fields are shared by the tabs.
 */
#include "fenla_desktop/settings/settings.h"

#include <system_error>

#include "base/log.h"
#include "fenla_core/summarize.h"
#include "fenla_desktop/kit/ui.h"
#include "fenla_desktop/settings/setters.h"
#include "fenla_desktop/settings/summarizer.h"
#include "kiln/window.h"

namespace fenla_desktop::settings {

using kiln::div;
using kiln::Div;
using kiln::px;
using kiln::rgb;

namespace {

using namespace colors;
constexpr auto kSwitchOn = kAccent;

constexpr const char* kInstructionsPlaceholder =
    "Anything else: \"keep it short\", \"write in English\"…";

// Takes and returns the patch by value, the form hover() calls it in when tab_button passes it as
// a plain function.
kiln::StylePatch hover_text(kiln::StylePatch p) { return std::move(p).text_color(kText); }

// A tab's body: a column with the window's margins; `top` differs between the tabs.
Div tab_body(float top) {
  return div().flex().flex_col().pt(px(top)).pr(px(28)).pb(px(28)).pl(px(28));
}

Div intro(std::string_view text) {
  return div().text_size(px(12.5f)).text_color(kSecondary).child(std::string(text));
}

// `above` is the gap to the element before it, and `size` the text size, both in pixels.
Div help_text(std::string_view text, float above, float size, kiln::Rgba colour) {
  return div().mt(px(above)).text_size(px(size)).text_color(colour).child(std::string(text));
}

// Draws one tab of the bar. The click handler captures the tab's value by copy, because it runs
// long after this function has returned.
Div tab_button(std::string_view id, std::string_view label, SettingsTab value,
               SettingsTab current, kiln::Context<Settings>& cx) {
  const bool selected = value == current;
  Div d = div()
              .id(std::string(id))
              .flex()
              .flex_row()
              .items_center()
              .h(px(26))
              .padding_x(px(12))
              .rounded(7)
              .cursor_pointer()
              .text_size(px(12.5f))
              .font_weight(kiln::FontWeight::medium())
              .text_color(selected ? kText : kSecondary)
              .on_click(cx.listener([value](Settings& s, const kiln::ClickEvent&, kiln::Window&,
                                            kiln::Context<Settings>& cx) {
                s.select_tab(value, cx);
              }))
              .child(std::string(label));
  // The selected tab gets a background and no hover change, since its text already has the colour
  // that hovering gives the others.
  if (selected) return std::move(d).bg(kSelectedTab);
  return std::move(d).hover(hover_text);
}


// The click handler sits on the outer row, so the label and help text work as well as the switch.
// `on` is both what the switch draws and what the handler passes as the shown value, so a click
// stores the opposite of what the user saw.
Div toggle_row(std::string_view id, bool on, std::string_view label, std::string_view help,
               CallOption option, const kiln::Entity<Shell>& shell) {
  return div()
      .id(std::string(id))
      .flex()
      .flex_row()
      .items_start()
      .pt(px(9))
      .pb(px(9))
      .gap(px(10))
      .cursor_pointer()
      .on_click(shell_update(shell, [option, on](Shell& s, kiln::Context<Shell>& cx) {
        toggle_call_option(s, option, on, cx);
      }))
      .child(div().pt(px(1)).child(toggle_switch(on)))
      .child(div()
                 .flex()
                 .flex_col()
                 .flex_1()
                 .min_w(px(0))
                 .child(div().text_size(px(13)).text_color(kText).child(std::string(label)))
                 .child(help_text(help, 2, 12, kSecondary)));
}

// One of two pills that together edit a single bool, one built with choice = false and the other
// with true. The pill whose choice equals the stored value is drawn selected: with bubble_each
// true, that is "A bubble each". A click sets its own choice instead of flipping, so clicking the
// selected pill again leaves the value as it is.
template <class F>
Div option_pill(std::string_view id, std::string_view label, bool choice, bool stored,
                const kiln::Entity<Shell>& shell, F setter) {
  return pill_chip(std::string(id), std::string(label), stored == choice)
      .on_click(shell_update(shell, [setter, choice](Shell& s, kiln::Context<Shell>& cx) {
        setter(s, choice, cx);
      }));
}

Div connect_chip(const fenla_core::summarize::Provider& provider, kiln::Context<Settings>& cx) {
  // An owned copy, used for the element id (as in "connect-openrouter") and captured by the click
  // handler, which runs after this call has ended.
  std::string id(provider.id);
  return fitting(div()
      .id("connect-" + id)
      .flex()
      .flex_row()
      .items_center()
      .gap(px(5))
      .h(px(26))
      .padding_x(px(10))
      .rounded(kRound)
      .bg(kPill)
      .cursor_pointer()
      .hover([](kiln::StylePatch p) { return std::move(p).opacity(0.88f); })
      .on_click(cx.listener([id](Settings& s, const kiln::ClickEvent&, kiln::Window&,
                                 kiln::Context<Settings>& cx) { s.connect(id, cx); }))
      .child(ui::icon(ui::Icon::Plus, kSecondary, 12).flex_none())
      .child(div().min_w(px(0)).text_size(px(12)).text_color(kText).child(std::string(provider.name))));
}

// Compares whole path components, not characters, so "/home/abc" does not count as under
// "/home/ab". The comparison is purely textual: links and ".." are not resolved. `rest` is written
// only when the answer is true, and is empty if the two paths are equal.
bool is_under(const std::filesystem::path& dir, const std::filesystem::path& home,
              std::filesystem::path* rest) {
  auto d = dir.begin();
  for (auto h = home.begin(); h != home.end(); ++h, ++d) {
    if (h->empty()) continue;  // a trailing "/" of HOME
    // The end test has to come first, as it guards the dereference after it. A `dir` of "/home"
    // runs out of components against "/home/ab" and is not under it.
    if (d == dir.end() || *d != *h) return false;
  }
  std::filesystem::path r;
  for (; d != dir.end(); ++d) {
    // A trailing slash shows up as an empty last component, and appending that would put the slash
    // back. Skipping it turns "Movies/" into "Movies".
    if (!d->empty()) r /= *d;
  }
  *rest = r;
  return true;
}

}  // namespace

// The logger is created on the first call and shared by later ones. A function-local static avoids
// depending on the order in which globals are initialised.
base::log::Logger& log() {
  static base::log::Logger l = base::log::get("fenla_desktop::settings");
  return l;
}

// Selection swaps the colours: a filled chip with the background colour as its text. The chip has
// a pointer cursor but no click handler; the caller adds one, as option_pill does.
Div pill_chip(std::string id, std::string label, bool selected) {
  return fitting(div()
      .id(std::move(id))
      .flex()
      .flex_row()
      .items_center()
      .h(px(26))
      .padding_x(px(10))
      .rounded(kRound)
      .text_size(px(12))
      .cursor_pointer()
      .hover([](kiln::StylePatch p) { return std::move(p).opacity(0.88f); })
      .bg(selected ? kText : kPill)
      .text_color(selected ? kBackground : kText)
      .child(std::move(label)));
}

// Draws a ring, with a filled dot in its middle when chosen. flex_none keeps it round when the row
// it sits in is tight.
Div choice_dot(bool chosen) {
  return div()
      .flex()
      .flex_none()
      .items_center()
      .justify_center()
      .size(px(16))
      .rounded(kRound)
      .border(2)
      .border_color(chosen ? kAccent : kHint)
      .when(chosen, [](Div d) {
        return std::move(d).child(div().size(px(6)).rounded(kRound).bg(kAccent));
      });
}

Div section_title(std::string_view text) {
  return div()
      .mt(px(22))
      .mb(px(8))
      .text_size(px(12))
      .font_weight(kiln::FontWeight{600})
      .text_color(kSecondary)
      .child(std::string(text));
}

// Only draws; the row around it handles the click. The knob is moved by justification, not by an
// offset: it rests at the start and goes to the end when on. The sizes depend on each other: a
// height of 18 less 2 of padding above and below leaves 14, the knob's size, and a width of 30
// leaves it 12 to travel.
Div toggle_switch(bool on) {
  return div()
      .flex()
      .flex_row()
      .flex_none()
      .w(px(30))
      .h(px(18))
      .p(px(2))
      .rounded(kRound)
      .bg(on ? kSwitchOn : kSelectedTab)
      .when(on, [](Div d) { return std::move(d).justify_end(); })
      .child(div().size(px(14)).rounded(kRound).bg(kiln::rgb(0xFFFFFF).with_alpha(0.95f)));
}

// A frame around an input entity. The text and cursor live in the entity, so this frame can be
// rebuilt at each draw without losing them. flex_1 makes it fill the row, which needs a flex row
// as its parent.
Div text_field(const kiln::Entity<text_input::TextInput>& input) {
  return div()
      .flex()
      .flex_row()
      .flex_1()
      .min_w(px(0))
      .h(px(32))
      .padding_x(px(10))
      .items_center()
      .rounded(8)
      .bg(kField)
      .border(1)
      .border_color(kRule)
      .child(input);
}

// Shortens a folder under the home folder for display: with HOME at "/home/ab",
// "/home/ab/Movies/Calls" becomes "~/Movies/Calls", and the home folder itself "~/". With HOME
// unset or empty, or for a folder elsewhere, the full path is shown. The result is a label, not a
// path to open.
std::string folder_label(const std::filesystem::path& dir) {
  if (const char* home = std::getenv("HOME"); home && *home) {
    std::filesystem::path rest;
    if (is_under(dir, home, &rest)) return "~/" + rest.string();
  }
  return dir.string();
}

void show_recordings_folder(const std::filesystem::path& dir, kiln::App& app) {
  std::error_code ignored;
  // The folder may not exist yet, so it is created before the system is asked to show it. This
  // overload reports failure through the error code instead of throwing, and opening is tried
  // either way.
  std::filesystem::create_directories(dir, ignored);
  app.platform().open_with_system(dir);
}

// The length limit and the masking are set on the finished input, after its constructor has taken
// the initial text.
kiln::Entity<text_input::TextInput> new_text_input(kiln::App& app, std::string initial,
                                                   std::string placeholder, size_t limit,
                                                   bool masked) {
  return app.new_entity_with<text_input::TextInput>(
      [&](kiln::Context<text_input::TextInput>& icx) {
        text_input::TextInput input(std::move(initial), std::move(placeholder), icx);
        input.max_chars = limit;
        input.masked = masked;
        return input;
      });
}

// Keeps to one settings window: an open one is reused, and a new one is made only if the search
// finds none. Without a tab, an open window stays on the tab it has and a new one starts on
// Transcription.
void Settings::open(std::optional<SettingsTab> tab, kiln::App& app) {
  for (kiln::WindowId id : app.windows()) {
    kiln::Window* w = app.window(id);
    if (!w) continue;
    // The pointer form of any_cast gives null for a window whose root is another type, where the
    // reference form would throw. This is how the settings window is told from the app's other
    // windows.
    auto* root = std::any_cast<kiln::Entity<Settings>>(&w->root().handle);
    if (!root) continue;
    kiln::WindowHandle<Settings> handle(id);
    (void)handle.update(app, [&](Settings& s, kiln::Window& window, kiln::Context<Settings>& cx) {
      s.show_tab(tab, window, cx);
    });
    // Leaves after the first match, so the code below never opens a second window beside it.
    return;
  }
  kiln::WindowOptions options;
  auto display = app.primary_display();
  const kiln::Size size{kWidth, kHeight};
  // Centred on the primary display, or placed at the origin when no display is reported.
  options.window_bounds = kiln::WindowBounds::windowed(
      display ? kiln::Bounds::centered(display->bounds(), size) : kiln::Bounds{{0, 0}, size});
  options.titlebar = kiln::TitlebarOptions{.title = kTitle};
  options.window_min_size = kiln::Size{kMinWidth, kMinHeight};
  auto shell = fenla_desktop::shell(app);
  auto models = models::Models::global(app);
  auto opened = app.open_window<Settings>(
      options, [&](kiln::Window&, kiln::App& app) {
        return app.new_entity_with<Settings>([&](kiln::Context<Settings>& cx) {
          return Settings(tab.value_or(SettingsTab::Transcription), shell, models, cx);
        });
      });
  // A failure ends here as a warning in the log; open() returns nothing, so the caller isn't told.
  if (!opened.ok()) log().warn("open settings: {}", opened.error().to_string());
}

// The inputs are created before the subscriptions that refer to them. Their starting text is read
// from the store here, at construction, while the switches and pills are read again at each draw.
Settings::Settings(SettingsTab tab, kiln::Entity<Shell> shell,
                   kiln::Entity<models::Models> models, kiln::Context<Settings>& cx)
    : tab_(tab), shell_(std::move(shell)), models_(std::move(models)) {
  const auto& summaries = shell_.read(cx).store.summaries;
  std::string custom_address;
  // The address field belongs to the provider with the id "custom". If that one isn't connected,
  // the field starts empty and shows its placeholder.
  for (const auto& p : summaries.providers) {
    if (p.id == "custom") custom_address = p.base_url;
  }
  std::string openrouter;
  // OpenRouter's base address serves as the placeholder, an example of the form an address takes.
  // If the lookup finds no such provider, the placeholder stays empty.
  if (const auto* p = fenla_core::summarize::provider("openrouter")) openrouter = p->base;
  model_input_ = new_text_input(cx.app(), "", "Model name", 120, false);
  address_input_ = new_text_input(cx.app(), custom_address, openrouter, 300, false);
  instructions_input_ =
      new_text_input(cx.app(), summaries.instructions, kInstructionsPlaceholder, 500, false);
  subscriptions_.push_back(cx.template subscribe<text_input::TextInputEvent>(
      address_input_, [](Settings& s, kiln::Entity<text_input::TextInput>,
                         const text_input::TextInputEvent& event,
                         kiln::Context<Settings>& cx) { s.on_address_input(event, cx); }));
  subscriptions_.push_back(cx.template subscribe<text_input::TextInputEvent>(
      model_input_, [](Settings& s, kiln::Entity<text_input::TextInput>,
                       const text_input::TextInputEvent& event,
                       kiln::Context<Settings>& cx) { s.on_model_input(event, cx); }));

  // This closes the loop for the setters: they change the Shell and notify it, and that redraws
  // this view. Handlers that go through shell_update therefore need no notify of their own here.
  subscriptions_.push_back(cx.observe(shell_, [](Settings&, kiln::Entity<Shell>,
                                                 kiln::Context<Settings>& cx) { cx.notify(); }));
  // The same for the models entity, so that a change there is drawn even when no setting has
  // changed.
  subscriptions_.push_back(
      cx.observe(models_, [](Settings&, kiln::Entity<models::Models>,
                             kiln::Context<Settings>& cx) { cx.notify(); }));
  subscriptions_.push_back(cx.template subscribe<text_input::TextInputEvent>(
      instructions_input_,
      [](Settings& s, kiln::Entity<text_input::TextInput> input,
         const text_input::TextInputEvent& event, kiln::Context<Settings>& cx) {
        // The input sends other events too, and only a change of text is worth storing.
        if (event != text_input::TextInputEvent::Changed) return;
        // A copy taken from the input first, which can then be moved into the store inside the
        // Shell's update.
        std::string text = input.read(cx).text;
        s.shell_.update(cx, [&](Shell& shell, kiln::Context<Shell>& scx) {
          set_instructions(shell, std::move(text), scx);
        });
      }));
}

void Settings::select_tab(SettingsTab tab, kiln::Context<Settings>& cx) {
  tab_ = tab;
  cx.notify();
}

// Used when the window is already open. The window is brought to the front in either case, but the
// tab changes only if the caller named one.
void Settings::show_tab(std::optional<SettingsTab> tab, kiln::Window& window,
                        kiln::Context<Settings>& cx) {
  if (tab) {
    tab_ = *tab;
    cx.notify();
  }
  window.activate_window();
}

// Asks the system for one folder and stores it once the user has answered. The prompt is started
// here and awaited in a spawned task, so the window stays usable meanwhile.
void Settings::choose_recording_folder(kiln::Context<Settings>& cx) {
  auto answer = cx.app().platform().prompt_for_paths(kiln::PathPromptOptions{
      .files = false, .directories = true, .multiple = false, .prompt = "Record here"});
  // The task is kept in a member, so choosing again replaces the earlier one. It holds the view
  // weakly: if the window is gone by the time the answer comes, the update has nothing to act on
  // and its result is ignored.
  folder_task_ = cx.spawn(
      [answer = std::move(answer)](kiln::WeakEntity<Settings> me,
                                   kiln::AsyncApp cx) mutable -> base::async::Task<base::async::Unit> {
        auto got = co_await std::move(answer);
        // Peels the answer from the outside in, and the order matters because each test makes the
        // next dereference valid. No answer, an error, no list and an empty list all end the same
        // way, with the stored folder unchanged.
        if (!got || !got->ok() || !**got || (**got)->empty()) co_return base::async::Unit{};
        // The prompt allows a single choice, so the first path is the one picked.
        std::filesystem::path chosen = (**got)->front();
        (void)me.update(cx, [&](Settings& s, kiln::Context<Settings>& scx) {
          s.set_recording_folder(std::move(chosen), scx);
        });
        co_return base::async::Unit{};
      });
}

// Goes through the Shell's own update, as the setter needs the Shell's context and not this
// view's. The store keeps the folder as a string, hence the conversion.
void Settings::set_recording_folder(std::filesystem::path path, kiln::Context<Settings>& cx) {
  shell_.update(cx, [&](Shell& shell, kiln::Context<Shell>& scx) {
    store_recording_folder(shell, path.string(), scx);
  });
}

// Builds the whole window anew from current state: the tab bar, then the body of the selected tab.
// The Shell reference is for this pass only, so handlers that outlive it capture copies of the
// values they need.
kiln::AnyElement Settings::render(kiln::Window&, kiln::Context<Settings>& cx) {
  const Shell& shell = shell_.read(cx);
  struct Tab {
    const char* id;
    const char* label;
    SettingsTab tab;
  };
  // The order here is the order in the bar. A new tab needs a row here and a case in the switch
  // below; with only the row, it would show an empty body.
  static constexpr Tab kTabs[] = {
      {"tab-transcription", "Transcription", SettingsTab::Transcription},
      {"tab-recording", "Recording", SettingsTab::Recording},
      {"tab-call", "Call", SettingsTab::Call},
      {"tab-summaries", "Summaries", SettingsTab::Summaries},
  };
  Div bar = div()
                .flex()
                .flex_row()
                .flex_none()
                .h(px(52))
                .items_center()
                .justify_center()
                .gap(px(4))
                .border_b(1)
                .border_color(kRule);
  // The builder methods consume the element they are called on, so the result must be assigned
  // back on each turn.
  for (const auto& t : kTabs) bar = std::move(bar).child(tab_button(t.id, t.label, t.tab, tab_, cx));

  kiln::AnyElement body = div();
  switch (tab_) {
    case SettingsTab::Transcription:
      body = render_transcription_tab(shell, cx);
      break;
    case SettingsTab::Recording:
      body = render_recording_tab(shell, cx);
      break;
    case SettingsTab::Call:
      body = render_call_tab(shell, cx);
      break;
    case SettingsTab::Summaries:
      body = render_summaries_tab(shell, cx);
      break;
  }
  // The bar keeps its fixed height and the body takes the rest. The body's minimum height of 0
  // lets it be smaller than its content, so the content scrolls inside it and the bar stays in
  // view.
  return div()
      .size_full()
      .flex()
      .flex_col()
      .bg(kBackground)
      .text_color(kText)
      .text_size(px(13))
      .child(std::move(bar))
      .child(div()
                 .id("settings-body")
                 .flex()
                 .flex_col()
                 .flex_1()
                 .min_h(px(0))
                 .overflow_y_scroll()
                 .child(std::move(body)));
}

// Three switches followed by a pair of pills. The pills both edit bubble_each, with false for
// following the speaker and true for a bubble each.
kiln::AnyElement Settings::render_call_tab(const Shell& shell, kiln::Context<Settings>&) {
  const auto& call = shell.store.call;
  // The first row brings 9 of its own top padding, so the content starts 25 down, close to the 24
  // of the Recording and Summaries tabs.
  return tab_body(16)
      .child(toggle_row("hold-to-talk", call.hold_to_talk, "Hold to talk",
                        "While muted, hold the right Option key, or the mic button, to speak. "
                        "Let go and you're muted again.",
                        CallOption::hold_to_talk, shell_))
      .child(toggle_row("muted-beep", call.muted_beep, "Beep when I talk while muted",
                        "One soft beep with the reminder, at most every 5 minutes.",
                        CallOption::muted_beep, shell_))
      .child(toggle_row("caption-line", call.caption_line, "Caption line by the widget",
                        "The sentence being said, while the call is transcribed.",
                        CallOption::caption_line, shell_))
      .child(section_title("Others' video, in calls of four or more"))
      .child(div()
                 .flex()
                 .flex_row()
                 .gap(px(6))
                 .child(option_pill("video-follow", "Follows the speaker", false,
                                    call.bubble_each, shell_, set_bubble_each))
                 .child(option_pill("video-each", "A bubble each", true, call.bubble_each,
                                    shell_, set_bubble_each)))
      .child(help_text("In a call of two or three, everyone with a camera on has a bubble. "
                       "Click a face in the widget to hide or show theirs.",
                       8, 12, kSecondary));
}

kiln::AnyElement Settings::render_recording_tab(const Shell& shell, kiln::Context<Settings>& cx) {
  const auto& recording = shell.store.recording;
  // The folder actually in use, worked out from the optional stored one. The label and the Finder
  // button share it, so what is shown is what gets opened.
  const auto dir = store::recordings_dir(recording.folder);
  // The label takes the free width and may shrink to nothing, so a long path ends in an ellipsis
  // instead of pushing the buttons out.
  Div folder_row =
      div()
          .flex()
          .flex_row()
          .items_center()
          .gap(px(8))
          .child(div()
                     .id("folder-label")
                     .flex_1()
                     .min_w(px(0))
                     .overflow_hidden()
                     .whitespace_nowrap()
                     .text_ellipsis()
                     .text_color(kSecondary)
                     .child(folder_label(dir)))
          .child(ui::button("folder-show", "Show in Finder", std::nullopt,
                            ui::ButtonKind::Secondary, true)
                     .on_click([dir](const kiln::ClickEvent&, kiln::Window&, kiln::App& app) {
                       show_recordings_folder(dir, app);
                     }))
          .child(ui::button("folder-change", "Change…", std::nullopt, ui::ButtonKind::Secondary,
                            true)
                     .on_click(cx.listener([](Settings& s, const kiln::ClickEvent&, kiln::Window&,
                                              kiln::Context<Settings>& cx) {
                       s.choose_recording_folder(cx);
                     })));
  // The way back to the default is offered only while a folder of the user's own is stored.
  // Clicking it empties that setting, and the redraw that follows takes the button away.
  if (recording.folder) {
    folder_row = std::move(folder_row)
                     .child(ui::button("folder-default", "Movies", std::nullopt,
                                       ui::ButtonKind::Secondary, true)
                                .on_click(shell_update(shell_, [](Shell& s,
                                                                  kiln::Context<Shell>& cx) {
                                  clear_recording_folder(s, cx);
                                })));
  }
  return tab_body(24)
      .child(intro("Record saves the call on this Mac: everyone's voice, or the voices and your "
                   "screen. Everyone in the call sees that it's recorded."))
      .child(section_title("Record offers first"))
      .child(div()
                 .flex()
                 .flex_row()
                 .gap(px(6))
                 .child(option_pill("first-audio", "Audio", false, recording.screen_first, shell_,
                                    set_screen_first))
                 .child(option_pill("first-screen", "Audio and screen", true,
                                    recording.screen_first, shell_, set_screen_first)))
      .child(section_title("Each voice"))
      .child(div()
                 .id("each-voice")
                 .flex()
                 .flex_row()
                 .items_center()
                 .gap(px(10))
                 .cursor_pointer()
                 .on_click(shell_update(shell_,
                                        [on = recording.each_voice](Shell& s,
                                                                    kiln::Context<Shell>& cx) {
                                          // `on` was copied when the switch was drawn, as the
                                          // `recording` reference is not to be used once the draw
                                          // is over.
                                          toggle_each_voice(s, on, cx);
                                        }))
                 .child(toggle_switch(recording.each_voice))
                 .child(div().text_size(px(13)).text_color(kText).child(
                     "Each voice in its own file too")))
      .child(help_text("A folder next to the recording, one .m4a per person, each lined up with "
                       "the mix: for editing, or a transcript made later.",
                       6, 11.5f, kHint))
      .child(section_title("Folder"))
      .child(std::move(folder_row));
}

kiln::AnyElement Settings::render_summaries_tab(const Shell& shell, kiln::Context<Settings>& cx) {
  const auto& summaries = shell.store.summaries;
  list_on_render(summaries, cx);
  // Worked out once per draw and handed to each provider's block, so the blocks agree on which
  // model carries the mark.
  const auto marked = effective_summarizer(summaries);
  Div body = tab_body(24)
                 .child(intro("After a call, Summary on Home has a language model write up what "
                              "was said: decisions, action items, who said what. The transcript "
                              "goes from this computer straight to the provider, with your own "
                              "key."))
                 .child(section_title("Models"));
  if (summaries.providers.empty()) {
    body = std::move(body).child(ui::caption_text("Connect a provider below, then pick its models."));
  } else {
    body = std::move(body).child(div()
                                     .mb(px(8))
                                     .text_size(px(11.5f))
                                     .text_color(kHint)
                                     .child("The model marked ● writes the summaries."));
    // Follows the order in which providers were connected. A stored id without a match in the
    // built-in table is not drawn, but its entry stays in the store.
    for (const auto& connected : summaries.providers)
      if (const auto* provider = fenla_core::summarize::provider(connected.id))
        body = std::move(body).child(render_provider(*provider, connected, marked, cx));
  }
  std::vector<kiln::AnyElement> chip_list;
  // Offers the providers that are not connected yet, in the table's order. Connecting one adds it
  // to the store, so at the next draw it has left the chips and appears in the list above.
  for (const auto& provider : fenla_core::summarize::providers()) {
    const bool connected =
        std::any_of(summaries.providers.begin(), summaries.providers.end(),
                    [&](const store::ConnectedProvider& p) { return p.id == provider.id; });
    if (!connected) chip_list.emplace_back(connect_chip(provider, cx));
  }
  // Counted before the move below, after which the vector's content can't be relied on.
  const size_t count = chip_list.size();
  Div chips = chip_row(std::move(chip_list), 6);
  // With no provider left to connect, the title is left out together with the chips.
  if (count > 0)
    body = std::move(body).child(section_title("Connect a provider")).child(std::move(chips));
  // The flex row around the instructions field is needed for the field to stretch to the full
  // width.
  return std::move(body)
      .child(section_title("Your instructions"))
      .child(div().flex().flex_row().child(text_field(instructions_input_)))
      .child(ui::caption_text("Added to what the model is asked for every summary."));
}

}  // namespace fenla_desktop::settings
