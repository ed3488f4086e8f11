// The room settings editor against a scripted product server: what Save sends, what the store
// keeps, when the editor closes, and the crop controls.
#include <gtest/gtest.h>
#include <png.h>

#include <chrono>
#include <cstring>
#include <thread>

#include "base/json.h"
#include "fenla_desktop/kit/assets.h"
#include "fenla_desktop/kit/text_input.h"
#include "fenla_desktop/room_settings/room_settings.h"
#include "kiln/text.h"
#include "rooms_support.h"
#include "shell_harness.h"
#include "support/product_server.h"

namespace fenla_desktop::testing {
namespace {

using room_settings::Close;
using room_settings::RoomSettings;

// The home window's part: holds one editor over its content and drops it on Close.
struct Host {
  // Empty until open_editor fills it, and empty again once Close arrives, so the tests read "is
  // the editor still open" from this optional.
  std::optional<kiln::Entity<RoomSettings>> editor;
  // Kept in the host because open_editor returns long before a Close can arrive.
  kiln::Subscription close_subscription;
  // Tells one Close from two, which the missing editor alone cannot show.
  int closes = 0;
  kiln::AnyElement render(kiln::Window&, kiln::Context<Host>&) {
    auto root = kiln::div().size_full().position_relative().bg(kiln::rgb(0x1B1C21));
    if (editor) root = std::move(root).child(room_settings::settings_layer(*editor));
    return kiln::AnyElement(std::move(root));
  }
};

// An opaque gradient with x in red and y in blue. The casts wrap at 256, so in a 400 high picture
// row 256 has blue 0 again. The bytes are a PNG whatever file name choose() gives them.
std::string png_file(uint32_t w, uint32_t h) {
  return png_bytes(fill(w, h,
                        [&](uint32_t x, uint32_t y) {
                          return Rgba8{static_cast<uint8_t>(x), 120, static_cast<uint8_t>(y), 255};
                        }),
                   w, h);
}

// Each test signs in, scripts the server's answers, opens the editor and drives it by clicks, then
// compares three places: the host's editor, the shell's store and the requests the server saw. The
// temporary home is declared first among the members, so it is built before the app and the server
// and outlives both.
class Editor : public ::testing::Test {
 public:
  Editor() : t("rooms", std::make_shared<kiln::PangoTextSystem>()) {
    // Reset here and again in the destructor, so neither an earlier test's state nor this one's
    // carries over.
    apple::control::reset_all();
    t.set_assets(std::make_shared<Assets>());
    text_input::bind_keys(t.app());
  }
  ~Editor() override { apple::control::reset_all(); }

  // The shell becomes the app's global. A test that signs in again replaces it, and since update()
  // and read() look it up on each call, they then work on the new one.
  void make_shell(auth::Session session, store::Store store) {
    auto handle = t.app().new_entity(Shell(std::move(store), std::move(session)));
    t.app().set_global(GlobalShell{handle});
  }
  template <class F>
  auto update(F fn) {
    return shell(t.app()).update(t.app(), fn);
  }
  const Shell& read() { return shell(t.app()).read(t.app()); }

  // Signed in as "me"; room r1 belongs to `owner`.
  void sign_in(std::string owner, std::optional<std::string> icon = std::nullopt,
               bool bookmarked = false) {
    // The session points at the scripted server's own origin, so the editor's requests land there.
    auth::Session session = session_for(server.origin());
    session.token = std::string(support::ProductServer::kSessionToken);
    store::Store st;
    // The same "me" is used for the rooms' principal, the bookmark key and the account id below.
    // Whether the user owns r1 therefore depends only on the owner argument.
    st.rooms_principal = "me";
    store::SavedRoom room;
    room.id = "r1";
    room.name = "Old name";
    room.owner = owner;
    room.icon = icon;
    st.rooms.push_back(room);
    if (bookmarked) st.bookmarks["me"]["r1"] = "Old name";
    make_shell(session, st);
    // Has to follow make_shell, because update() finds the shell through the global set there.
    update([](Shell& s, kiln::Context<Shell>&) { s.account = Principal{"me", "Me", "user", {}}; });
  }

