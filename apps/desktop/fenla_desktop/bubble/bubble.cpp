#include "fenla_desktop/bubble/bubble.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>

#include "fenla_desktop/capsule/capsule.h"
#include "kiln/div.h"

namespace fenla_desktop::bubble {

float bubble_radius(const capsule::BubbleKey& key, float w, float h) {
  if (key.kind == capsule::BubbleKey::Kind::OwnScreen) return 14;
  if (w <= h + 0.5f) return h / 2;
  const float s = std::round(h);
  float r = s / 2;
  if (s > 180) r = std::round(r + (26 - r) * std::min((s - 180) / 70, 1.0f));
  return r;
}

std::pair<float, float> dismiss_position(float w, float r) {
  const float v = std::max(r - 17, 0.0f) * 0.70710677f;
  return {w - r + v - 12, r - v - 12};
}

std::string sharing_label(const std::optional<share_picker::SharePreset>& sharing) {
  if (!sharing) return "Starting to share…";
  return fmt::format("Sharing · {} fps · {}", sharing->fps, sharing->motion ? "motion" : "text");
}

void set_hovered(Bubble& bubble, bool hovered, kiln::Context<Bubble>& cx) {
  bubble.hovered = hovered;
  cx.notify();
}

void stop_share(Bubble& bubble, kiln::App& app) {
  if (auto c = bubble.call.upgrade())
    c->update(app, [](call::Call& c, kiln::Context<call::Call>& cx) {
      if (c.sharing) c.stop_or_share(cx);
      else if (c.engine) c.engine->stop_screen_share();
    });
}

void send_to_capsule(Bubble& bubble, kiln::App& app) {
  auto key = bubble.key;
  (void)bubble.capsule.update(app, [&](capsule::Capsule& c, kiln::Context<capsule::Capsule>& cx) {
    c.bubble_dismissed(key, cx);
  });
}

kiln::AnyElement Bubble::render(kiln::Window&, kiln::Context<Bubble>&) {
  return kiln::AnyElement(kiln::div().id("bubble").size_full());
}

}  // namespace fenla_desktop::bubble
