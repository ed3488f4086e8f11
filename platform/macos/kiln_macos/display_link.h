// Frame pacing: a window is asked for a frame once per refresh of its display while it is
// visible. Where CAMetalDisplayLink exists each window has a Metal link on its layer (paused
// while idle); elsewhere, and for good after a Metal link keeps handing out drawables of the
// wrong size, the window subscribes to one shared CVDisplayLink per display, whose thread
// signals a main-queue DATA_ADD source (bursts merge into one frame request).
//
// Thread: main thread, except on_display_link_output (CoreVideo's thread), which only takes the
// registry's mutex and signals dispatch sources.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>

#include "apple/app_kit.h"
#include "apple/core_video.h"
#include "apple/dispatch.h"
#include "apple/quartz_core.h"
#include "kiln/platform.h"

namespace kiln_macos::display_link {

class MetalFrames;
struct DisplayLinkSlot;

// What frame pacing needs of a window; the window state implements it. Every member is
// called on the main thread without the window's lock held: each takes the lock itself.
class FrameHost {
 public:
  virtual ~FrameHost() = default;
  virtual apple::NSWindow* native_window() = 0;
  virtual apple::NSView* native_view() = 0;
  // The pacing slot, for the calls of this module only.
  virtual DisplayLinkSlot& display_link_slot() = 0;
  // The renderer's layer; null while there is none.
  virtual apple::CAMetalLayer* metal_layer() = 0;
  // Whether the renderer draws into drawables the link hands over; turning it off drops a
  // drawable still held.
  virtual bool fed_by_display_link() = 0;
  virtual void set_fed_by_display_link(bool fed) = 0;
  // The drawable the next draw uses when fed by the link (replacing an older one), and taking
  // back the one the draw left unused.
  virtual void set_pending_drawable(apple::Ref<apple::CAMetalDrawable> drawable) = 0;
  virtual apple::Ref<apple::CAMetalDrawable> take_pending_drawable() = 0;
  // Takes the frame-request callback out, calls it unlocked with `options`, puts it back
  // (over any replacement registered meanwhile); false when there was none.
  virtual bool request_frame(kiln::RequestFrameOptions options) = 0;
  // The framework's window handle, for log lines.
  virtual std::string log_name() = 0;
};

// The framework's frame-signal token: shared, cloned into each registry subscriber.
using FrameSignal = std::shared_ptr<void>;

// The CoreVideo variant of a window's slot.
struct CoreVideoLink {
  apple::dispatch_source_t frame_source = nullptr;  // retained; DATA_ADD on the main queue
  FrameSignal signal;
  struct Running {
    apple::CGDirectDisplayID display;
    std::uint64_t subscriber;
  };
  std::optional<Running> running;  // none: stopped
};

// None, Metal or CoreVideo.
struct DisplayLinkSlot {
  std::variant<std::monostate, std::shared_ptr<MetalFrames>, CoreVideoLink> v;

  bool is_none() const { return std::holds_alternative<std::monostate>(v); }
  std::shared_ptr<MetalFrames> metal() const;
  CoreVideoLink* core_video() { return std::get_if<CoreVideoLink>(&v); }
};

// A slot as window creation makes it: Metal with fresh frames when CAMetalDisplayLink exists,
// none otherwise.
DisplayLinkSlot initial_slot();

// A window's Metal link and its frame bookkeeping, shared with the frame waker and the link's
// delegate (both weakly).
class MetalFrames {
 public:
  MetalFrames() = default;
  ~MetalFrames();
  MetalFrames(const MetalFrames&) = delete;
  MetalFrames& operator=(const MetalFrames&) = delete;

  // Puts a new link (with the delegate it reports to) or none in place; an old link is
  // invalidated and released. Resets the mismatch count.
  void replace_link(apple::Ref<apple::CAMetalDisplayLink> link,
                    std::unique_ptr<apple::CAMetalDisplayLinkDelegate> delegate);
  void clear_link() { replace_link(nullptr, nullptr); }
  apple::CAMetalDisplayLink* link() const { return link_.get(); }
  // Asks for a frame: sets frame requested and unpauses the link (unless it is being changed).
  void wake();

  bool frame_requested = false;
  std::optional<std::pair<std::uint64_t, std::uint64_t>> redraw_requested;
  std::uint8_t mismatch_count = 0;

 private:
  friend void metal_frame_step(const std::weak_ptr<FrameHost>&, apple::CAMetalDisplayLinkUpdate*);
  apple::Ref<apple::CAMetalDisplayLink> link_;
  std::unique_ptr<apple::CAMetalDisplayLinkDelegate> delegate_;
  bool in_use_ = false;  // the link's guard: a nested access is refused
};

// (Re)starts pacing for a window: tears down what runs, then, while the window is visible,
// a Metal link on its layer or a subscription to its display's CVDisplayLink.
void start_for_window(const std::shared_ptr<FrameHost>& host);
// Tears down what paces the window now: a Metal link is replaced by none (its drawable
// dropped, the renderer no longer fed by it); a CoreVideo subscription is stopped.
void stop_for_window(FrameHost& host);
// Unsubscribes a running CoreVideo slot; the slot becomes stopped.
void stop_subscription(CoreVideoLink& link);
// At window disposal: invalidates a Metal link, or stops and cancels a CoreVideo slot.
void dispose(DisplayLinkSlot& slot);
// One CAMetalDisplayLinkUpdate for the window; nothing once the window is gone.
void metal_frame_step(const std::weak_ptr<FrameHost>& host,
                      apple::CAMetalDisplayLinkUpdate* update);
// The framework's frame waker for a window's Metal frames: asks for a frame and unpauses the
// link; does nothing once the frames are gone. None (empty) without Metal frames.
std::function<void()> frame_waker(const std::shared_ptr<MetalFrames>& frames);
// What the waker does, once, now (schedule_frame); nothing without Metal frames.
void schedule_frame(const std::shared_ptr<MetalFrames>& frames);

// The CVDisplayLink output callback; `context` carries the display id.
apple::CVReturn on_display_link_output(apple::CVDisplayLinkRef link, const apple::CVTimeStamp* now,
                                       const apple::CVTimeStamp* output_time,
                                       apple::CVOptionFlags flags_in,
                                       apple::CVOptionFlags* flags_out, void* context);

namespace testing {
// Subscribers of a display's registry entry, and whether its link runs; none without entry.
struct EntryInfo {
  std::size_t subscribers;
  bool running;
};
std::optional<EntryInfo> registry_entry(apple::CGDirectDisplayID display);
// Forgets every entry and releases its link (between tests; no window may be subscribed).
void reset_registry();
}  // namespace testing

}  // namespace kiln_macos::display_link