  kiln::test::TestWindow open_editor() {
    auto w =
        t.open_window<Host>([](kiln::Window&, kiln::App& app) { return app.new_entity(Host{}); },
                            kiln::test::TestApp::default_options({720, 760}));
    EXPECT_TRUE(w.ok());
    (void)kiln::WindowHandle<Host>(w->id()).update(
        t.app(), [&](Host& h, kiln::Window& window, kiln::Context<Host>& cx) {
          // The result may be empty, so the subscription is made only when there is an editor to
          // subscribe to.
          h.editor = RoomSettings::open("r1", window, cx.app());
          if (h.editor) {
            h.close_subscription = cx.template subscribe<Close>(
                *h.editor,
                [](Host& h, kiln::Entity<RoomSettings>, const Close&, kiln::Context<Host>& cx) {
                  h.editor.reset();
                  ++h.closes;
                  cx.notify();
                });
          }
          cx.notify();
        });
    t.run_until_parked();
    return std::move(*w);
  }
  const Host& host(const kiln::test::TestWindow& w) {
    return kiln::WindowHandle<Host>(w.id()).root(t.app())->read(t.app());
  }
  // Dereferences the optional, so call it only while host(w).editor is set; after a successful
  // save it is not.
  const RoomSettings& editor(const kiln::test::TestWindow& w) {
    return host(w).editor->read(t.app());
  }
  bool pump_until(const std::function<bool()>& done) { return testing::pump_until(t, done); }
  // Waits until the editor is gone or idle again.
  void settle(const kiln::test::TestWindow& w) {
    // The order matters: a finished save drops the editor, and only the first test keeps the
    // second from reading an empty optional. An editor that has not begun to save also counts as
    // idle, so call this after the click on Save.
    EXPECT_TRUE(pump_until([&] { return !host(w).editor || !editor(w).saving; }));
  }
  void choose(kiln::test::TestWindow& w, const std::string& name, const std::string& bytes) {
    auto path = home.home() / name;
    write_file(path, bytes);
    // The answer is scripted before the click, since the click is what asks for a path.
    t.platform().script_path_answer(std::vector<std::filesystem::path>{path});
    w.click("choose-icon");
    EXPECT_TRUE(pump_until([&] { return !editor(w).opening; }));
    t.run_until_parked();
  }
  // The index i counts PATCH requests alone, over the whole life of the server: a GET in between
  // does not shift it, but earlier rows of a table do. If there are too few, at() throws instead
  // of reading past the end.
  base::json::Value patch_body(size_t i) {
    auto patches = server.seen("/api/rooms/r1");
    std::vector<support::ProductServer::Seen> only;
    for (auto& s : patches)
      if (s.request.method == "PATCH") only.push_back(s);
    EXPECT_LT(i, only.size());
    return base::json::Value::parse(only.at(i).request.body);
  }
  static support::Reply json(int status, std::string body) {
    return support::Reply::text(status, std::move(body), "application/json");
  }
  // Answers PATCH with the room as sent (a current server) and GET with it too.
  void current_server() {
    server.route("/api/rooms/r1", [](const support::ReceivedRequest& r) {
      // A GET has no body; reading it as an empty object makes the name below fall back to "Old
      // name".
      auto body = base::json::Value::parse(r.body.empty() ? "{}" : r.body);
      base::json::Value room = {{"id", "r1"},
                                {"name", body.value("name", "Old name")},
                                {"kind", "private"},
                                {"owner", "me"}};
      // Echoed only if it was sent, and a null is echoed as null, so the answer keeps "unchanged"
      // and "removed" apart.
      if (body.contains("icon")) room["icon"] = body["icon"];
      return json(200, room.dump());
    });
  }

