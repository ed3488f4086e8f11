// Pictures of the capsule's windows where a drag or a drop left them: each window is drawn with
// real fonts and laid on a plain desktop at its stand-in window's frame, so the pictures show how
// the windows stand to each other and to the screen's edges.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <filesystem>

#include "apple/app_kit.h"
#include "capsule_controls_fixture.h"
#include "fenla_desktop/capsule/bubble_windows.h"
#include "fenla_desktop/capsule/drag.h"
#include "fenla_desktop/kit/assets.h"
#include "kiln/render_cairo.h"
#include "kiln/text.h"

namespace fenla_desktop::testing {
namespace {

using namespace std::chrono_literals;
using capsule::BubbleKey;
using capsule::Capsule;

constexpr uint32_t kDesktop = 0xFF2B2F3A;  // opaque, premultiplied ARGB

capsule::Rect rect_of(const apple::NSRect& f) {
  return {f.origin.x, f.origin.y, f.size.width, f.size.height};
}

class CapsuleWindowPictures : public CapsuleFixture {
 protected:
  CapsuleWindowPictures() : CapsuleFixture(std::make_shared<kiln::PangoTextSystem>()) {
    t.set_assets(std::make_shared<Assets>());
    apple::control::set_screens({{{{0, 0}, {1440, 900}}, {{0, 0}, {1440, 875}}, 2}});
  }
  ~CapsuleWindowPictures() override {
    apple::control::set_pressed_mouse_buttons(0);
    apple::control::reset_app_kit();
  }

  // A connected call whose capsule stands on a stand-in window (its outline too).
  void SetUp() override {
    call = connected();
    capsule_ns = stand_in_window({{600, 300}, {240, 52}});
    on_capsule(call, [&](Capsule& cap, kiln::Window&, auto& cx) {
      cap.window = capsule_ns;
      cap.preview.id = cap.window_id;
      cx.notify();
    });
    t.advance(1ms);
  }

  void pointer(double x, double y) { apple::control::set_mouse_location({x, y}); }
  // Presses on the capsule, moves to (x, y) and lets go there.
  void drop_capsule_at(double x, double y) {
    pointer(700, 326);
    apple::control::set_pressed_mouse_buttons(1);
    on_capsule(call, [](Capsule& cap, kiln::Window& w, auto& cx) { cap.start_drag(w, cx); });
    pointer(x, y);
    t.advance(capsule::kDragTick);
    apple::control::set_pressed_mouse_buttons(0);
    t.advance(capsule::kDragTick);
    t.advance(100ms);
  }

  kiln::WindowId capsule_window() { return *read(call).windows.capsule_window; }

  // Turns this Mac's camera on and gives its bubble's window a stand-in of its own, shown as the
  // capsule's is; answers the stand-in once the capsule has placed it.
  apple::Ref<apple::NSWindow> camera_bubble() {
    read(call).me.update(t.app(), [&](call::Member& m, kiln::Context<call::Member>& cx) {
      m.camera = video_mac::VideoSlot{"self-view", nullptr, {}};
      cx.notify();
    });
    t.run_until_parked();
    auto native = stand_in_window({{0, 0}, {84, 84}});
    // Shown already, so placing it orders nothing in (that would wait on a run loop the
    // headless app does not turn).
    capsule_ns->orderFrontRegardless();
    native->orderFrontRegardless();
    apple::control::run_until_idle();
    on_capsule(call, [&](Capsule& cap, kiln::Window&, auto& cx) {
      EXPECT_TRUE(cap.bubbles.count(bubble) && cap.bubbles.at(bubble));
      auto window = *cap.bubbles.at(bubble);
      window.native = native;
      cap.bubble_opened(bubble, window, cx);
    });
    t.advance(100ms);
    return native;
  }
  kiln::WindowId bubble_window() {
    return on_capsule(call, [&](Capsule& cap, kiln::Window&, auto&) { return cap.bubbles.at(bubble)->id; });
  }

