/*
 * Sizes, moves, rounds and stacks AppKit windows, and logs window and app notifications. The
 * functions that take a kiln::App look up the NSWindow at once, then queue the AppKit work through
 * `later`; the queued task ends in round_corners, place_windows or set_window_frame, which act
 * immediately. Frames are therefore read when the task runs, not when the call was made.
 * resized_frame is pure geometry: AppKit's y grows upwards from the frame's bottom edge, while
 * anchors count down from its top edge.
 */
#include "fenla_desktop/shell/placement.h"

#include <algorithm>

#include "apple/dispatch.h"
#include "apple/quartz_core.h"
#include "fenla_desktop/shell/platform_internal.h"

namespace fenla_desktop::platform {

apple::Ref<apple::NSWindow> native_window(kiln::Window& window) {
  const auto handle = window.window_handle();
  // The handle's kind is checked before the cast below, which relies on the pointer being an
  // NSView. The callers here take null as nothing to do.
  if (handle.kind != kiln::NativeWindowHandle::Kind::AppKit || !handle.ns_view) return nullptr;
  return apple::Ref<apple::NSWindow>(static_cast<apple::NSView*>(handle.ns_view)->window());
}

namespace {
// Runs `work` with the window on a later turn of the main thread, keeping the window until then.
template <class F>
void later(kiln::App& app, F work) {
  // The body has no co_await, so once started `work` runs to its end within a single turn.
  app.spawn([work = std::move(work)](kiln::AsyncApp) mutable -> base::async::Task<void> {
       work();
       co_return;
     })
      .detach();
}
}  // namespace

void float_window(kiln::Window& window, kiln::App& app, double radius) {
  auto ns = native_window(window);
  if (!ns) return;
  log().debug("floating window {}: {}", ns->windowNumber(), radius);
  // The Ref is captured by value, so the NSWindow object outlives the wait even if the framework
  // closes its window meanwhile.
  later(app, [ns, radius] {
    ns->setHasShadow(false);
    round_corners(ns.get(), radius);
  });
}

void apply_placements(std::vector<Placement> placements, kiln::App& app) {
  if (placements.empty()) return;
  later(app,
        [placements = std::move(placements)]() mutable { place_windows(std::move(placements)); });
}

void resize_window(kiln::Window& window, const Anchor& anchor, float width, float height,
                   kiln::App& app, double radius) {
  auto ns = native_window(window);
  if (!ns) return;
  // The anchor is copied because the caller's reference may be gone by then. The resize starts
  // from whatever frame the window has on that turn.
  later(app, [ns, anchor, width, height, radius] {
    set_window_frame(ns.get(), anchor, width, height, radius);
  });
}

void center_on_main_screen(kiln::Window& window, kiln::App& app) {
  auto ns = native_window(window);
  // mainScreen is null when no display is available; then the window stays where it is.
  auto* screen = apple::NSScreen::mainScreen();
  if (!ns || !screen) return;
  later(app, [ns, screen = apple::Ref<apple::NSScreen>(screen)] {
    const auto s = screen->frame();
    const auto f = ns->frame();
    // The screen's own origin is added because a screen need not start at zero. A 400 wide window
    // on a 1600 wide screen starting at x = 100 goes to 100 + 1200 * 0.5 = 700.
    ns->setFrameOrigin({s.origin.x + (s.size.width - f.size.width) * 0.5,
                        s.origin.y + (s.size.height - f.size.height) * 0.5});
  });
}

void round_corners(apple::NSWindow* window, double radius) {
  auto* view = window->contentView();
  if (!view) return;
  // This has to come before layer() is read: a view that is not layer-backed may have no layer to
  // round.
  view->setWantsLayer(true);
  auto* layer = view->layer();
  if (!layer) return;
  apple::CATransaction::begin();
  // Without this, Core Animation could animate the radius change instead of applying it at once.
  apple::CATransaction::setDisableActions(true);
  // A mask left on the layer would go on clipping it in addition to the radius.
  layer->setMask(nullptr);
  layer->setCornerRadius(radius);
  // The radius alone shapes only the layer's background and border; this clips contents and
  // sublayers too.
  layer->setMasksToBounds(true);
  apple::CATransaction::commit();
}

// Entries are applied in list order, and each is compared with the window's present state, so
// repeating a placement neither re-attaches a window nor raises one that is already visible.
void place_windows(std::vector<Placement> placements) {
  for (auto& p : placements) {
    apple::NSWindow* window = p.window.get();
    if (!window) continue;
    // Read before anything changes: the branches below compare this parent with the wanted one.
    apple::NSWindow* current = window->parentWindow();
    const char* mode = p.hidden ? "hidden" : p.parent ? "riding" : "by itself";
    // A radius of -1 in the log stands for none given.
    log().debug("place window {}: {:.0f}x{:.0f} at ({:.0f}, {:.0f}), radius {:.0f}, {}",
                window->windowNumber(), p.frame.size.width, p.frame.size.height, p.frame.origin.x,
                p.frame.origin.y, p.radius.value_or(-1), mode);
    if (p.hidden) {
      // Detached first, so that later ordering of the parent no longer carries this window along.
      // A hidden entry's frame and radius are not applied.
      if (current) current->removeChildWindow(window);
      window->orderOut(nullptr);
      continue;
    }
    if (!(window->frame() == p.frame)) window->setFrame_display(p.frame, true);
    // No radius leaves the corners as they are.
    if (p.radius) round_corners(window, *p.radius);
    if (p.parent) {
      if (current == p.parent.get()) continue;
      // A window has one parent at a time, so it leaves the old one before joining the new.
      if (current) current->removeChildWindow(window);
      window->setHasShadow(false);
      // Below means the child is stacked behind its parent.
      p.parent->addChildWindow_ordered(window, apple::NSWindowBelow);
    } else if (current) {
      current->removeChildWindow(window);
      // Works even when the app is not active, and does not make the window key.
      window->orderFrontRegardless();
    } else if (!window->isVisible()) {
      window->setHasShadow(false);
      window->orderFrontRegardless();
    }
  }
}

apple::NSRect resized_frame(apple::NSRect frame, std::optional<apple::NSRect> visible,
                            const Anchor& anchor, double width, double height) {
  const double x = frame.origin.x, y = frame.origin.y;
  const double w = frame.size.width, h = frame.size.height;
  double nx = x, ny = y;
  switch (anchor.kind) {
    case Anchor::Kind::Center:
      // Half the size difference on each side keeps the centre. With x = 100 and w = 200, a width
      // of 300 gives 100 - 50 = 50, and the centre stays at 200.
      nx = x + (w - width) / 2;
      ny = y + (h - height) / 2;
      break;
    case Anchor::Kind::TopLeft:
      // The top edge is y + h, so the origin drops as the height grows: y = 100, h = 200 and a new
      // height of 300 give y = 0, top still 300. Returning here skips the clamping below.
      return {{x, y + h - height}, {width, height}};
    case Anchor::Kind::Point:
      nx = x + double(anchor.from_x) - double(anchor.to_x);
      // With y = 100, h = 200, from_y = 20, to_y = 50 and height = 300 this gives 30. The new top
      // is 330, and 50 below it is 280, the same place as 20 below the old top of 300.
      ny = y + h - double(anchor.from_y) + double(anchor.to_y) - height;
      break;
  }
  if (visible) {
    const auto& v = *visible;
    const double vx = v.origin.x, vy = v.origin.y, vw = v.size.width, vh = v.size.height;
    // The old frame is tested, so a window already partly outside the area is not pulled back by a
    // resize.
    const bool inside = x >= vx && y >= vy && x + w <= vx + vw && y + h <= vy + vh;
    if (inside) {
      // std::clamp needs its upper bound not below the lower one, hence the max. A window wider
      // than the area gets both bounds equal to vx and sits at the left edge.
      nx = std::clamp(nx, vx, std::max(vx, vx + vw - width));
      // A Point anchor keeps its vertical position even where that passes the area's edge; only
      // Center is moved vertically.
      if (anchor.kind == Anchor::Kind::Center)
        ny = std::clamp(ny, vy, std::max(vy, vy + vh - height));
    }
  }
  return {{nx, ny}, {width, height}};
}

void set_window_frame(apple::NSWindow* window, const Anchor& anchor, float width, float height,
                      double radius) {
  std::optional<apple::NSRect> visible;
  // A window that is on no screen has none to report; the resize then goes ahead unclamped.
  if (auto* screen = window->screen()) visible = screen->visibleFrame();
  window->setFrame_display(resized_frame(window->frame(), visible, anchor, width, height), true);
  round_corners(window, radius);
}

std::optional<std::pair<apple::NSRect, apple::NSRect>> screen_at(double x, double y) {
  // Off the main thread the answer is the same as for a point on no screen.
  if (!on_main_thread()) return std::nullopt;
  for (const auto& screen : apple::NSScreen::screens()) {
    const auto f = screen->frame();
    if (f.origin.x <= x && x <= f.origin.x + f.size.width && f.origin.y <= y &&
        y <= f.origin.y + f.size.height)
      return std::make_pair(screen->visibleFrame(), f);
  }
  return std::nullopt;
}

// The null object accepts the notification from any sender, and the null queue runs the block on
// the posting thread. The block owns its label.
void watch_notification(apple::NSNotificationCenter* center, const std::string& name,
                        std::string label) {
  // The token is dropped: the centre keeps the block for the life of the process.
  (void)center->addObserverForName_object_queue_usingBlock(
      apple::NSString(name), nullptr, nullptr,
      [label = std::move(label)](apple::NSNotification* n) {
        // The cast gives null both for a missing object and for one that is not a window; such
        // notifications log the label alone.
        auto* window = dynamic_cast<apple::NSWindow*>(static_cast<apple::NSObject*>(n->object()));
        if (!window) {
          log().info("{}", label);
          return;
        }
        const auto f = window->frame();
        log().debug(
            "{}: window {} visible={} unobscured={} level={} at ({:.0f}, {:.0f}) {:.0f}x{:.0f}",
            label, window->windowNumber(), window->isVisible(),
            (window->occlusionState() & apple::NSWindowOcclusionStateVisible) != 0, window->level(),
            f.origin.x, f.origin.y, f.size.width, f.size.height);
      });
}

void watch_launch_notifications() {
  auto* center = apple::NSNotificationCenter::defaultCenter();
  const std::pair<const char*, const char*> watched[] = {
      {"NSApplicationDidBecomeActiveNotification", "app became active"},
      {"NSApplicationDidResignActiveNotification", "app went to the background"},
      {"NSApplicationDidHideNotification", "app hidden"},
      {"NSApplicationDidUnhideNotification", "app unhidden"},
      {"NSApplicationDidChangeScreenParametersNotification", "displays changed"},
      {"NSWindowDidChangeOcclusionStateNotification", "window visibility changed"},
      {"NSWindowWillCloseNotification", "window closing"},
      {"NSWindowDidChangeScreenNotification", "window moved to another display"},
  };
  for (const auto& [name, label] : watched) watch_notification(center, name, label);
  // Space changes are posted to the workspace's own centre and would not reach the default one.
  watch_notification(apple::NSWorkspace::sharedWorkspace()->notificationCenter(),
                     "NSWorkspaceActiveSpaceDidChangeNotification", "switched Space");
}

}  // namespace fenla_desktop::platform
