/*
 * Picks how much video detail to ask the engine for and starts sharing the own screen. A member's
 * slot remembers the last tier, so the engine hears only of changes.
 */
#include "base/log.h"
#include "fenla_desktop/call/call.h"
#include "fenla_desktop/call/internal.h"

namespace fenla_desktop::call {

// Tiers go by device pixels: a height of 300 at scale 2 is 600 and gives 2, while at scale 1 it
// gives 1.
video_mac::VideoTier video_tier(double height, double scale) {
  const double device = height * scale;
  if (device >= 540) return 2;
  if (device >= 270) return 1;
  return 0;
}

void Call::request_video_quality(const kiln::Entity<Member>& member, video_mac::VideoTier tier,
                                 kiln::Context<Call>& cx) {
  member.update(cx.app(), [&](Member& m, kiln::Context<Member>&) {
    if (!m.camera || m.camera->tier == tier) return;
    m.camera->tier = tier;
    if (engine) engine->set_video_quality(m.identity, m.camera->track_id, tier);
  });
}

void Call::start_screen_share(uint8_t kind, uint32_t number, share_picker::SharePreset preset,
                              kiln::Context<Call>& cx) {
  me.update(cx.app(), [&](Member& m, kiln::Context<Member>& mcx) {
    // The preview of what is sent repaints at most 15 times a second.
    m.screen = video_mac::VideoSlot::make("self-screen", nullptr, {}, true, mcx.weak_entity(),
                                         cx.app());
    engine->start_screen_share(kind, number, preset.fps, preset.motion, m.screen->sink);
    mcx.notify();
  });
  share_preset = preset;
  cx.notify();
}

}  // namespace fenla_desktop::call
