#include "kiln_macos/display_link.h"

namespace kiln_macos::display_link {

std::shared_ptr<MetalFrames> DisplayLinkSlot::metal() const {
  auto* m = std::get_if<std::shared_ptr<MetalFrames>>(&v);
  return m ? *m : nullptr;
}

DisplayLinkSlot initial_slot() {
  DisplayLinkSlot slot;
  if (apple::objc_getClass("CAMetalDisplayLink")) slot.v = std::make_shared<MetalFrames>();
  return slot;
}

MetalFrames::~MetalFrames() { clear_link(); }

void MetalFrames::replace_link(apple::Ref<apple::CAMetalDisplayLink> link,
                               std::unique_ptr<apple::CAMetalDisplayLinkDelegate> delegate) {
  if (link_) link_->invalidate();
  link_ = std::move(link);
  delegate_ = std::move(delegate);
  mismatch_count = 0;
}

void start_for_window(const std::shared_ptr<FrameHost>&) {}
void stop_subscription(CoreVideoLink&) {}
void dispose(DisplayLinkSlot&) {}
void metal_frame_step(const std::weak_ptr<FrameHost>&, apple::CAMetalDisplayLinkUpdate*) {}
std::function<void()> frame_waker(const std::shared_ptr<MetalFrames>&) { return [] {}; }
apple::CVReturn on_display_link_output(apple::CVDisplayLinkRef, const apple::CVTimeStamp*,
                                       const apple::CVTimeStamp*, apple::CVOptionFlags,
                                       apple::CVOptionFlags*, void*) {
  return apple::kCVReturnSuccess;
}

namespace testing {
std::optional<EntryInfo> registry_entry(apple::CGDirectDisplayID) { return std::nullopt; }
void reset_registry() {}
}  // namespace testing

}  // namespace kiln_macos::display_link
