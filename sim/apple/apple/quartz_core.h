// QuartzCore: a layer tree, transactions, Metal layers whose drawables are CPU images, and
// Metal display links fed by control::fire_metal_display_links in tests (and at the display's
// rate by the presenter in the Linux run).
//
// Threads: layers and display links belong to the main thread; drawables may be filled on any.
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "apple/core_graphics.h"
#include "apple/foundation.h"
#include "base/calloc_allocator.h"

namespace apple {

class CALayer;

// An opaque filter object; only its description matters to callers.
class CAFilter : public NSObject {
  APPLE_CLASS(CAFilter)
 public:
  explicit CAFilter(std::string description) : description_(std::move(description)) {}
  std::string description() const override { return description_; }

 private:
  std::string description_;
};

class CALayerDelegate {
 public:
  virtual ~CALayerDelegate() = default;
  virtual void displayLayer(CALayer* layer) {}
};

class CALayer : public NSObject {
  APPLE_CLASS(CALayer)
 public:
  CALayer() = default;
  static Ref<CALayer> layer() { return make<CALayer>(); }

  const std::vector<Ref<CALayer>>& sublayers() const { return sublayers_; }
  CALayer* superlayer() const { return superlayer_; }
  void addSublayer(CALayer* layer);
  void insertSublayer_atIndex(CALayer* layer, std::uint32_t index);
  void removeFromSuperlayer();

  std::optional<CGColor> backgroundColor() const { return background_; }
  void setBackgroundColor(std::optional<CGColor> c) { background_ = c; }
  bool isHidden() const { return hidden_; }
  void setHidden(bool h) { hidden_ = h; }
  // Null when the layer has no filters property set, as Apple answers nil.
  const std::optional<std::vector<Ref<NSObject>>>& filters() const { return filters_; }
  void setFilters(std::optional<std::vector<Ref<NSObject>>> f) { filters_ = std::move(f); }
  CGFloat cornerRadius() const { return corner_radius_; }
  void setCornerRadius(CGFloat r) { corner_radius_ = r; }
  bool masksToBounds() const { return masks_to_bounds_; }
  void setMasksToBounds(bool m) { masks_to_bounds_ = m; }
  CALayer* mask() const { return mask_.get(); }
  void setMask(CALayer* m) { mask_ = Ref<CALayer>(m); }
  CGFloat contentsScale() const { return contents_scale_; }
  void setContentsScale(CGFloat s) { contents_scale_ = s; }
  CGRect frame() const { return frame_; }
  void setFrame(CGRect f) { frame_ = f; }
  CGRect bounds() const { return {{0, 0}, frame_.size}; }
  bool isOpaque() const { return opaque_; }
  void setOpaque(bool o) { opaque_ = o; }
  CALayerDelegate* delegate() const { return delegate_; }
  void setDelegate(CALayerDelegate* d) { delegate_ = d; }
  // Asks the delegate to display the layer now (the stand-in has no deferred display cycle).
  void setNeedsDisplay();
  void displayIfNeeded() {}

 protected:
  void dealloc() override;

