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

// What a bubble shows of its member: its name and marks, the newest frame of the one feed it
// shows (a camera's, or the own screen's) and, for the own screen, the share's label. The member
// is notified with every frame of each of its feeds; the bubble is drawn again only when what
// it shows changed.
struct Shown {
  std::string name;
  bool muted = false;
  bool speaking = false;
  const void* feed = nullptr;  // the feed's sink, none without the feed
  uint64_t frames = 0;
  std::string label;
  bool operator==(const Shown&) const = default;
};

struct Bubble {
  Bubble(capsule::BubbleKey key, kiln::WeakEntity<capsule::Capsule> capsule,
         kiln::WeakEntity<call::Call> call)
      : key(std::move(key)), capsule(std::move(capsule)), call(std::move(call)) {}

  capsule::BubbleKey key;
  kiln::WeakEntity<capsule::Capsule> capsule;
  kiln::WeakEntity<call::Call> call;
  std::optional<std::pair<kiln::EntityId, kiln::Subscription>> watched;
  Shown shown;  // as last drawn
  bool hovered = false;

  kiln::AnyElement render(kiln::Window& window, kiln::Context<Bubble>& cx);
};

Shown shown_of(const Bubble& bubble, const call::Member& member, kiln::App& app);

// The handlers.
void set_hovered(Bubble& bubble, bool hovered, kiln::Context<Bubble>& cx);
// "stop-share": stops this Mac's screen share, also while it is still starting.
void stop_share(Bubble& bubble, kiln::App& app);
void send_to_capsule(Bubble& bubble, kiln::App& app);
// A double click resizes; a single press moves the window by itself.
void press(Bubble& bubble, int click_count, kiln::Window& window, kiln::App& app);
void scale(Bubble& bubble, float factor, kiln::App& app);

}  // namespace fenla_desktop::bubble