  struct Placed {
    kiln::WindowId id;
    apple::Ref<apple::NSWindow> native;
  };
  // Draws each window at its stand-in's size and lays it at its frame on a desktop cut to
  // `region` (AppKit coordinates, y up); writes "<test>-<name>.png" and answers the picture.
  kiln::RenderImage picture(const std::string& name, capsule::Rect region,
                            const std::vector<Placed>& windows) {
    const float scale = 2;
    kiln::RenderImage out;
    out.width = uint32_t(region.w * scale);
    out.height = uint32_t(region.h * scale);
    out.stride = out.width * 4;
    out.pixels.resize(size_t(out.stride) * out.height);
    for (size_t i = 0; i < out.pixels.size(); i += 4) std::memcpy(&out.pixels[i], &kDesktop, 4);
    for (const auto& p : windows) {
      const auto f = p.native->frame();
      kiln::test::TestWindow w(t, p.id);
      w.resize({float(f.size.width), float(f.size.height)});
      t.run_until_parked();
      if (!w.window().last_scene()) {
        ADD_FAILURE() << name << ": a window has not drawn";
        continue;
      }
      const auto& img = w.image();
      // The window's own rounded corners, as its placement gave them to its layer.
      double radius = 0;
      if (auto* view = p.native->contentView())
        if (auto* layer = view->layer()) radius = layer->cornerRadius() * scale;
      auto inside = [&](double x, double y) {
        const double rx = std::max({radius - x, x - (img.width - radius), 0.0});
        const double ry = std::max({radius - y, y - (img.height - radius), 0.0});
        return rx * rx + ry * ry <= radius * radius;
      };
      const int ox = int((f.origin.x - region.x) * scale);
      const int oy = int((region.y + region.h - f.origin.y - f.size.height) * scale);
      for (uint32_t y = 0; y < img.height; ++y)
        for (uint32_t x = 0; x < img.width; ++x) {
          const int cx = ox + int(x), cy = oy + int(y);
          if (cx < 0 || cy < 0 || cx >= int(out.width) || cy >= int(out.height)) continue;
          if (radius > 0 && !inside(x + 0.5, y + 0.5)) continue;
          const uint8_t* s = img.pixels.data() + size_t(y) * img.stride + x * 4;
          uint8_t* d = out.pixels.data() + size_t(cy) * out.stride + size_t(cx) * 4;
          // Premultiplied "over": alpha sits in the same byte of either pixel.
          uint32_t sv;
          std::memcpy(&sv, s, 4);
          const uint32_t a = sv >> 24;
          for (int k = 0; k < 4; ++k) d[k] = uint8_t(s[k] + d[k] * (255 - a) / 255);
        }
    }
    std::filesystem::path dir = KILN_SNAPSHOT_DIR;
    std::filesystem::create_directories(dir);
    const auto path = (dir / (t.test_name() + "-" + name + ".png")).string();
    auto written = kiln::write_png(out, path);
    EXPECT_TRUE(written.ok()) << path;
    return out;
  }
  // Whether the picture shows a window (anything but the desktop) at region point (x, y).
  static bool covered(const kiln::RenderImage& img, capsule::Rect region, double x, double y) {
    const auto px = kiln::pixel_at(img, uint32_t((x - region.x) * 2),
                                   uint32_t((region.y + region.h - y) * 2));
    const kiln::Rgba desk = kiln::rgb(0x2B2F3A);
    return std::abs(px.r - desk.r) + std::abs(px.g - desk.g) + std::abs(px.b - desk.b) > 0.05f;
  }