 private:
  std::vector<Ref<CALayer>> sublayers_;
  CALayer* superlayer_ = nullptr;
  std::optional<CGColor> background_;
  bool hidden_ = false;
  std::optional<std::vector<Ref<NSObject>>> filters_;
  CGFloat corner_radius_ = 0;
  bool masks_to_bounds_ = false;
  Ref<CALayer> mask_;
  CGFloat contents_scale_ = 1;
  CGRect frame_{};
  bool opaque_ = false;
  CALayerDelegate* delegate_ = nullptr;
};

// The private layers AppKit puts under a visual-effect view: the blurred backdrop (with its
// filters) and the tinting layer.
class CABackdropLayer : public CALayer {
  APPLE_CLASS(CABackdropLayer)
 public:
  CABackdropLayer() = default;
};
class CAChameleonLayer : public CALayer {
  APPLE_CLASS(CAChameleonLayer)
 public:
  CAChameleonLayer() = default;
};

// Transactions are recorded (begin/commit balance, disabled actions); a commit presents the
// drawables of layers that present with the transaction.
class CATransaction {
 public:
  static void begin();
  static void commit();
  static void flush() {}
  static void setDisableActions(bool disable);
  static bool disableActions();
};

// A Metal texture as CPU memory: BGRA, 8 bits a channel, premultiplied, rows packed. A new
// one is clear (its pages come zero from the system, not cleared again).
class MTLTexture : public NSObject {
  APPLE_CLASS(MTLTexture)
 public:
  using Pixels = std::vector<std::uint8_t, base::CallocAllocator<std::uint8_t>>;
  MTLTexture(std::size_t width, std::size_t height)
      : width_(width), height_(height), pixels_(width * height * 4) {}
  std::size_t width() const { return width_; }
  std::size_t height() const { return height_; }
  std::size_t bytesPerRow() const { return width_ * 4; }
  std::uint8_t* contents() { return pixels_.data(); }
  const Pixels& pixels() const { return pixels_; }
  // Whether anyone besides the pool that made it holds this texture (a drawable in flight, the
  // layer's last present, a presenter): such a texture is not handed out again.
  bool held_elsewhere() const { return retainCount() > 1; }

  // The parts its writer changed since a layer handed it out, in pixels, so that what shows it
  // composes only those (a window server's damage); none said: all of it.
  struct Region {
    std::size_t x = 0, y = 0, width = 0, height = 0;
  };
  void set_changed_regions(std::vector<Region> regions) { changed_ = std::move(regions); }
  const std::optional<std::vector<Region>>& changed_regions() const { return changed_; }
  void forget_changed_regions() { changed_.reset(); }

 private:
  std::size_t width_, height_;
  Pixels pixels_;
  std::optional<std::vector<Region>> changed_;
};

class CAMetalLayer;

class CAMetalDrawable : public NSObject {
  APPLE_CLASS(CAMetalDrawable)
 public:
  CAMetalDrawable(CAMetalLayer* layer, Ref<MTLTexture> texture);
  MTLTexture* texture() const { return texture_.get(); }
  CAMetalLayer* layer() const { return layer_.get(); }
  // Shows the texture's content: the layer keeps it as its last presented image.
  void present();

 private:
  Ref<CAMetalLayer> layer_;
  Ref<MTLTexture> texture_;
};

class CAMetalLayer : public CALayer {
  APPLE_CLASS(CAMetalLayer)
 public:
  CAMetalLayer() = default;
  static Ref<CAMetalLayer> layer() { return make<CAMetalLayer>(); }

  CGSize drawableSize() const { return drawable_size_; }
  void setDrawableSize(CGSize s) { drawable_size_ = s; }
  bool presentsWithTransaction() const { return presents_with_transaction_; }
  void setPresentsWithTransaction(bool p) { presents_with_transaction_ = p; }
  const std::string& colorspace() const { return colorspace_; }
  void setColorspace(std::string name) { colorspace_ = std::move(name); }
  std::uint32_t maximumDrawableCount() const { return 3; }
  // A drawable of the current drawable size (null when a side is below 1 pixel). Its texture
  // comes from the layer's pool of maximumDrawableCount textures when one is free, so it may
  // hold an earlier frame: a renderer draws every pixel (or clears first).
  Ref<CAMetalDrawable> nextDrawable();
  // The same at another size (a display link's drawable when tests fix the texture size).
  Ref<CAMetalDrawable> drawable_of_size(std::size_t width, std::size_t height);
  // Textures made since the layer was created (pool misses), for checks on reuse.
  int textures_made() const { return textures_made_; }

  // The texture last presented, and how many presents there were.
  Ref<MTLTexture> last_presented() const;
  int presents() const { return presents_; }
  // Called after each present (the presenter shows it, snapshots are written).
  void set_present_observer(std::function<void(CAMetalLayer*)> observer) {
    present_observer_ = std::move(observer);
  }

