/*
 * Keeps a layer tree in memory and moves CPU textures from a Metal layer's pool to its present
 * observer. A drawable borrows a texture, is filled, then presented at once or, for a layer tied
 * to transactions, at the outermost commit. Display links drive the same path: a ticker thread
 * queues a firing on the main queue, which queues one update per running link, each carrying a new
 * drawable to the delegate. Transactions and the link list share one mutex, the ticker has its
 * own, and observers and delegates are called with neither held.
 */
#include "apple/quartz_core.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <mutex>
#include <thread>

namespace apple {

APPLE_DEFINE_CLASS(CAFilter, NSObject, "description")
APPLE_DEFINE_CLASS(CALayer, NSObject, "addSublayer:", "removeFromSuperlayer", "sublayers",
                   "setBackgroundColor:", "setHidden:", "filters", "setFilters:",
                   "setCornerRadius:", "setMasksToBounds:", "setMask:", "setContentsScale:",
                   "setNeedsDisplay", "setDelegate:")
APPLE_DEFINE_CLASS(CABackdropLayer, CALayer)
APPLE_DEFINE_CLASS(CAChameleonLayer, CALayer)
APPLE_DEFINE_CLASS(MTLTexture, NSObject, "width", "height")
APPLE_DEFINE_CLASS(CAMetalDrawable, NSObject, "texture", "present", "layer")
APPLE_DEFINE_CLASS(CAMetalLayer, CALayer, "drawableSize", "setDrawableSize:", "nextDrawable",
                   "setPresentsWithTransaction:", "setColorspace:", "setOpaque:")
APPLE_DEFINE_CLASS(CAMetalDisplayLinkUpdate, NSObject, "drawable", "targetTimestamp",
                   "targetPresentationTimestamp")

APPLE_DEFINE_CLASS_SINCE(CAMetalDisplayLink, NSObject, 14, 0, 0, "initWithMetalLayer:",
                         "setDelegate:", "addToRunLoop:forMode:", "removeFromRunLoop:forMode:",
                         "setPaused:", "isPaused", "invalidate")

namespace {

struct QuartzState {
  std::mutex m;
  int transaction_depth = 0;
  bool disable_actions = false;
  std::vector<Ref<CAMetalDrawable>> deferred;  // presents waiting for the commit
  // Plain pointers that keep no link alive; a link takes itself out when removed, invalidated or
  // deallocated.
  std::vector<CAMetalDisplayLink*> links;      // in a run loop, not invalidated
  // When set, replaces the layer's drawable size in link updates; nextDrawable does not consult
  // it.
  std::optional<CGSize> texture_size;
  // Links in a run loop and not paused: while there is none, the real ticks stop.
  std::atomic<int> running_links{0};
};

QuartzState& qs() {
  // Allocated once and not freed, so code still running while the process exits finds it intact.
  static QuartzState* s = new QuartzState();
  return *s;
}

// Asks the main run loop for a round of updates at the display's rate while a link runs; the
// links themselves are only touched there. With every link paused (an idle window) it sleeps:
// a tick then would only wake the main thread for nothing.
struct MetalTicker {
  // Guards on, asleep and thread; cv is notified both when on changes and when a first link starts
  // running.
  std::mutex m;
  std::condition_variable cv;
  bool on = false;
  bool asleep = false;  // waiting for a link to run
  std::thread thread;
};
MetalTicker& ticker() {
  static MetalTicker* t = new MetalTicker();
  return *t;
}
void wake_ticker() {
  // The count has already changed when this lock is taken. The ticker tests the count under the
  // same lock, so the notify cannot fall between its test and its wait.
  std::lock_guard lock(ticker().m);
  ticker().cv.notify_all();
}

}  // namespace

// ---------------------------------------------------------------------------------------------

void CALayer::addSublayer(CALayer* layer) {
  // Moving a layer drops the old parent's reference, which may be the last, so one is held across
  // the move.
  Ref<CALayer> keep(layer);
  layer->removeFromSuperlayer();
  layer->superlayer_ = this;
  sublayers_.push_back(std::move(keep));
}

void CALayer::insertSublayer_atIndex(CALayer* layer, std::uint32_t index) {
  Ref<CALayer> keep(layer);
  layer->removeFromSuperlayer();
  layer->superlayer_ = this;
  // Clamped after the removal, which shortens the list when the layer was already a child here:
  // index 3 in a list of three becomes 2, the new end.
  auto at = std::min<std::size_t>(index, sublayers_.size());
  sublayers_.insert(sublayers_.begin() + std::ptrdiff_t(at), std::move(keep));
}

void CALayer::removeFromSuperlayer() {
  CALayer* parent = superlayer_;
  if (!parent) return;
  superlayer_ = nullptr;
  Ref<CALayer> keep(this);  // the parent's reference may be the last
  std::erase_if(parent->sublayers_, [&](const Ref<CALayer>& l) { return l.get() == this; });
}

void CALayer::setNeedsDisplay() {
  if (delegate_) delegate_->displayLayer(this);
}

void CALayer::dealloc() {
  // Children may outlive this layer through other references, so their plain back pointers are
  // cleared first.
  for (auto& l : sublayers_) l->superlayer_ = nullptr;
  sublayers_.clear();
  mask_.reset();
  NSObject::dealloc();
}

// ---------------------------------------------------------------------------------------------

void CATransaction::begin() {
  std::lock_guard lock(qs().m);
  ++qs().transaction_depth;
}

void CATransaction::commit() {
  std::vector<Ref<CAMetalDrawable>> due;
  {
    std::lock_guard lock(qs().m);
    // A commit with no open transaction is ignored, which keeps the depth from going negative.
    if (qs().transaction_depth == 0) return;
    // Only the outermost commit presents: at depth 2 the first commit leaves 1 and presents
    // nothing, the second takes the whole list.
    if (--qs().transaction_depth == 0) due = std::exchange(qs().deferred, {});
  }
  // Runs after the lock is released, because a present observer may itself begin or commit a
  // transaction and the mutex is not recursive.
  for (auto& d : due) d->layer()->presented(d->texture());
}

void CATransaction::setDisableActions(bool disable) {
  std::lock_guard lock(qs().m);
  qs().disable_actions = disable;
}

bool CATransaction::disableActions() {
  std::lock_guard lock(qs().m);
  return qs().disable_actions;
}

// ---------------------------------------------------------------------------------------------

CAMetalDrawable::CAMetalDrawable(CAMetalLayer* layer, Ref<MTLTexture> texture)
    : layer_(layer), texture_(std::move(texture)) {}

void CAMetalDrawable::present() {
  if (layer_->presentsWithTransaction()) {
    std::lock_guard lock(qs().m);
    // With no transaction open there is no commit to wait for, so the drawable is presented right
    // away. A deferred one is retained, which also keeps its texture out of reuse.
    if (qs().transaction_depth > 0) {
      qs().deferred.push_back(Ref<CAMetalDrawable>(this));
      return;
    }
  }
  layer_->presented(texture_.get());
}

Ref<CAMetalDrawable> CAMetalLayer::nextDrawable() {
  auto w = std::size_t(std::lround(drawable_size_.width));
  auto h = std::size_t(std::lround(drawable_size_.height));
  return drawable_of_size(w, h);
}

Ref<CAMetalDrawable> CAMetalLayer::drawable_of_size(std::size_t w, std::size_t h) {
  // Sizes arrive rounded to the nearest pixel, so a side of 0.4 becomes 0 and yields a null
  // drawable, while 0.5 becomes 1.
  if (w == 0 || h == 0) return {};
  Ref<MTLTexture> texture;
  {
    std::lock_guard lock(pool_lock_);
    // Textures of an old size are of no further use.
    std::erase_if(pool_, [&](const Ref<MTLTexture>& t) {
      // An old-size texture still in use stays pooled, and counts toward the limit, until a later
      // call finds it released.
      return (t->width() != w || t->height() != h) && !t->held_elsewhere();
    });
    for (auto& t : pool_) {
      if (t->width() == w && t->height() == h && !t->held_elsewhere()) {
        // This second reference marks the texture as taken before the pool lock is released, so
        // another thread cannot pick it too.
        texture = t;
        break;
      }
    }
    if (!texture) {
      texture = make<MTLTexture>(w, h);
      ++textures_made_;
      // When the pool is full of textures in use, the new one is left out of it and lives only as
      // long as its holders.
      if (pool_.size() < maximumDrawableCount()) pool_.push_back(texture);
    }
  }
  // Regions left from an earlier frame would make a viewer update too little; with none set, the
  // whole texture counts as changed.
  texture->forget_changed_regions();
  return make<CAMetalDrawable>(this, std::move(texture));
}

Ref<MTLTexture> CAMetalLayer::last_presented() const { return last_; }

void CAMetalLayer::presented(MTLTexture* texture) {
  // Replacing the reference lets the previous texture return to use once nobody else holds it. It
  // is set before the observer runs, so last_presented() already gives the new frame there.
  last_ = Ref<MTLTexture>(texture);
  ++presents_;
  if (present_observer_) present_observer_(this);
}

// ---------------------------------------------------------------------------------------------

CAMetalDisplayLink::CAMetalDisplayLink(CAMetalLayer* layer) : layer_(layer) {}

namespace {
// A link starts or stops running (in a run loop and not paused).
void count_running(int change) {
  // fetch_add returns the old count, so only the step from 0 to 1 wakes the ticker. A drop to 0
  // needs no notify, as the ticker rereads the count on each round.
  if (qs().running_links.fetch_add(change) == 0 && change > 0) wake_ticker();
}
}  // namespace

void CAMetalDisplayLink::addToRunLoop_forMode(NSRunLoop*, const NSRunLoopMode&) {
  if (invalidated_ || in_run_loop_) return;
  in_run_loop_ = true;
  {
    std::lock_guard lock(qs().m);
    qs().links.push_back(this);
  }
  // The running count covers links that are in a run loop and not paused, so adding, removing and
  // pausing each adjust it only on a real change of state.
  if (!paused_) count_running(1);
}

void CAMetalDisplayLink::removeFromRunLoop_forMode(NSRunLoop*, const NSRunLoopMode&) {
  if (!in_run_loop_) return;
  in_run_loop_ = false;
  {
    std::lock_guard lock(qs().m);
    std::erase(qs().links, this);
  }
  if (!paused_) count_running(-1);
}

void CAMetalDisplayLink::setPaused(bool p) {
  if (p == paused_) return;
  paused_ = p;
  if (in_run_loop_) count_running(p ? -1 : 1);
}

void CAMetalDisplayLink::invalidate() {
  // Removal does nothing the second time, so a later dealloc does not lower the count again.
  removeFromRunLoop_forMode(nullptr, NSDefaultRunLoopMode);
  invalidated_ = true;
  delegate_ = nullptr;
}

void CAMetalDisplayLink::dealloc() {
  removeFromRunLoop_forMode(nullptr, NSDefaultRunLoopMode);
  NSObject::dealloc();
}

namespace control {

int fire_metal_display_links() {
  std::vector<Ref<CAMetalDisplayLink>> links;
  std::optional<CGSize> size;
  {
    std::lock_guard lock(qs().m);
    // Takes references under the lock, and the queued blocks keep them, so a link survives until
    // its update has run.
    for (auto* l : qs().links) links.emplace_back(l);
    size = qs().texture_size;
  }
  int n = 0;
  for (auto& link : links) {
    if (link->isPaused() || link->invalidated()) continue;
    ++n;
    dispatch_async(dispatch_get_main_queue(), [link, size] {
      // The link may have been paused or invalidated since the tick was queued.
      if (link->isPaused() || link->invalidated() || !link->delegate()) return;
      // The fixed size is the one in force when the update was queued; the layer's own size is
      // read only now. A zero size still sends an update, with a null drawable.
      CGSize s = size.value_or(link->layer()->drawableSize());
      auto w = std::size_t(std::lround(s.width)), h = std::size_t(std::lround(s.height));
      Ref<CAMetalDrawable> drawable = link->layer()->drawable_of_size(w, h);
      auto update = make<CAMetalDisplayLinkUpdate>(std::move(drawable), 0.0, 0.0);
      link->delegate()->metalDisplayLink_needsUpdate(link.get(), update.get());
    });
  }
  return n;
}

void set_real_metal_ticks(bool on) {
  auto& t = ticker();
  std::thread old;
  {
    std::lock_guard lock(t.m);
    if (t.on == on) return;
    t.on = on;
    t.cv.notify_all();
    if (!on) old = std::move(t.thread);
  }
  // Joined without the lock, since the thread must take it to see that on is false.
  if (old.joinable()) old.join();
  if (!on) return;
  std::lock_guard lock(t.m);
  // The new thread first waits for the lock held here, so it starts its loop after t.thread is
  // assigned.
  t.thread = std::thread([&t] {
    std::unique_lock lock(t.m);
    while (t.on) {
      if (qs().running_links.load() <= 0) {
        t.asleep = true;
        t.cv.wait(lock, [&t] { return !t.on || qs().running_links.load() > 0; });
        t.asleep = false;
        continue;
      }
      double hz = 60;
      if (auto d = display(CGMainDisplayID()); d && d->refresh_rate > 0) hz = d->refresh_rate;
      // Waits one frame, about 8.3 ms at 120 Hz; turning the ticks off notifies cv and cuts the
      // wait short.
      t.cv.wait_for(lock, std::chrono::duration<double>(1.0 / hz));
      if (!t.on) break;
      lock.unlock();
      dispatch_async(dispatch_get_main_queue(), [] { fire_metal_display_links(); });
      lock.lock();
    }
  });
}

bool real_metal_ticks_asleep() {
  auto& t = ticker();
  std::lock_guard lock(t.m);
  return t.on && t.asleep;
}

void set_metal_texture_size(std::optional<CGSize> size) {
  std::lock_guard lock(qs().m);
  qs().texture_size = size;
}

int metal_display_links_active() {
  std::lock_guard lock(qs().m);
  // Paused links count too: two links with one paused give 2 here, though only one is running.
  return int(qs().links.size());
}

int open_transactions() {
  std::lock_guard lock(qs().m);
  return qs().transaction_depth;
}

void reset_quartz_core() {
  std::lock_guard lock(qs().m);
  qs().transaction_depth = 0;
  qs().disable_actions = false;
  // Waiting drawables are dropped without being presented. The links and their running count stay,
  // since those links are still in a run loop and will lower the count themselves.
  qs().deferred.clear();
  qs().texture_size.reset();
}

}  // namespace control

}  // namespace apple
