// The editor of one saved room: its name and, for the room's owner, its icon. The home window
// holds at most one, drawn as a modal panel over its content (settings_layer), and drops it when
// the editor emits its close event.
//
// Threads: main thread only (an entity of the app).
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "fenla_desktop/kit/text_input.h"
#include "fenla_desktop/room_settings/icon.h"
#include "fenla_desktop/shell/start.h"
#include "fenla_desktop/store/store.h"
#include "kiln/app.h"
#include "kiln/div.h"
#include "kiln/window.h"

namespace fenla_desktop::room_settings {

// The editor's only event: close it.
struct Close {};

// Where a crop drag started: the pointer and the offset then.
struct DragStart {
  kiln::Point pointer;
  kiln::Point offset;
};

class RoomSettings : public kiln::EventEmitter<Close> {
 public:
  // The editor of the listed room `room_id`, its name field focused in `window`; nothing when
  // the Shell lists no such room.
  static std::optional<kiln::Entity<RoomSettings>> open(const std::string& room_id,
                                                        kiln::Window& window, kiln::App& app);

  store::SavedRoom room;
  auth::Session session;
  std::string error;
  std::optional<std::string> icon;
  std::optional<CropImage> image;
  kiln::Entity<text_input::TextInput> name_input;
  std::shared_ptr<std::optional<kiln::Bounds>> slider_bounds =
      std::make_shared<std::optional<kiln::Bounds>>();
  std::optional<DisplayImage> preview;
  kiln::Subscription name_subscription;
  // The window-level pointer listeners of the last frame (a drag goes on outside its box).
  std::shared_ptr<std::vector<kiln::Subscription>> drag_listeners =
      std::make_shared<std::vector<kiln::Subscription>>();
  std::optional<DragStart> drag;
  float zoom = 1.0f;
  kiln::Point offset;
  bool is_owner = false;
  bool icon_changed = false;
  bool zoom_dragging = false;
  bool saving = false;
  bool opening = false;

  // Save: the owner's PATCH, or a rename of the room for this user alone.
  void save(kiln::Context<RoomSettings>& cx);
  // Emits the close event unless a save runs.
  void cancel(kiln::Context<RoomSettings>& cx);
  // Whether the Shell still holds the token this editor was opened with.
  bool same_session(kiln::App& app) const;
  // The save task's result: the stored room and maybe a notice, or the error.
  void apply_outcome(std::optional<std::string> token,
                     base::Result<std::pair<store::SavedRoom, std::optional<std::string>>> outcome,
                     kiln::Context<RoomSettings>& cx);

  // The icon: choose a picture file, remove the icon, crop.
  void choose_image(kiln::Context<RoomSettings>& cx);
  void remove_icon(kiln::Context<RoomSettings>& cx);
  void set_image(std::optional<CropImage> picture);
  void clamp_crop();
  // The picture just read, or the message of why it could not be.
  void image_loaded(base::Result<CropImage> result, kiln::Context<RoomSettings>& cx);
  // Zoom from a pointer position over the slider, or by a wheel movement in pixels.
  void zoom_from_slider(float x, kiln::Context<RoomSettings>& cx);
  void zoom_by_wheel(float delta_y, kiln::Context<RoomSettings>& cx);

  kiln::AnyElement render(kiln::Window& window, kiln::Context<RoomSettings>& cx);
};

// The layer over the whole home window that centres the editor's panel.
kiln::Div settings_layer(const kiln::Entity<RoomSettings>& editor);

}  // namespace fenla_desktop::room_settings