  kiln::Entity<call::Call> call;
  apple::Ref<apple::NSWindow> capsule_ns;
  const BubbleKey bubble = BubbleKey::self_camera();
};

struct Drop {
  const char* name;
  apple::NSPoint at;
  capsule::Rect region;  // the part of the screen pictured
};

class CapsuleDropPictures : public CapsuleWindowPictures,
                            public ::testing::WithParamInterface<Drop> {};

TEST_P(CapsuleDropPictures, TheCapsuleStandsWhereItWasDropped) {
  const auto& row = GetParam();
  drop_capsule_at(row.at.x, row.at.y);
  const auto f = rect_of(capsule_ns->frame());
  auto img = picture(row.name, row.region, {{capsule_window(), capsule_ns}});
  EXPECT_TRUE(covered(img, row.region, f.x + f.w / 2, f.y + f.h / 2))
      << "the capsule is drawn where its window stands";
  EXPECT_FALSE(covered(img, row.region, f.x + f.w + 20, f.y + f.h / 2));
}

INSTANTIATE_TEST_SUITE_P(
    Edges, CapsuleDropPictures,
    ::testing::Values(Drop{"capsule-dropped-left", {100, 400}, {0, 200, 360, 400}},
                      Drop{"capsule-tucked-bottom", {700, 20}, {440, 0, 560, 140}}),
    [](const auto& info) {
      std::string n = info.param.name;
      std::replace(n.begin(), n.end(), '-', '_');
      return n;
    });

TEST_F(CapsuleWindowPictures, TheCameraBubbleRidesGrowsAndStandsFree) {
  auto native = camera_bubble();
  const auto bar = rect_of(capsule_ns->frame());
  const double right = bar.x + bar.w;
  // Riding: the row ends at the bar's right end, 8 points above it.
  EXPECT_EQ(native->parentWindow(), capsule_ns.get());
  EXPECT_EQ(rect_of(native->frame()), (capsule::Rect{right - 84, bar.y + bar.h + 8, 84, 84}));
  const capsule::Rect around{bar.x - 40, bar.y - 40, bar.w + 80, 400};
  auto img = picture("bubbles-riding", around, {{capsule_window(), capsule_ns}, {bubble_window(), native}});
  EXPECT_TRUE(covered(img, around, right - 42, bar.y + bar.h + 50)) << "the bubble is drawn";
  EXPECT_FALSE(covered(img, around, right - 42, bar.y + bar.h + 4)) << "a gap above the bar";

  // A double click's large size: 230 high, wider, still ending at the bar's right end.
  on_capsule(call, [&](Capsule& cap, kiln::Window&, auto& cx) { cap.toggle_bubble_size(bubble, cx); });
  t.advance(100ms);
  EXPECT_EQ(rect_of(native->frame()), (capsule::Rect{right - 285, bar.y + bar.h + 8, 285, 230}));
  EXPECT_EQ(rect_of(capsule_ns->frame()), bar) << "the capsule stays";
  img = picture("bubble-230", around, {{capsule_window(), capsule_ns}, {bubble_window(), native}});
  EXPECT_TRUE(covered(img, around, right - 142, bar.y + bar.h + 200));

  // Dragged off near the screen's left edge: it stands free, 10 points from that edge.
  apple::control::set_pressed_mouse_buttons(1);
  on_capsule(call, [&](Capsule& cap, kiln::Window&, auto& cx) { cap.start_bubble_move(bubble, cx); });
  native->setFrame_display({{20, 400}, native->frame().size}, false);
  t.advance(capsule::kDragTick);
  apple::control::set_pressed_mouse_buttons(0);
  t.advance(capsule::kDragTick);
  t.advance(100ms);
  EXPECT_EQ(rect_of(native->frame()), (capsule::Rect{10, 400, 285, 230}));
  EXPECT_EQ(native->parentWindow(), nullptr);
  on_capsule(call, [&](Capsule& cap, kiln::Window&, auto&) { EXPECT_FALSE(cap.bubble_sizes.at(bubble).docked); });
  const capsule::Rect left{0, 250, right + 40, 420};
  img = picture("bubble-snapped", left, {{capsule_window(), capsule_ns}, {bubble_window(), native}});
  EXPECT_TRUE(covered(img, left, 10 + 142, 400 + 115));
  EXPECT_FALSE(covered(img, left, 5, 400 + 115)) << "a margin stays at the edge";
}

}  // namespace
}  // namespace fenla_desktop::testing