  TempHome home;
  kiln::test::TestApp t;
  support::ProductServer server;
};

TEST_F(Editor, OwnersSaveTheNameAndWhatChangedOfTheIcon) {
  const std::string old_icon = "data:image/png;base64,AAAA";
  struct Row {
    const char* name;
    std::function<void(Editor&, kiln::test::TestWindow&)> edit;
    std::string typed;
    std::string want_name;
    std::optional<std::string> icon;  // "-" absent, "null", or a prefix
  };
  // Six characters more than the 64 that the last row expects to be kept.
  const std::string seventy(70, 'x');
  const Row rows[] = {
      {"name only", [](Editor&, kiln::test::TestWindow&) {}, "  New name  ", "New name", "-"},
      {"icon removed", [](Editor&, kiln::test::TestWindow& w) { w.click("remove-icon"); }, "N", "N",
       "null"},
      {"removed, then a new picture",
       [](Editor& e, kiln::test::TestWindow& w) {
         // Removing first and choosing afterwards must send the new picture, not the null of the
         // removal.
         w.click("remove-icon");
         e.choose(w, "pic.png", png_file(40, 30));
       },
       "N", "N", "data:image/png;base64,"},
      {"seventy characters", [](Editor&, kiln::test::TestWindow&) {}, seventy, std::string(64, 'x'),
       "-"},
  };
  // Runs on across the rows because the server keeps the earlier PATCHes: the first row reads
  // number 0, the fourth number 3.
  size_t n = 0;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // A fresh shell for each row, so the name and icon saved by the row before are not the
    // starting point of this one.
    sign_in("me", old_icon);
    current_server();
    auto w = open_editor();
    ASSERT_TRUE(host(w).editor);
    row.edit(*this, w);
    text_input::set_input_text(editor(w).name_input, t.app(), row.typed);
    w.click("save-room-settings");
    settle(w);
    EXPECT_FALSE(host(w).editor) << "a saved editor closes";
    auto body = patch_body(n++);
    EXPECT_EQ(body.begin().key(), "name") << "the name comes first";
    EXPECT_EQ(body["name"], row.want_name);
    if (*row.icon == "-") {
      EXPECT_FALSE(body.contains("icon"));
    } else if (*row.icon == "null") {
      EXPECT_TRUE(body["icon"].is_null());
    } else {
      ASSERT_TRUE(body["icon"].is_string());
      // rfind with position 0 matches only at the start, so this is a prefix test.
      EXPECT_EQ(body["icon"].get<std::string>().rfind(*row.icon, 0), 0u);
      // What is sent must also pass the check used for showing icons, or the room's picture could
      // be saved and not drawn.
      EXPECT_TRUE(room_settings::decode_icon(body["icon"].get<std::string>()));
    }
    // The store holds the trimmed or shortened name, the same one the server was sent, not the
    // text as typed.
    EXPECT_EQ(read().store.rooms.front().name, row.want_name);
    w.window().remove_window();
    t.run_until_parked();
  }
}

TEST_F(Editor, AnOlderServerKeepsTheNameAndTheEditorAsksForAnUpdate) {
  sign_in("me");
  // The PATCH answer carries no room, so the editor asks again with GET. That room has the new
  // name but no icon, which is how the test stands for a server that took one and ignored the
  // other.
  server.route("/api/rooms/r1", [](const support::ReceivedRequest& r) {
    if (r.method == "PATCH") return json(200, R"({"ok":true})");
    return json(200, R"({"room":{"id":"r1","name":"Renamed","kind":"private","owner":"me"}})");
  });
  auto w = open_editor();
  choose(w, "pic.png", png_file(64, 64));
  text_input::set_input_text(editor(w).name_input, t.app(), "Renamed");
  w.click("save-room-settings");
  settle(w);
  ASSERT_TRUE(host(w).editor) << "the editor stays open with the notice";
  EXPECT_EQ(editor(w).error,
            "The room name was saved. Update your Fenla server to change room icons.");
  EXPECT_EQ(read().store.rooms.front().name, "Renamed");
  EXPECT_EQ(server.count("/api/rooms/r1"), 2u);  // PATCH, then GET

  w.click("save-room-settings");
  settle(w);
  // Index 1 is the second PATCH, although the GET of the first Save came between them.
  EXPECT_TRUE(patch_body(1)["icon"].is_string()) << "a second Save sends the icon again";
}

// The rename goes to the room list and to this user's bookmark, with no request at all. That is
// why running until parked is enough here and settle() is not used.
TEST_F(Editor, SomeoneElsesRoomIsRenamedForThisUserAlone) {
  sign_in("other", std::nullopt, /*bookmarked=*/true);
  auto w = open_editor();
  EXPECT_FALSE(w.find("choose-icon"));
  w.snapshot("settings-non-owner");
  text_input::set_input_text(editor(w).name_input, t.app(), "My name for it");
  w.click("save-room-settings");
  t.run_until_parked();
  EXPECT_FALSE(host(w).editor);
  EXPECT_EQ(read().store.rooms.front().name, "My name for it");
  EXPECT_EQ(read().store.bookmarks.at("me").at("r1"), "My name for it");
  EXPECT_TRUE(server.seen().empty());
}

TEST_F(Editor, WhileSavingEscapeOnlyRedrawsAndCancelIsOff) {
  sign_in("me");
  server.route("/api/rooms/r1", [](const support::ReceivedRequest&) {
    auto reply = json(200, R"({"id":"r1","name":"Held","kind":"private","owner":"me"})");
    // The reply waits under this name until release("patch"), which holds the editor in its saving
    // state for the checks.
    reply.hold = "patch";
    return reply;
  });
  auto w = open_editor();
  text_input::set_input_text(editor(w).name_input, t.app(), "Held");
  w.click("save-room-settings");
  // Not settle(), which would wait for the end of the very save that is being held.
  t.run_until_parked();
  ASSERT_TRUE(editor(w).saving);
  w.press("escape");
  w.click("cancel-room-settings");
  t.run_until_parked();
  EXPECT_TRUE(host(w).editor);
  EXPECT_EQ(w.get("save-room-settings").text, "Saving…");
  EXPECT_NEAR(w.get("cancel-room-settings").opacity(), 0.4f, 1e-4);
  EXPECT_TRUE(editor(w).name_input.read(t.app()).read_only);
  w.snapshot("settings-saving");
  server.http().release("patch");
  settle(w);
  EXPECT_FALSE(host(w).editor);
  // Exactly one: neither Escape nor Cancel left a second Close behind to arrive after the save.
  EXPECT_EQ(host(w).closes, 1);
}

TEST_F(Editor, RefusalsCloseAndOtherErrorsStay) {
  struct Row {
    const char* name;
    int status;
    const char* body;
    bool closes;
    // The exact message, or nullptr where the test asks only that some message is shown. It is not
    // looked at in rows that close.
    const char* error;
  };
  const Row rows[] = {
      {"401", 401, R"({"error":"Sign in again"})", true, ""},
      {"server error", 500, R"({"error":"Nope"})", false, "Nope"},
      {"not a room", 200, R"({"ok":false})", false, nullptr},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    sign_in("me");
    // One fixed reply for the route, whatever the method, so a follow-up GET would get the same
    // refusal.
    server.route("/api/rooms/r1", json(row.status, row.body));
    auto w = open_editor();
    text_input::set_input_text(editor(w).name_input, t.app(), "X");
    w.click("save-room-settings");
    settle(w);
    EXPECT_EQ(!host(w).editor, row.closes);
    if (!row.closes) {
      if (row.error) {
        EXPECT_EQ(editor(w).error, row.error);
      }
      EXPECT_FALSE(editor(w).error.empty());
      EXPECT_FALSE(editor(w).saving);
      // A failed save leaves the stored name alone.
      EXPECT_EQ(read().store.rooms.front().name, "Old name");
    } else {
      EXPECT_FALSE(read().session.token) << "the refused token ended the session";
    }
    w.window().remove_window();
    t.run_until_parked();
  }
}

TEST_F(Editor, PicturesAreCroppedByDragAndZoom) {
  sign_in("me");
  auto w = open_editor();
  // The bytes are a good PNG, so it is the .gif name that gets this file refused.
  choose(w, "photo.gif", png_file(10, 10));
  EXPECT_EQ(editor(w).error, "Could not open image. Choose a PNG, JPG or WebP image.");
  EXPECT_FALSE(editor(w).image);

  choose(w, "tall.png", png_file(100, 400));
  ASSERT_TRUE(editor(w).image);
  EXPECT_TRUE(editor(w).error.empty());
  EXPECT_TRUE(w.find("icon-crop"));
  // The slider drag further down relies on this height: it presses 12 below the top, the middle of
  // the control.
  EXPECT_EQ(w.get("icon-zoom").bounds().size.height, 24);

  auto box = w.get("icon-crop").bounds();
  kiln::Point centre{box.origin.x + 108, box.origin.y + 108};
  // At zoom 1 the 100 × 400 picture is drawn 184 × 736. It has no room sideways, so the 50 to the
  // right is dropped, and (736 - 184) / 2 = 276 up or down, so the 1000 upwards stops at -276.
  w.drag(centre, {centre.x + 50, centre.y - 1000});
  t.run_until_parked();
  EXPECT_FLOAT_EQ(editor(w).offset.x, 0);
  EXPECT_FLOAT_EQ(editor(w).offset.y, -276);

  // Far more than needed, to show that zoom stops at 3.
  w.scroll("icon-crop", kiln::ScrollDelta::pixels({0, 1000}));
  t.run_until_parked();
  EXPECT_FLOAT_EQ(editor(w).zoom, 3);
  EXPECT_TRUE(w.find("icon-zoom"));
  bool shows_max = false;
  for (const auto& s : w.texts()) shows_max = shows_max || s == "300%";
  EXPECT_TRUE(shows_max);
  w.snapshot("settings-crop");

  auto slider = w.get("icon-zoom").bounds();
  // Ends 200 left of the slider's edge, so the value has to be held at 1 and not run below it.
  w.drag({slider.origin.x + slider.size.width / 2, slider.origin.y + 12},
         {slider.origin.x - 200, slider.origin.y + 12});
  t.run_until_parked();
  EXPECT_FLOAT_EQ(editor(w).zoom, 1);
  bool shows_min = false;
  for (const auto& s : w.texts()) shows_min = shows_min || s == "100%";
  EXPECT_TRUE(shows_min);
}

}  // namespace
}  // namespace fenla_desktop::testing
