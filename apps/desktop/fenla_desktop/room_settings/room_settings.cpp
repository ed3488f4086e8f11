/*
 * Runs the room settings editor: a name field and, for the room's owner, an icon picker with a
 * crop, zoom and drag view. The editor works on a copy of the room taken when it opens, so edits
 * stay in it until save. A non-owner's save goes straight to the Shell, while an owner's is sent
 * to the server as a coroutine and comes back through apply_outcome. The flags saving and opening
 * gate most actions while work is pending, and a changed session token makes the editor close
 * instead of applying an answer. Zoom and offset describe the crop; gestures change them through
 * clamp_crop, and both the view and the produced icon read them.
 */
#include "fenla_desktop/room_settings/room_settings.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <numbers>
#include <variant>

#include "base/json.h"
#include "base/log.h"
#include "fenla_desktop/home/readers.h"
#include "fenla_desktop/kit/ui.h"
#include "fenla_desktop/rooms/room_access.h"
#include "fenla_desktop/shell/room_tasks.h"
#include "fenla_desktop/shell/shell.h"
#include "fenla_desktop/store/url_parts.h"
#include "kiln/canvas.h"
#include "kiln/img.h"

namespace fenla_desktop::room_settings {

namespace {

using kiln::Div;
using kiln::div;
using kiln::px;
using kiln::relative;
using rooms::shown;

constexpr kiln::Rgba kPanel = kiln::rgb(0x141519);
constexpr kiln::Rgba kField = kiln::rgb(0x0F1013);
constexpr kiln::Rgba kLine = kiln::rgb(0x24262D);
// Counted in Unicode scalar values, not bytes, so a name of 64 four-byte characters takes 256
// bytes.
constexpr size_t kNameLimit = 64;
constexpr const char* kOldServer =
    "The room name was saved. Update your Fenla server to change room icons.";

// The first `limit` Unicode scalar values of valid UTF-8 text.
std::string first_chars(std::string_view text, size_t limit) {
  // The lead byte gives the length of a sequence: below 0x80 one byte, below 0xE0 two, below 0xF0
  // three, else four. With "aéb" and a limit of 2, `at` goes 0, 1, 3, so the cut falls after "é"
  // and never inside a character.
  size_t count = 0, at = 0;
  while (at < text.size() && count < limit) {
    const auto lead = static_cast<unsigned char>(text[at]);
    at += lead < 0x80 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
    ++count;
  }
  // The last step may carry `at` past the end when the text stops in the middle of a sequence,
  // hence the min.
  return std::string(text.substr(0, std::min(at, text.size())));
}

// The icon a save sends: left out, a data URL, or null (removed).
struct Omit {};
using IconValue = std::variant<Omit, std::string, std::nullptr_t>;

using Outcome = base::Result<std::pair<store::SavedRoom, std::optional<std::string>>>;

// Sends the change and yields the room as the server now has it, with an optional notice for the
// user. Two kinds of answer are handled: the room itself, or a bare {"ok": true}, after which the
// room is fetched with a second request. The parameters are taken by value because the coroutine
// uses them after it has been suspended, when the caller's own variables may be gone.
base::async::Task<Outcome> save_task(std::string server, std::optional<std::string> token,
                                     std::string room_id, std::string name, IconValue icon) {
  base::json::Value body = base::json::Value::object();
  body["name"] = name;
  // With Omit neither line below adds "icon", so the request carries the name alone. A JSON null
  // is different: it asks for the icon to be removed.
  if (auto* text = std::get_if<std::string>(&icon)) body["icon"] = *text;
  if (std::holds_alternative<std::nullptr_t>(icon)) body["icon"] = nullptr;
  const std::string path = "/rooms/" + auth::path_segment(room_id);
  auto patch = auth::api_request(server, token, path, body, "PATCH");
  auto answer = co_await std::move(patch);
  if (!answer.ok()) co_return std::move(answer).error();
  // The type is tested before the value is read, so an "ok" that is not a boolean counts as no
  // confirmation and the answer is parsed as a room.
  const bool stored_only = answer->is_object() && answer->contains("ok") &&
                           (*answer)["ok"].is_boolean() && (*answer)["ok"].get<bool>();
  if (!stored_only) {
    auto room = auth::read_room(*answer);
    if (!room.ok()) co_return std::move(room).error();
    co_return std::pair(std::move(room).value(), std::optional<std::string>());
  }
  auto get = auth::api_request(server, token, path, std::nullopt, "GET");
  auto fetched = co_await std::move(get);
  if (!fetched.ok()) co_return std::move(fetched).error();
  // Stays null when the answer has no "room" member, and read_room then decides what to make of
  // it.
  base::json::Value value = nullptr;
  if (fetched->is_object()) {
    if (auto it = fetched->find("room"); it != fetched->end()) value = *it;
  }
  auto room = auth::read_room(value);
  if (!room.ok()) co_return std::move(room).error();
  // The notice needs both conditions: a new icon text was sent, and the room read back has no
  // "icon" key at all. A key that is present, even with null, gives no notice, nor does a removal
  // or a save of the name alone.
  std::optional<std::string> notice;
  if (std::holds_alternative<std::string>(icon) && !(value.is_object() && value.contains("icon")))
    notice = kOldServer;
  co_return std::pair(std::move(room).value(), std::move(notice));
}

Div label(std::string text) {
  return div().text_size(px(13)).text_color(ui::palette::kMuted).child(std::move(text));
}
Div hint(std::string text) {
  return div().text_size(px(12)).text_color(ui::palette::kFaint).child(std::move(text));
}

// A button by the editor's rule: clickable when enabled, else the inactive look.
template <class F>
Div editor_button(std::string_view id, std::string text, bool secondary, bool enabled, F click) {
  // The inactive look gets no click handler, so a disabled button cannot start its action.
  if (!enabled)
    return ui::inactive_button_formatted(id, std::move(text), std::nullopt, secondary, false)
        .opacity(0.4f);
  return ui::button_formatted(id, std::move(text), std::nullopt, secondary, false)
      .on_click(std::move(click));
}

}  // namespace

// Builds the editor for a room in the Shell's list and focuses the name field; gives nothing when
// the id is not in the list. Room, session and ownership are copied out of the Shell first, so the
// editor does not depend on a pointer into a list that may change later. Without a signed-in
// account the user is treated as not the owner.
std::optional<kiln::Entity<RoomSettings>> RoomSettings::open(const std::string& room_id,
                                                             kiln::Window& window, kiln::App& app) {
  const Shell& s = shell(app).read(app);
  const store::SavedRoom* found = nullptr;
  for (const auto& r : s.store.rooms) {
    if (r.id == room_id) {
      found = &r;
      break;
    }
  }
  if (!found) return std::nullopt;
  store::SavedRoom room = *found;
  const bool owner = s.account && s.account->id == room.owner;
  auth::Session session = s.session;
  auto editor = app.new_entity_with<RoomSettings>([&](kiln::Context<RoomSettings>& cx) {
    RoomSettings e;
    e.room = room;
    e.session = session;
    e.is_owner = owner;
    e.name_input =
        app.new_entity_with<text_input::TextInput>([&](kiln::Context<text_input::TextInput>& icx) {
          return text_input::TextInput(room.name, "Room name", icx);
        });
    // Connects the field's events to the editor. A text change only asks for a redraw, because
    // render works out from the current text whether the save button is enabled.
    e.name_subscription = cx.template subscribe<text_input::TextInputEvent>(
        e.name_input, [](RoomSettings& me, kiln::Entity<text_input::TextInput>,
                         const text_input::TextInputEvent& event, kiln::Context<RoomSettings>& cx) {
          switch (event) {
            case text_input::TextInputEvent::Changed:
              cx.notify();
              break;
            case text_input::TextInputEvent::Submit:
              me.save(cx);
              break;
            case text_input::TextInputEvent::Cancel:
              // Closing is refused while a save is running, the same rule that cancel() applies
              // for the button.
              if (me.saving) {
                cx.notify();
              } else {
                cx.emit(Close{});
              }
              break;
          }
        });
    // The text is kept even if it cannot be decoded. The preview is then empty and render shows
    // the avatar, but the icon still counts as present and can be removed.
    e.icon = room.icon;
    if (room.icon) e.preview = decode_icon(*room.icon);
    return e;
  });
  text_input::focus_input(editor.read(app).name_input, window, app);
  return editor;
}

// Compares the token the editor was opened with to the Shell's present one, so signing out or in
// as someone else while the editor is open is noticed.
bool RoomSettings::same_session(kiln::App& app) const {
  return shell(app).read(app).session.token == session.token;
}

void RoomSettings::cancel(kiln::Context<RoomSettings>& cx) {
  if (!saving) cx.emit(Close{});
}

// Checks the state again rather than relying on the button, since the Submit event of the name
// field gets here without it. Ends in one of three ways: a local rename for a non-owner, an error
// message if the icon cannot be encoded, or a request whose answer goes to apply_outcome.
void RoomSettings::save(kiln::Context<RoomSettings>& cx) {
  kiln::App& app = cx.app();
  if (saving || opening || !same_session(app)) return;
  // Trimming comes before cutting, so leading spaces do not use up the 64 characters.
  const std::string name =
      first_chars(text_input::trim_white_space(name_input.read(app).text), kNameLimit);
  if (name.empty()) return;
  // For a non-owner the name is handed to the Shell and the editor closes at once; save_task is
  // not involved and icon state is ignored.
  if (!is_owner) {
    shell(app).update(
        app, [&](Shell& s, kiln::Context<Shell>& scx) { s.save_room_name(room.id, name, scx); });
    cx.emit(Close{});
    return;
  }
  // Omit stands unless icon_changed is set, so saving a new name does not send the icon again. A
  // picked picture is encoded from the current zoom and offset; after remove_icon neither picture
  // nor text is left and null is sent.
  IconValue value = Omit{};
  if (icon_changed && image) {
    auto made = produce_icon(*image, zoom, offset);
    // Encoding comes before `saving` is set, so this early return leaves the editor usable and
    // needs nothing undone.
    if (!made.ok()) {
      error = shown(made.error());
      cx.notify();
      return;
    }
    value = std::move(made).value();
  } else if (icon_changed) {
    if (icon) {
      value = *icon;
    } else {
      value = nullptr;
    }
  }
  // Set before the coroutine starts, so a second Submit finds it and returns. It also blocks
  // cancelling, picking, removing, dragging and zooming until apply_outcome clears it.
  saving = true;
  text_input::set_read_only(name_input, app, true);
  error.clear();
  cx.notify();
  // The coroutine gets its own copies of what the request needs and a weak handle to the editor,
  // so a pending request does not keep the editor alive. The token goes along to apply_outcome,
  // which has to know which one the request used.
  cx.spawn([server = session.server, token = session.token, room_id = room.id, name,
            value = std::move(value)](kiln::WeakEntity<RoomSettings> me,
                                      kiln::AsyncApp cx) -> base::async::Task<void> {
      auto task = save_task(server, token, room_id, name, value);
      auto outcome = co_await std::move(task);
      (void)me.update(cx, [&](RoomSettings& e, kiln::Context<RoomSettings>& ecx) {
        e.apply_outcome(token, std::move(outcome), ecx);
      });
    }).detach();
}

// Finishes a save on the editor. Success updates the Shell and closes, unless there is a notice to
// read; a failure keeps the editor open with the message, unless the Shell takes it as a refused
// session.
void RoomSettings::apply_outcome(
    std::optional<std::string> token,
    base::Result<std::pair<store::SavedRoom, std::optional<std::string>>> outcome,
    kiln::Context<RoomSettings>& cx) {
  kiln::App& app = cx.app();
  // An answer that arrives after the session changed belongs to the former one, so it must not
  // reach the Shell's rooms; the editor just closes.
  if (!same_session(app)) {
    cx.emit(Close{});
    return;
  }
  saving = false;
  text_input::set_read_only(name_input, app, false);
  if (outcome.ok()) {
    auto& [saved, notice] = *outcome;
    // Named in the capture: clang 14 cannot capture a structured binding.
    shell(app).update(app, [&, &saved = saved](Shell& s, kiln::Context<Shell>& scx) {
      s.room_saved(room.id, saved, scx);
    });
    // The name was stored but the icon was not, so the editor stays open: closing it would take
    // the message away unread.
    if (notice) {
      error = *notice;
    } else {
      cx.emit(Close{});
    }
  } else {
    // The Shell gets the token the request was made with, along with the error, and its answer
    // decides between closing and showing the message.
    const bool refused = shell(app).update(app, [&](Shell& s, kiln::Context<Shell>& scx) {
      return s.check_unauthorized(outcome.error(), token, scx);
    });
    if (refused) {
      cx.emit(Close{});
    } else {
      error = shown(outcome.error());
    }
  }
  cx.notify();
}

// Asks for one file, decodes it on the background executor and gives the result to image_loaded.
// It has three stages with a wait between them, and since the editor may be gone after either
// wait, it is reached through the weak handle.
void RoomSettings::choose_image(kiln::Context<RoomSettings>& cx) {
  if (saving || opening) return;
  kiln::PathPromptOptions options;
  options.files = true;
  options.directories = false;
  options.multiple = false;
  options.prompt = "Choose image";
  auto answer = cx.app().platform().prompt_for_paths(options);
  cx.spawn([answer = std::move(answer)](kiln::WeakEntity<RoomSettings> me,
                                        kiln::AsyncApp cx) mutable -> base::async::Task<void> {
      auto chosen = co_await std::move(answer);
      // Each layer is tested before it is unwrapped: no answer, an error, nothing chosen, an empty
      // list. In all these cases the editor is left as it was, with its present picture and
      // message.
      if (!chosen || !chosen->ok() || !**chosen || (**chosen)->empty()) co_return;
      std::filesystem::path path = (**chosen)->front();
      // `opening` is set only once a path is known, so a dismissed prompt never leaves the button
      // at "Opening…".
      auto started = me.update(cx, [](RoomSettings& e, kiln::Context<RoomSettings>& ecx) {
        e.opening = true;
        e.error.clear();
        ecx.notify();
      });
      auto app = cx.app();
      if (!started.ok() || !app) co_return;
      // The path is passed as an argument, not captured. The lambda object is a temporary that
      // ends with this statement, while a coroutine's parameters are moved or copied into its
      // frame; a captured path would be gone by the time the job runs.
      auto job = app->background_executor().spawn(
          [](std::filesystem::path p) -> base::async::Task<base::Result<CropImage>> {
            co_return load_image(p);
          }(path));
      // Lets go of the app handle before waiting, so the coroutine does not hold it while the
      // picture is decoded.
      app.reset();
      auto loaded = co_await std::move(job);
      // Joins two kinds of failure, the job not completing and load_image refusing the picture,
      // into one result for image_loaded.
      base::Result<CropImage> result =
          loaded.ok() ? std::move(loaded).value() : base::Result<CropImage>(loaded.error());
      (void)me.update(cx, [&](RoomSettings& e, kiln::Context<RoomSettings>& ecx) {
        e.image_loaded(std::move(result), ecx);
      });
    }).detach();
}

// Clears `opening` on both paths, or the buttons would stay disabled. A new picture starts centred
// at zoom 1, since the former offset was bounded by another picture's size. On failure the earlier
// picture, its crop and icon_changed stay as they were.
void RoomSettings::image_loaded(base::Result<CropImage> result, kiln::Context<RoomSettings>& cx) {
  opening = false;
  if (result.ok()) {
    set_image(std::move(result).value());
    icon_changed = true;
    zoom = 1.0f;
    offset = {};
  } else {
    error = "Could not open image. " + shown(result.error());
  }
  cx.notify();
}

// Clears all three sources of an icon: the picked picture, the decoded preview and the stored
// text. With icon_changed set, the next save then sends null; nothing reaches the server before
// that.
void RoomSettings::remove_icon(kiln::Context<RoomSettings>& cx) {
  if (saving || opening) return;
  set_image(std::nullopt);
  preview.reset();
  icon.reset();
  icon_changed = true;
  error.clear();
  cx.notify();
}

void RoomSettings::set_image(std::optional<CropImage> picture) { image = std::move(picture); }

// Must follow each change of zoom or offset: an offset that was fine at zoom 3 can lie outside the
// picture at zoom 1.
void RoomSettings::clamp_crop() {
  if (!image) {
    offset = {};
    return;
  }
  // The namespace is spelled out because the member function of the same name hides the free one
  // here.
  offset = room_settings::clamp_crop(image->width, image->height, zoom, offset);
}

// Turns a pointer position in window coordinates into a zoom from 1 to 3. With a track starting at
// 100 and 200 wide, x = 150 gives 1 + 2 × 50 / 200 = 1.5, while x = 400 gives 4 and is held at 3.
// Nothing happens until the slider has been laid out once and its bounds are known; the max keeps
// a track of no width from dividing by zero.
void RoomSettings::zoom_from_slider(float x, kiln::Context<RoomSettings>& cx) {
  if (!*slider_bounds) return;
  const kiln::Bounds b = **slider_bounds;
  zoom = std::clamp(1 + 2 * (x - b.origin.x) / std::max(b.size.width, 1.0f), 1.0f, 3.0f);
  clamp_crop();
  cx.notify();
}

void RoomSettings::zoom_by_wheel(float delta_y, kiln::Context<RoomSettings>& cx) {
  // A delta of 16 pixels changes the zoom by 0.08, so going from 1 to 3 takes 400 pixels of
  // scrolling.
  zoom = std::clamp(zoom + delta_y * 0.005f, 1.0f, 3.0f);
  clamp_crop();
  cx.notify();
}

// Builds the whole column anew from the current state: name field, icon part, message and buttons.
// Besides drawing, painting it has two effects that the gestures rely on: it records the slider's
// bounds and registers the window-level mouse listeners.
kiln::AnyElement RoomSettings::render(kiln::Window& window, kiln::Context<RoomSettings>& cx) {
  kiln::App& app = cx.app();
  const bool idle = !saving && !opening;
  // Wraps a plain function on the editor as a click listener, so the buttons below need not repeat
  // the event and window parameters.
  auto click = [&](auto fn) {
    return cx.listener([fn = std::move(fn)](RoomSettings& me, const kiln::ClickEvent&,
                                            kiln::Window&,
                                            kiln::Context<RoomSettings>& cx) { fn(me, cx); });
  };

  Div column = div().w_full().flex().flex_col().gap(px(12)).position_relative();
  column = std::move(column).child(
      div().text_size(px(19)).font_weight(kiln::FontWeight{700}).child("Room settings"));
  Div field = div()
                  .id("room-name-field")
                  .h(px(42))
                  .padding_x(px(12))
                  .flex()
                  .flex_row()
                  .items_center()
                  .rounded(10)
                  .bg(kField)
                  .border(1)
                  .border_color(kLine)
                  .text_size(px(15))
                  .child(name_input)
                  .on_mouse_down(kiln::MouseButton::Left,
                                 [input = name_input](const kiln::MouseDownEvent&, kiln::Window& w,
                                                      kiln::App& app) {
                                   text_input::focus_input(input, w, app);
                                 });
  if (saving) field = std::move(field).opacity(0.6f);
  column = std::move(column).child(
      div().flex().flex_col().gap(px(7)).child(label("Room name")).child(std::move(field)));

  if (is_owner) {
    Div buttons = div().flex().flex_row().items_center().gap(px(14));
    // Looks at the icon text, not the preview, so an icon that could not be decoded can still be
    // replaced or removed.
    const bool has_icon = image || icon;
    buttons = std::move(buttons).child(
        editor_button("choose-icon",
                      opening    ? "Opening…"
                      : has_icon ? "Change image"
                                 : "Choose image",
                      true, idle, click([](RoomSettings& me, auto& cx) { me.choose_image(cx); })));
    if (has_icon) {
      buttons = std::move(buttons).child(
          editor_button("remove-icon", "Remove", true, idle,
                        click([](RoomSettings& me, auto& cx) { me.remove_icon(cx); })));
    }
    if (!image) {
      Div current =
          preview
              ? div().size(px(88)).flex_none().child(kiln::img(*preview).size_full().rounded(44))
              : ui::avatar(room.name, 88);
      column = std::move(column)
                   .child(label("Room icon"))
                   .child(div()
                              .flex()
                              .flex_col()
                              .items_center()
                              .gap(px(8))
                              .child(std::move(current))
                              .child(std::move(buttons))
                              .child(hint("PNG, JPG or WebP · up to 10 MB")));
    } else {
      // Size of the zoomed picture in logical pixels. The view places it around the middle of the
      // box and adds the offset: with w = 432 and offset.x = 20, its left edge is at 108 - 216 +
      // 20 = -88, and the box clips what sticks out.
      const float s = crop_scale(image->width, image->height, zoom);
      const float w = static_cast<float>(image->width) * s;
      const float h = static_cast<float>(image->height) * s;
      // The handlers below hold a weak handle, so elements that outlive the editor do not keep it
      // alive.
      auto me = cx.weak_entity();
      Div crop =
          div()
              .id("icon-crop")
              .size(px(kCropBox))
              .flex_none()
              .position_relative()
              .rounded(10)
              .overflow_hidden()
              .bg(kField)
              .cursor(kiln::CursorStyle::ClosedHand)
              .child(kiln::img(image->display)
                         .absolute()
                         .w(px(w))
                         .h(px(h))
                         .left(px(kCropBox / 2 - w / 2 + offset.x))
                         .top(px(kCropBox / 2 - h / 2 + offset.y)))
              .child(
                  kiln::canvas(nullptr,
                               [](kiln::Bounds b, kiln::Window& w, kiln::App&) {
                                 // Darkens the box outside the crop circle. The rectangle and the
                                 // circle go into one even-odd path, in which the circle's inside
                                 // is enclosed twice and so stays unpainted.
                                 std::vector<kiln::Point> rect{
                                     b.origin,
                                     {b.origin.x + b.size.width, b.origin.y},
                                     {b.origin.x + b.size.width, b.origin.y + b.size.height},
                                     {b.origin.x, b.origin.y + b.size.height}};
                                 std::vector<kiln::Point> circle;
                                 for (int k = 0; k < 96; ++k) {
                                   const double a = 2 * std::numbers::pi * k / 96;
                                   // Here 108 is half of kCropBox and 92 half of kCropCircle, and
                                   // the ring drawn below starts at (216 - 184) / 2 = 16. These
                                   // numbers have to change together with the two constants, or
                                   // the mask and the ring no longer match the crop.
                                   circle.push_back(
                                       {b.origin.x + 108 + 92 * static_cast<float>(std::cos(a)),
                                        b.origin.y + 108 + 92 * static_cast<float>(std::sin(a))});
                                 }
                                 w.paint_path(kiln::even_odd_path(
                                     {std::move(rect), std::move(circle)},
                                     kiln::rgb(0x000000).with_alpha(0.5f * w.opacity())));
                               })
                      .absolute()
                      .size_full())
              .child(div()
                         .absolute()
                         .left(px(16))
                         .top(px(16))
                         .size(px(kCropCircle))
                         .rounded(kCropCircle / 2)
                         .border(1)
                         .border_color(kiln::rgb(0xFFFFFF).with_alpha(0.7f)))
              .on_mouse_down(kiln::MouseButton::Left,
                             [me](const kiln::MouseDownEvent& e, kiln::Window&, kiln::App& app) {
                               (void)me.update(app, [&](RoomSettings& s, auto& cx) {
                                 if (s.saving) return;
                                 // Remembers where the pointer and the offset were at the press;
                                 // the window listener below works out each new offset from this
                                 // pair.
                                 s.drag = DragStart{e.position, s.offset};
                                 cx.stop_propagation();
                               });
                             })
              .on_scroll_wheel(
                  [me](const kiln::ScrollWheelEvent& e, kiln::Window& w, kiln::App& app) {
                    (void)me.update(app, [&](RoomSettings& s, auto& cx) {
                      if (s.saving) return;
                      s.zoom_by_wheel(e.delta.to_pixels(16).y, cx);
                      // Keeps the wheel from also scrolling the settings panel around the crop
                      // box.
                      cx.stop_propagation();
                    });
                    (void)w;
                  });
      // Zoom 1 to 3 as a share of the track from 0 to 1, the reverse of zoom_from_slider: zoom 2
      // puts the knob at one half.
      const float fraction = (zoom - 1) / 2;
      // The first canvas callback stores the track's bounds in the shared slot that
      // zoom_from_slider reads. The knob's margin of -7 is half its width, so its centre, not its
      // left edge, marks the zoom; at top 5 it shares the middle line, 12, with the bar.
      Div slider = div()
                       .id("icon-zoom")
                       .flex_1()
                       .h(px(24))
                       .position_relative()
                       .cursor_pointer()
                       .child(kiln::canvas([bounds = slider_bounds](kiln::Bounds b, kiln::Window&,
                                                                    kiln::App&) { *bounds = b; },
                                           nullptr)
                                  .absolute()
                                  .size_full())
                       .child(div().absolute().top(px(10)).w_full().h(px(4)).rounded(2).bg(kLine))
                       .child(div()
                                  .absolute()
                                  .top(px(5))
                                  .left(relative(fraction))
                                  .ml(px(-7))
                                  .size(px(14))
                                  .rounded(7)
                                  .bg(ui::palette::kAccent))
                       .on_mouse_down(kiln::MouseButton::Left, [me](const kiln::MouseDownEvent& e,
                                                                    kiln::Window&, kiln::App& app) {
                         (void)me.update(app, [&](RoomSettings& s, auto& cx) {
                           if (s.saving) return;
                           // A press moves the zoom to that point at once, and the flag lets later
                           // moves carry on from there even when the pointer leaves the track.
                           s.zoom_dragging = true;
                           s.zoom_from_slider(e.position.x, cx);
                           cx.stop_propagation();
                         });
                       });
      column = std::move(column).child(
          div()
              .flex()
              .flex_col()
              .items_center()
              .gap(px(8))
              .child(std::move(crop))
              .child(hint("Drag to position"))
              .child(div()
                         .w_full()
                         .flex()
                         .flex_row()
                         .items_center()
                         .gap(px(12))
                         .child(label("Zoom"))
                         .child(std::move(slider))
                         .child(label(fmt::format("{}%", std::lround(zoom * 100)))))
              .child(std::move(buttons)));
    }
  } else {
    column = std::move(column).child(
        hint("This name is only for you on this computer.\nOnly the owner can change the room’s "
             "icon."));
  }
  if (!error.empty()) {
    column = std::move(column).child(
        div().text_size(px(12)).text_color(ui::palette::kDanger).child(error));
  }
  // Uses the trimmed text, so a name of spaces alone disables the button, in line with the empty
  // check in save().
  const bool can_save = idle && !text_input::trimmed_text(name_input, app).empty();
  // The automatic top margin pushes the buttons to the bottom of the column. Cancel depends on
  // `saving` alone and so still works while a picture is being opened.
  column = std::move(column).child(
      div()
          .mt(kiln::auto_length())
          .pt(px(16))
          .border_t(1)
          .border_color(kLine)
          .flex()
          .flex_row()
          .justify_end()
          .gap(px(8))
          .child(editor_button("cancel-room-settings", "Cancel", true, !saving,
                               click([](RoomSettings& me, auto& cx) { me.cancel(cx); })))
          .child(editor_button("save-room-settings", saving ? "Saving…" : "Save changes", false,
                               can_save, click([](RoomSettings& me, auto& cx) { me.save(cx); }))));
  // Window-level pointer listeners, so a drag goes on outside the crop box and the slider.
  auto me = cx.weak_entity();
  column = std::move(column).child(
      kiln::canvas(nullptr,
                   [me, holder = drag_listeners](kiln::Bounds, kiln::Window& w, kiln::App&) {
                     // This runs at each paint, so the former handles are dropped before the new
                     // one is stored; otherwise they would pile up and a single move would be
                     // handled several times.
                     holder->clear();
                     holder->push_back(w.on_window_mouse_event(
                         [me](const kiln::PlatformInput& input, kiln::DispatchPhase phase,
                              kiln::Window&, kiln::App& app) {
                           // The listener is called for more than one phase of an event; acting in
                           // the capture phase alone handles each event once, ahead of the
                           // elements under the pointer.
                           if (phase != kiln::DispatchPhase::Capture) return;
                           if (const auto* move = std::get_if<kiln::MouseMoveEvent>(&input)) {
                             (void)me.update(app, [&](RoomSettings& s, auto& cx) {
                               // A move without the left button held means the release was not
                               // seen here, so the drag ends now instead of following a free
                               // pointer.
                               if (move->pressed_button != kiln::MouseButton::Left) {
                                 s.drag.reset();
                                 s.zoom_dragging = false;
                                 return;
                               }
                               if (s.saving) return;
                               if (s.zoom_dragging) {
                                 s.zoom_from_slider(move->position.x, cx);
                               } else if (s.drag) {
                                 // Measured from the press, not from the previous move, so
                                 // clamping does not add up errors. Pressed at x = 50 with offset
                                 // 10, a move to x = 70 gives 10 + 70 - 50 = 30, which clamp_crop
                                 // then limits.
                                 s.offset = {
                                     s.drag->offset.x + move->position.x - s.drag->pointer.x,
                                     s.drag->offset.y + move->position.y - s.drag->pointer.y};
                                 s.clamp_crop();
                                 cx.notify();
                               }
                             });
                           } else if (std::holds_alternative<kiln::MouseUpEvent>(input)) {
                             (void)me.update(app, [&](RoomSettings& s, auto&) {
                               // The release of whichever button ends both kinds of drag, wherever
                               // in the window it happens.
                               s.drag.reset();
                               s.zoom_dragging = false;
                             });
                           }
                         }));
                   })
          .absolute()
          .size_full());
  (void)window;
  return kiln::AnyElement(std::move(column));
}

// Dims what lies beneath and centres the editor in a panel 400 wide. The panel is at most as high
// as the layer and scrolls beyond that, so the buttons can be reached in a low window. The
// backdrop has no click handler of its own; the editor asks to be closed through its Close event.
kiln::Div settings_layer(const kiln::Entity<RoomSettings>& editor) {
  return div()
      .absolute()
      .inset(px(0))
      .bg(kiln::rgb(0x000000).with_alpha(0.5f))
      .flex()
      .items_center()
      .justify_center()
      .child(div()
                 .id("room-settings-scroll")
                 .w(px(400))
                 .max_h(relative(1))
                 .overflow_y_scroll()
                 .p(px(24))
                 .bg(kPanel)
                 .text_color(ui::palette::kText)
                 .border(1)
                 .border_color(kLine)
                 .rounded(20)
                 .child(editor));
}

}  // namespace fenla_desktop::room_settings
