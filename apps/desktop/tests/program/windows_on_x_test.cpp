// The application's plain windows as real X windows: "Create a room", room access with open
// invitations, the share picker, the settings window and the capsule's transcribe choice. Each
// is looked at as a person sees it: element boxes where they belong, no text cut or drawn over,
// the title where the title bar shows it. Skips without Xvfb.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "fenla_desktop/rooms/room_access.h"
#include "fenla_desktop/settings/settings.h"
#include "fenla_desktop/share_picker/share_picker.h"
#include "on_x.h"

namespace fenla_desktop::testing {
namespace {

class WindowsOnX : public MacCallOnX {
 protected:
  // The open window whose root view is `V`, if any.
  template <class V>
  std::optional<kiln::WindowId> window_of() {
    for (auto id : app().windows())
      if (kiln::WindowHandle<V>(id).update(app(), [](V&, kiln::Window&, auto&) { return 0; }).ok())
        return id;
    return std::nullopt;
  }
  // The painted text that starts with `prefix` in window `id`, in the window's content points.
  std::optional<kiln::Bounds> text_box(kiln::WindowId id, const std::string& prefix) {
    kiln::Window* w = app().window(id);
    if (!w) return std::nullopt;
    for (const auto& t : w->painted_texts())
      if (t.text.rfind(prefix, 0) == 0) return t.bounds;
    return std::nullopt;
  }
  // Shows what the X server shows of the window `id` once it is up.
  void shown(kiln::WindowId id, const std::string& name) {
    auto native = native_of(id);
    ASSERT_TRUE(native);
    ASSERT_TRUE(x_.until([&] { return x_.shows(native.get()); })) << name << " never showed";
    expect_x_agrees(name);
    ASSERT_TRUE(x_.shot(name));
  }
};

TEST_F(WindowsOnX, CreateARoomHasAOneLineNameFieldAboveTheKindsOfRoom) {
  rooms::open_room_access(app(), std::nullopt);
  settle();
  auto id = window_of<rooms::RoomAccess>();
  ASSERT_TRUE(id);
  shown(*id, "x-create-room");
  MacPointer p(app(), *id);
  const auto title = text_box(*id, "Create a room");
  ASSERT_TRUE(title);
  const auto kinds = p.get("private").bounds();
  // Title, a gap, the 36-point field, a gap, the buttons: nothing between grows.
  EXPECT_NEAR(kinds.origin.y - (title->origin.y + title->size.height), 14 + 36 + 14, 1)
      << "the name field is one line high";
  const auto placeholder = text_box(*id, "Room name");
  ASSERT_TRUE(placeholder);
  EXPECT_GT(placeholder->origin.y, title->origin.y + title->size.height);
  EXPECT_LT(placeholder->origin.y, kinds.origin.y);
  const auto create = p.get("create").bounds();
  EXPECT_LT(create.origin.y, 400) << "the Create button follows the short form, not half a window";
}

TEST_F(WindowsOnX, RoomAccessShowsEachInvitedAddressWholeAboveItsStatus) {
  rooms::open_room_access(app(), std::nullopt);
  settle();
  auto id = window_of<rooms::RoomAccess>();
  ASSERT_TRUE(id);
  const std::string email = "someone.with.a.long.address@example.com";
  // The owner sees the members and the open invitations.
  shell_->update(app(), [](Shell& s, kiln::Context<Shell>& cx) {
    s.account = Principal{"me-1", "Me Myself", "user", std::nullopt};
    cx.notify();
  });
  (void)kiln::WindowHandle<rooms::RoomAccess>(*id).update(
      app(), [&](rooms::RoomAccess& a, kiln::Window&, kiln::Context<rooms::RoomAccess>& cx) {
        Detail d;
        d.room.id = "r1";
        d.room.name = "Design";
        d.room.owner = "me-1";
        for (int i = 0; i < 3; ++i)
          d.members.push_back({"m" + std::to_string(i), false, "Member " + std::to_string(i),
                               "member"});
        d.invites.push_back({"h1", 4102444800, email});
        d.invites.push_back({"h2", 4102444800, std::nullopt});
        a.room = "r1";
        a.detail = std::move(d);
        cx.notify();
        return 0;
      });
  settle();
  shown(*id, "x-room-access-invites");
  ASSERT_TRUE(text_box(*id, "Not accepted yet"));
  struct Row {
    std::string name, status;
  } rows[] = {{email, "Invited by email"}, {"One-time link", "For whoever opens it first"}};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    const auto name = text_box(*id, row.name);
    const auto status = text_box(*id, row.status);
    ASSERT_TRUE(name && status);
    EXPECT_GE(status->origin.y, name->origin.y + name->size.height)
        << "the status line starts below the whole address";
  }
}

TEST_F(WindowsOnX, TheSharePickerTitleStandsClearOfTheWindowButtons) {
  join(0);
  share_picker::SharePicker::open(*call_, false, share_picker::PRESETS[0], app());
  settle();
  auto id = window_of<share_picker::SharePicker>();
  ASSERT_TRUE(id);
  shown(*id, "x-share-picker");
  auto native = native_of(*id);
  const auto frame = native->frame();
  const auto content = native->contentRectForFrameRect(frame);
  const double content_top = frame.size.height - content.size.height;  // window points, y down
  const auto title = text_box(*id, "Share your screen");
  ASSERT_TRUE(title);
  for (int i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    apple::NSButton* button = native->standardWindowButton(apple::NSWindowButton(i));
    ASSERT_TRUE(button);
    const auto at = button->convertPoint_toView({0, 0}, nullptr);
    const auto b = button->frame();
    const double top = frame.size.height - at.y - b.size.height, left = at.x;
    const bool apart = content_top + title->origin.y >= top + b.size.height ||
                       title->origin.x >= left + b.size.width;
    EXPECT_TRUE(apart) << "the title is drawn under a window button";
  }
}

TEST_F(WindowsOnX, TheSettingsTitleBarShowsItsTitle) {
  settings::Settings::open(std::nullopt, app());
  settle();
  auto id = window_of<settings::Settings>();
  ASSERT_TRUE(id);
  shown(*id, "x-settings");
  auto native = native_of(*id);
  auto screen = x_.shot("x-settings");
  ASSERT_TRUE(screen);
  const auto g = XScreen::believed(native.get());
  // Ink of the title in the bar's middle third; the bar alone is one flat colour.
  const std::uint32_t bar = screen->pixel(g.x + g.w - 10, g.y + 14);
  int ink = 0;
  for (int y = g.y + 6; y < g.y + 22; ++y)
    for (int x = g.x + g.w / 3; x < g.x + 2 * g.w / 3; ++x) ink += !support::near(screen->pixel(x, y), bar, 40);
  EXPECT_GT(ink, 40) << "no title in the title bar";
}

TEST_F(WindowsOnX, TheTranscribeChoiceKeepsItsButtonsInsideTheCard) {
  join(2);
  on_capsule([](Capsule& cap, kiln::Context<Capsule>& cx) {
    cap.open_card(capsule::CardKey::of(capsule::CardKey::Kind::TranscribeChoice), cx);
    return 0;
  });
  advance(100ms);
  MacPointer p = capsule_pointer();
  ASSERT_TRUE(p.find("card")) << kiln::test::dump_elements(p.window());
  shown(*call().windows.capsule_window, "x-capsule-transcribe-choice");
  const auto card = p.get("card").bounds();
  for (const char* id : {"transcribe-start", "transcribe-settings"}) {
    SCOPED_TRACE(id);
    const auto b = p.get(id).bounds();
    EXPECT_GE(b.origin.x, card.origin.x);
    EXPECT_LE(b.origin.x + b.size.width, card.origin.x + card.size.width);
  }
}

}  // namespace
}  // namespace fenla_desktop::testing