 private:
  friend class CAMetalDrawable;
  friend class CATransaction;
  void presented(MTLTexture* texture);
  CGSize drawable_size_{};
  bool presents_with_transaction_ = false;
  std::string colorspace_ = "kCGColorSpaceSRGB";
  Ref<MTLTexture> last_;
  int presents_ = 0;
  std::function<void(CAMetalLayer*)> present_observer_;
  std::mutex pool_lock_;  // drawables may be taken on a render thread
  std::vector<Ref<MTLTexture>> pool_;
  int textures_made_ = 0;
};

class CAMetalDisplayLink;

class CAMetalDisplayLinkUpdate : public NSObject {
  APPLE_CLASS(CAMetalDisplayLinkUpdate)
 public:
  CAMetalDisplayLinkUpdate(Ref<CAMetalDrawable> d, double target, double presentation)
      : drawable_(std::move(d)), target_(target), presentation_(presentation) {}
  CAMetalDrawable* drawable() const { return drawable_.get(); }
  double targetTimestamp() const { return target_; }
  double targetPresentationTimestamp() const { return presentation_; }

 private:
  Ref<CAMetalDrawable> drawable_;
  double target_, presentation_;
};

class CAMetalDisplayLinkDelegate {
 public:
  virtual ~CAMetalDisplayLinkDelegate() = default;
  virtual void metalDisplayLink_needsUpdate(CAMetalDisplayLink* link,
                                            CAMetalDisplayLinkUpdate* update) = 0;
};

// Exists from macOS 14 on: objc_getClass("CAMetalDisplayLink") is null before.
class CAMetalDisplayLink : public NSObject {
  APPLE_CLASS(CAMetalDisplayLink)
 public:
  explicit CAMetalDisplayLink(CAMetalLayer* layer);
  static Ref<CAMetalDisplayLink> initWithMetalLayer(CAMetalLayer* layer) {
    return make<CAMetalDisplayLink>(layer);
  }
  CAMetalLayer* layer() const { return layer_.get(); }
  // Held weakly by Apple's link; the caller keeps the delegate alive.
  void setDelegate(CAMetalDisplayLinkDelegate* d) { delegate_ = d; }
  CAMetalDisplayLinkDelegate* delegate() const { return delegate_; }
  void addToRunLoop_forMode(NSRunLoop* loop, const NSRunLoopMode& mode);
  void removeFromRunLoop_forMode(NSRunLoop* loop, const NSRunLoopMode& mode);
  bool isPaused() const { return paused_; }
  void setPaused(bool p);
  // Stops updates for good and removes the link from its run loop.
  void invalidate();
  bool invalidated() const { return invalidated_; }

 protected:
  void dealloc() override;

 private:
  Ref<CAMetalLayer> layer_;
  CAMetalDisplayLinkDelegate* delegate_ = nullptr;
  bool in_run_loop_ = false;
  bool paused_ = false;
  bool invalidated_ = false;
};

namespace control {
// Main thread. Queues one update on the main run loop for every link that is in a run loop, not paused and
// not invalidated; each carries a drawable of its layer's size, or of `texture_size` when set.
// Answers how many were queued; run them with control::run_until_idle.
int fire_metal_display_links();
// Real ticks for the Linux run: the main run loop fires the links at the main display's rate
// (60 Hz when it reports none) until turned off, while any link runs. Off by default.
void set_real_metal_ticks(bool on);
// Whether the real ticks are on and asleep because no link runs (none in a run loop unpaused).
bool real_metal_ticks_asleep();
void set_metal_texture_size(std::optional<CGSize> size);
// Metal display links in a run loop now, and transaction balance.
int metal_display_links_active();
int open_transactions();
void reset_quartz_core();
}  // namespace control

}  // namespace apple
