/*
 * Paces a window's frames from its display's refresh. Starting first stops whatever ran, then, for
 * a visible window, either puts a Metal link on its layer or subscribes it to the CVDisplayLink
 * shared by its display. Metal updates go through a delegate to a frame step that checks the
 * drawable's size, asks for a frame and pauses the link when nothing was drawn. CoreVideo's
 * callback signals each subscriber's dispatch source, which asks for the frame on the main queue.
 * The registry of shared links is guarded by a mutex, since that callback runs on another thread.
 */
#include "kiln_macos/display_link.h"

#include <fmt/format.h>

#include <algorithm>
#include <map>
#include <mutex>
#include <vector>

#include "base/log.h"
#include "kiln_macos/dispatcher.h"
#include "kiln_macos/display.h"

namespace kiln_macos::display_link {

using apple::CGDirectDisplayID;
using apple::CVDisplayLinkRef;
using apple::CVReturn;
using apple::Ref;

namespace {

const base::log::Logger& log() {
  static const base::log::Logger logger = base::log::get("kiln_macos::window");
  return logger;
}

std::string pair_text(std::uint64_t a, std::uint64_t b) { return fmt::format("({}, {})", a, b); }

// One CVDisplayLink per display, shared by the windows on it. Entries are never removed: a
// display's link stays, stopped, for the next window.
struct Subscriber {
  apple::dispatch_source_t source;  // retained
  FrameSignal signal;
  std::uint64_t id;
};
struct Entry {
  std::vector<Subscriber> subscribers;
  CVDisplayLinkRef link = nullptr;
  // Changed under the lock before the actual start or stop call, so that two windows do not both
  // start the same link.
  bool running = false;
};
// Thread: any; the mutex is never held across CoreVideo's start, stop or creation.
struct Registry {
  std::mutex m;
  std::map<CGDirectDisplayID, Entry> entries;
  // Counts up without reuse, so removal by id cannot hit a later subscription.
  std::uint64_t next_subscriber = 0;
};
Registry& registry() {
  // Allocated and not destroyed at exit, so a CoreVideo callback still running then finds a valid
  // mutex and map.
  static auto* r = new Registry();
  return *r;
}

// Gives back the subscriber's own retain on the source. The handle is a raw pointer, so erasing
// the element alone would leak it; callers drop first and erase after.
void drop_subscriber(Subscriber& s) {
  apple::dispatch_release(s.source);
  s.source = nullptr;
  s.signal.reset();
}

void* display_context(CGDirectDisplayID id) {
  // The id itself travels as the pointer value, so there is no allocation to free and nothing that
  // could dangle; on_display_link_output casts it back.
  return reinterpret_cast<void*>(static_cast<std::uintptr_t>(id));
}

// Reports Metal link updates to the window, which it holds weakly.
class LinkDelegate final : public apple::CAMetalDisplayLinkDelegate {
 public:
  explicit LinkDelegate(std::weak_ptr<FrameHost> host) : host_(std::move(host)) {}
  void metalDisplayLink_needsUpdate(apple::CAMetalDisplayLink*,
                                    apple::CAMetalDisplayLinkUpdate* update) override {
    // The step may replace the link and so destroy this delegate: work from a copy.
    std::weak_ptr<FrameHost> host = host_;
    metal_frame_step(host, update);
  }

