// A floating video bubble beside the capsule: a member's camera or the user's own screen share.
//
// Threads: main thread only (an entity of the app).
#pragma once

#include <optional>
#include <string>
#include <utility>

#include "fenla_desktop/call/call.h"
#include "fenla_desktop/capsule/layout.h"
#include "kiln/app.h"
#include "kiln/window.h"

namespace fenla_desktop::capsule {
struct Capsule;
}

namespace fenla_desktop::bubble {

// The corner radius a bubble window of w × h takes.
float bubble_radius(const capsule::BubbleKey& key, float w, float h);
// Where the dismiss button sits (left, top) in a bubble of width w and radius r.
std::pair<float, float> dismiss_position(float w, float r);
// "Sharing · {} fps · {}", or "Starting to share…" before the share's settings arrive.
std::string sharing_label(const std::optional<share_picker::SharePreset>& sharing);

struct Bubble {
  Bubble(capsule::BubbleKey key, kiln::WeakEntity<capsule::Capsule> capsule,
         kiln::WeakEntity<call::Call> call)
      : key(std::move(key)), capsule(std::move(capsule)), call(std::move(call)) {}

  capsule::BubbleKey key;
  kiln::WeakEntity<capsule::Capsule> capsule;
  kiln::WeakEntity<call::Call> call;
  std::optional<std::pair<kiln::EntityId, kiln::Subscription>> watched;
  bool hovered = false;

  kiln::AnyElement render(kiln::Window& window, kiln::Context<Bubble>& cx);
};

// The handlers.
void set_hovered(Bubble& bubble, bool hovered, kiln::Context<Bubble>& cx);
// "stop-share": stops this Mac's screen share, also while it is still starting.
void stop_share(Bubble& bubble, kiln::App& app);
void send_to_capsule(Bubble& bubble, kiln::App& app);
// A double click resizes; a single press moves the window by itself.
void press(Bubble& bubble, int click_count, kiln::Window& window, kiln::App& app);
void scale(Bubble& bubble, float factor, kiln::App& app);

}  // namespace fenla_desktop::bubble