 private:
  std::weak_ptr<FrameHost> host_;
};

// Creates a display's link outside the registry's lock; null (logged) when a step fails.
CVDisplayLinkRef create_link(CGDirectDisplayID display) {
  CVDisplayLinkRef link = nullptr;
  CVReturn rc = apple::CVDisplayLinkCreateWithActiveCGDisplays(&link);
  if (rc != apple::kCVReturnSuccess) {
    log().error("could not create display link, code: {}", rc);
    return nullptr;
  }
  // From here on the link exists, so each failing step releases it before returning. On success
  // the caller owns the one reference.
  rc = apple::CVDisplayLinkSetOutputCallback(link, &on_display_link_output,
                                             display_context(display));
  if (rc != apple::kCVReturnSuccess) {
    apple::CVDisplayLinkRelease(link);
    log().error("could not set output callback, code: {}", rc);
    return nullptr;
  }
  rc = apple::CVDisplayLinkSetCurrentCGDisplay(link, display);
  if (rc != apple::kCVReturnSuccess) {
    apple::CVDisplayLinkRelease(link);
    log().error("could not assign display to display link, code: {}", rc);
    return nullptr;
  }
  return link;
}

void start_core_video(const std::shared_ptr<FrameHost>& host) {
  apple::NSWindow* window = host->native_window();
  auto display = display::display_id_for_screen(window ? window->screen() : nullptr);
  if (!display) return;

  DisplayLinkSlot& slot = host->display_link_slot();
  // Made once and kept in the slot across stops and starts; stopping removes the registry
  // subscription, not the source.
  if (slot.is_none()) {
    apple::dispatch_source_t source = apple::dispatch_source_create(
        apple::DISPATCH_SOURCE_TYPE_DATA_ADD, 0, 0, apple::dispatch_get_main_queue());
    apple::dispatch_set_context(source, host->native_view());
    // Weak, because the host's slot holds the source: a strong capture would keep the two alive
    // through each other.
    std::weak_ptr<FrameHost> weak = host;
    apple::dispatch_source_set_event_handler(source, [weak] {
      if (auto h = weak.lock()) h->request_frame(kiln::RequestFrameOptions{});
    });
    // Dispatch sources are created suspended and deliver nothing until resumed.
    apple::dispatch_resume(source);
    slot.v = CoreVideoLink{source, std::make_shared<int>(0), std::nullopt};
  }
  CoreVideoLink* cv = slot.core_video();
  if (!cv) return;
  stop_subscription(*cv);

  Registry& r = registry();
  bool existed;
  {
    std::lock_guard lock(r.m);
    // Looked up first so that the link can be created without the lock; the entry is looked up
    // again below, since the map may have changed in between.
    existed = r.entries.count(*display) != 0;
  }
  CVDisplayLinkRef made = nullptr;
  if (!existed) {
    made = create_link(*display);
    if (!made) return;
  }

  std::uint64_t id;
  CVDisplayLinkRef to_start = nullptr;
  {
    std::lock_guard lock(r.m);
    id = r.next_subscriber++;
    auto it = r.entries.find(*display);
    if (it != r.entries.end()) {
      // An entry appeared in the meantime: its link is used and the one just made is surplus.
      if (made) apple::CVDisplayLinkRelease(made);
    } else if (!existed) {
      it = r.entries.emplace(*display, Entry{{}, made, false}).first;
    } else {
      log().error("display link registry entry vanished for display {}", *display);
      return;
    }
    // The registry holds its own reference, so the source outlives the window's slot for as long
    // as the callback can reach it.
    apple::dispatch_retain(cv->frame_source);
    it->second.subscribers.push_back(Subscriber{cv->frame_source, cv->signal, id});
    if (!it->second.running) {
      it->second.running = true;
      // The extra retain keeps the link alive for the start call, which happens after the lock is
      // gone. The output callback takes the same mutex, so holding it here could deadlock.
      to_start = apple::CVDisplayLinkRetain(it->second.link);
    }
  }
  if (to_start) {
    CVReturn rc = apple::CVDisplayLinkStart(to_start);
    apple::CVDisplayLinkRelease(to_start);
    if (rc != apple::kCVReturnSuccess) {
      {
        std::lock_guard lock(r.m);
        auto it = r.entries.find(*display);
        if (it != r.entries.end()) {
          // Undoes the subscription: clearing the flag lets the next subscriber try the start
          // again, and cv->running stays empty, so a later stop finds nothing to remove.
          it->second.running = false;
          auto& subs = it->second.subscribers;
          for (auto& s : subs) {
            if (s.id == id) drop_subscriber(s);
          }
          std::erase_if(subs, [&](const Subscriber& s) { return s.id == id; });
        }
      }
      log().error("could not start display link, code: {}", rc);
      return;
    }
  }
  // Remembers the display subscribed to, so that stopping finds the right entry even after the
  // window has moved to another screen.
  cv->running = CoreVideoLink::Running{*display, id};
}

}  // namespace

std::shared_ptr<MetalFrames> DisplayLinkSlot::metal() const {
  // Returns a shared copy, so a caller's frames stay alive even if the slot is overwritten while
  // it works.
  auto* m = std::get_if<std::shared_ptr<MetalFrames>>(&v);
  return m ? *m : nullptr;
}

DisplayLinkSlot initial_slot() {
  DisplayLinkSlot slot;
  if (apple::objc_getClass("CAMetalDisplayLink")) slot.v = std::make_shared<MetalFrames>();
  return slot;
}

MetalFrames::~MetalFrames() { clear_link(); }

void MetalFrames::replace_link(Ref<apple::CAMetalDisplayLink> link,
                               std::unique_ptr<apple::CAMetalDisplayLinkDelegate> delegate) {
  // While this is set, wake records the request but leaves the link alone. Both members are
  // swapped before the old link is invalidated, and the old delegate lives until after that call.
  in_use_ = true;
  Ref<apple::CAMetalDisplayLink> old = std::exchange(link_, std::move(link));
  std::unique_ptr<apple::CAMetalDisplayLinkDelegate> old_delegate =
      std::exchange(delegate_, std::move(delegate));
  if (old) old->invalidate();
  mismatch_count = 0;
  in_use_ = false;
  // The old link and its delegate go here, after the cell is consistent again.
}

void MetalFrames::wake() {
  // Set even without a link or during a change, so that metal_frame_step sees the request and does
  // not pause.
  frame_requested = true;
  if (!in_use_ && link_) link_->setPaused(false);
}

void stop_for_window(FrameHost& host) {
  DisplayLinkSlot& slot = host.display_link_slot();
  if (auto frames = slot.metal()) {
    if (frames->link()) {
      // The link goes first so that no further drawable arrives, then the pending one is dropped.
      // The frames object stays in the slot, ready for a new link.
      frames->clear_link();
      host.take_pending_drawable();
      host.set_fed_by_display_link(false);
    }
  } else if (CoreVideoLink* cv = slot.core_video()) {
    stop_subscription(*cv);
  }
}

void start_for_window(const std::shared_ptr<FrameHost>& host) {
  stop_for_window(*host);
  apple::NSWindow* window = host->native_window();
  // A hidden window stays stopped; pacing resumes when this is called again after it becomes
  // visible.
  if (!window || !(window->occlusionState() & apple::NSWindowOcclusionStateVisible)) return;

  if (auto frames = host->display_link_slot().metal()) {
    apple::CAMetalLayer* layer = host->metal_layer();
    if (!layer) return;
    require_main_thread("macOS windows require the main thread");
    if (!apple::objc_getClass("CAMetalDisplayLink")) return;
    auto delegate = std::make_unique<LinkDelegate>(std::weak_ptr<FrameHost>(host));
    auto link = apple::CAMetalDisplayLink::initWithMetalLayer(layer);
    // The link is given a plain pointer, so replace_link stores the delegate beside the link to
    // keep it alive.
    link->setDelegate(delegate.get());
    // The common modes keep updates coming while AppKit tracks a live resize or an open menu.
    link->addToRunLoop_forMode(apple::NSRunLoop::mainRunLoop(), apple::NSRunLoopCommonModes);
    frames->replace_link(std::move(link), std::move(delegate));
    host->take_pending_drawable();
    host->set_fed_by_display_link(true);
    return;
  }
  start_core_video(host);
}

void stop_subscription(CoreVideoLink& link) {
  if (!link.running) return;
  CoreVideoLink::Running was = *link.running;
  // Cleared before the registry is touched, so a second stop returns at once.
  link.running.reset();
  Registry& r = registry();
  CVDisplayLinkRef to_stop = nullptr;
  {
    std::lock_guard lock(r.m);
    auto it = r.entries.find(was.display);
    if (it == r.entries.end()) return;
    auto& subs = it->second.subscribers;
    for (auto& s : subs) {
      if (s.id == was.subscriber) drop_subscriber(s);
    }
    std::erase_if(subs, [&](const Subscriber& s) { return s.id == was.subscriber; });
    // The link stops with its last subscriber. With two windows on a display, the first to leave
    // changes nothing for the other; the second empties the list and stops it.
    if (subs.empty() && it->second.running) {
      it->second.running = false;
      to_stop = apple::CVDisplayLinkRetain(it->second.link);
    }
  }
  if (!to_stop) return;
  CVReturn rc = apple::CVDisplayLinkStop(to_stop);
  apple::CVDisplayLinkRelease(to_stop);
  if (rc != apple::kCVReturnSuccess) log().error("could not stop display link, code: {}", rc);
}

void dispose(DisplayLinkSlot& slot) {
  if (auto frames = slot.metal()) {
    frames->clear_link();
    return;
  }
  CoreVideoLink* cv = slot.core_video();
  if (!cv) return;
  CoreVideoLink link = std::move(*cv);
  // The slot reads as none before the teardown starts, so a repeated dispose does not release the
  // source twice.
  slot.v = std::monostate{};
  stop_subscription(link);
  if (link.frame_source) {
    apple::dispatch_source_cancel(link.frame_source);
    apple::dispatch_release(link.frame_source);
  }
}

void metal_frame_step(const std::weak_ptr<FrameHost>& weak,
                      apple::CAMetalDisplayLinkUpdate* update) {
  std::shared_ptr<FrameHost> host = weak.lock();
  if (!host) return;
  std::shared_ptr<MetalFrames> frames = host->display_link_slot().metal();
  if (!frames) return;

  // A missing update or drawable leaves the size at 0 x 0, which counts as a mismatch unless the
  // layer is that size too.
  Ref<apple::CAMetalDrawable> drawable(update ? update->drawable() : nullptr);
  std::uint64_t tw = 0, th = 0;
  if (drawable && drawable->texture()) {
    tw = drawable->texture()->width();
    th = drawable->texture()->height();
  }
  apple::CAMetalLayer* layer = host->metal_layer();
  if (!layer) return;
  auto size = layer->drawableSize();
  auto dw = static_cast<std::uint64_t>(size.width), dh = static_cast<std::uint64_t>(size.height);

  if (tw == dw && th == dh) {
    frames->mismatch_count = 0;
    frames->redraw_requested.reset();
    bool fed = host->fed_by_display_link();
    if (fed) host->set_pending_drawable(std::move(drawable));
    drawable.reset();
    // Cleared before the callback, so that a wake during the draw is still visible afterwards and
    // keeps the link running.
    frames->frame_requested = false;
    if (!host->request_frame(kiln::RequestFrameOptions{})) {
      // No callback was registered, so the drawable is taken back rather than held for a draw that
      // will not come.
      if (fed) host->take_pending_drawable();
      return;
    }
    // The callback may have switched the renderer away from the link; there is then nothing to
    // take back or pause.
    if (!host->fed_by_display_link()) return;
    // A drawable still pending means the callback drew nothing: idle until asked again.
    if (host->take_pending_drawable() && !frames->frame_requested && frames->link() &&
        !frames->in_use_) {
      frames->link()->setPaused(true);
    }
    return;
  }

  // Brief mismatches are normal while resizing and just skip the frame. Say the layer is 800 x 600
  // and drawables stay 640 x 480: the fifth update records (800, 600) and asks AppKit to redraw,
  // and the tenth finds the same pair and gives up on Metal. Had the layer changed size in
  // between, the tenth would ask for another redraw instead.
  if (++frames->mismatch_count < 5) return;
  frames->mismatch_count = 0;
  auto before = frames->redraw_requested;
  frames->redraw_requested = std::make_pair(dw, dh);
  if (before && *before == std::make_pair(dw, dh)) {
    log().warn(
        "window {}: Metal still returned {} for {} after requesting a redraw, using CVDisplayLink",
        host->log_name(), pair_text(tw, th), pair_text(dw, dh));
    drawable.reset();
    frames->clear_link();
    host->take_pending_drawable();
    host->set_fed_by_display_link(false);
    // With the slot at none, start_for_window below takes the CoreVideo path. The local frames
    // pointer keeps the old object valid until this step returns.
    host->display_link_slot().v = std::monostate{};
    start_for_window(host);
    return;
  }
  log().debug("window {}: requesting an AppKit draw after Metal returned {} for {}",
              host->log_name(), pair_text(tw, th), pair_text(dw, dh));
  if (apple::NSView* view = host->native_view()) view->setNeedsDisplay(true);
}

std::function<void()> frame_waker(const std::shared_ptr<MetalFrames>& frames) {
  if (!frames) return nullptr;
  // Weak, so a waker kept by others does not prolong the life of the frames and their link.
  std::weak_ptr<MetalFrames> weak = frames;
  return [weak] {
    if (auto f = weak.lock()) f->wake();
  };
}

void schedule_frame(const std::shared_ptr<MetalFrames>& frames) {
  if (frames) frames->wake();
}

CVReturn on_display_link_output(CVDisplayLinkRef, const apple::CVTimeStamp*,
                                const apple::CVTimeStamp*, apple::CVOptionFlags,
                                apple::CVOptionFlags*, void* context) {
  auto display = static_cast<CGDirectDisplayID>(reinterpret_cast<std::uintptr_t>(context));
  Registry& r = registry();
  std::lock_guard lock(r.m);
  auto it = r.entries.find(display);
  if (it != r.entries.end()) {
    // Signalling under the lock keeps a subscriber's source from being released mid-loop. Each
    // refresh adds 1; three refreshes during a busy main thread run the handler once, for one
    // frame request.
    for (const auto& s : it->second.subscribers) apple::dispatch_source_merge_data(s.source, 1);
  }
  return apple::kCVReturnSuccess;
}

namespace testing {

std::optional<EntryInfo> registry_entry(CGDirectDisplayID display) {
  Registry& r = registry();
  std::lock_guard lock(r.m);
  auto it = r.entries.find(display);
  if (it == r.entries.end()) return std::nullopt;
  return EntryInfo{it->second.subscribers.size(), it->second.running};
}

void reset_registry() {
  Registry& r = registry();
  std::map<CGDirectDisplayID, Entry> entries;
  {
    std::lock_guard lock(r.m);
    // Takes the entries out under the lock and stops the links after it, as the callback needs the
    // same mutex. A late callback finds no entry and does nothing.
    entries.swap(r.entries);
  }
  for (auto& [id, e] : entries) {
    for (auto& s : e.subscribers) drop_subscriber(s);
    if (e.running) apple::CVDisplayLinkStop(e.link);
    apple::CVDisplayLinkRelease(e.link);
  }
}

}  // namespace testing

}  // namespace kiln_macos::display_link
