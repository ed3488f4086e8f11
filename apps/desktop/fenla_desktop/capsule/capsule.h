// The capsule: the call as a small floating bar of faces and controls at a screen edge, with
// its card, caption line and video bubbles.
//
// Threads: main thread only (an entity of the app; its tasks hold weak handles).
#pragma once

#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "apple/app_kit.h"
#include "base/error.h"
#include "fenla_desktop/call/call.h"
#include "fenla_desktop/capsule/geometry.h"
#include "fenla_desktop/capsule/layout.h"
#include "fenla_desktop/settings/transcript_labels.h"  // elapsed_label
#include "fenla_desktop/shell/placement.h"
#include "kiln/app.h"
#include "kiln/window.h"

namespace fenla_desktop::capsule {

// A bubble's remembered size and whether it rides with the capsule.
struct BubbleSize {
  float size = 0;
  bool docked = true;
  bool operator==(const BubbleSize&) const = default;
};

// An open bubble window.
struct BubbleWindow {
  kiln::WindowId id;
  apple::Ref<apple::NSWindow> native;
};

struct MemberWatch {
  MemberSnapshot snapshot;
  kiln::Subscription observation;
};

// The drop preview's window and what was last applied to it.
struct PreviewWindow {
  std::optional<kiln::WindowId> id;
  apple::Ref<apple::NSWindow> native;
  bool shown = false;
  std::optional<Rect> applied;
  bool asked = false;
};

// A bubble's width, height and corner radius.
struct BubbleShape {
  float w = 0, h = 0, radius = 0;
  bool operator==(const BubbleShape&) const = default;
};

struct Capsule {
  kiln::WeakEntity<call::Call> call;
  apple::Ref<apple::NSWindow> window;  // the capsule's own window, once known
  std::optional<kiln::WindowId> window_id;

  // Seats and the followed speaker
  std::vector<MemberRef> seats;
  std::optional<std::string> followed;
  std::optional<call::Instant> followed_since;
  std::set<std::string> dismissed;

  // Card
  std::optional<CardKey> card;
  std::optional<call::UiTask> card_watch;
  std::optional<call::UiTask> hover_task;
  std::optional<std::string> seen_poke;  // the poke invitation last seen, as "{from}/{at}/{room}"

  // Bubbles
  std::map<BubbleKey, std::optional<BubbleWindow>> bubbles;
  std::set<BubbleKey> opening;
  std::map<BubbleKey, BubbleSize> bubble_sizes;
  std::optional<BubbleKey> moving_bubble;

  // Observers
  std::map<kiln::EntityId, MemberWatch> member_watch;
  kiln::Subscription call_watch;
  kiln::Subscription caption_watch;  // the transcript, for the caption line

  // Placement and docking
  std::optional<Edge> tucked;
  // The edge the last drop docked or tucked the capsule at, while it lies there.
  std::optional<Edge> docked;
  bool column = false;
  bool card_above = false;
  bool extras_above = false;
  bool column_on_left = false;
  // The room the open card takes beside the bar (its box and gap), 0 without a card: docked
  // bubbles on the card's side stand beyond it, so they never cover the card.
  float card_band = 0;
  Vec2 window_size{240, 52};
  Vec2 bar_corner{240, 52};
  Vec2 placed_corner{240, 52};
  std::optional<Pt> pending_corner;
  std::optional<Pt> pinned_anchor;
  Pt untuck_corner;
  std::optional<Rect> preview_rect;
  PreviewWindow preview;
  bool dock_hint = false;
  std::optional<Rect> asked_frame;  // the window frame last asked for
  // The system's notice of changed screens, and the task that answers it.
  apple::Ref<apple::NSObject> screens_observer;
  std::optional<call::UiTask> screens_task;
  // The screens changed while the user held the capsule: answered at the drop.
  bool screens_changed_in_drag = false;

  // Pointer
  std::optional<Vec2> pressed;  // a face took the press at this position
  bool hold_consumed = false;
  std::optional<call::UiTask> hold_task;
  std::optional<call::UiTask> drag_task;
  std::optional<call::UiTask> bubble_drag_task;

  kiln::AnyElement render(kiln::Window& window, kiln::Context<Capsule>& cx);
  static base::Result<call::WindowRef> open(const kiln::Entity<call::Call>& call, kiln::App& app);

  // ---- the per-frame summary and observers
  CapsuleLayout layout(kiln::App& app) const;
  void observe_members(kiln::Context<Capsule>& cx);
  std::optional<MemberRef> bubble_member(const BubbleKey& key, kiln::App& app) const;

  // ---- card
  std::optional<CardKey> effective_card(kiln::App& app) const;
  void open_card(std::optional<CardKey> key, kiln::Context<Capsule>& cx);
  void toggle_card(CardKey::Kind kind, kiln::Context<Capsule>& cx);
  kiln::AnyElement render_card(const CardKey& key, const CapsuleLayout& layout, float box_height,
                               bool wrapper, kiln::Context<Capsule>& cx);

  // ---- seats
  void update_seats(kiln::App& app);
  void toggle_member_video(const std::string& identity, kiln::Context<Capsule>& cx);
  void bubble_dismissed(const BubbleKey& key, kiln::Context<Capsule>& cx);

  // ---- placement
  // The anchor and the visible frame of the window's screen (the nearest screen's when the
  // window is on none, so that nothing is placed out of reach); none without a native window.
  std::optional<std::pair<Pt, Rect>> anchor() const;
  void untuck(kiln::Context<Capsule>& cx);
  // The screens changed: a capsule docked or tucked at an edge docks at that edge of its screen's
  // new visible frame; any other whose bar is not wholly inside a visible frame comes back into
  // the nearest one; a bubble standing by itself is kept inside its screen, the riding ones
  // follow the capsule. A free capsule wholly on screen stays where it is. While the user drags
  // the capsule this waits for the drop.
  void screens_changed(kiln::Context<Capsule>& cx);
  void come_back_on_screen(kiln::Context<Capsule>& cx);
  std::vector<platform::Placement> place_bubbles(const CapsuleLayout& layout) const;
  // A bubble's size entry became a shape; none without an open window or a size.
  std::optional<BubbleShape> bubble_shape_of(const CapsuleLayout& layout, const BubbleKey& key) const;
  // Render step 6: size, anchor and frame of the window for this frame, and the bubbles' places.
  void place(const CapsuleLayout& layout, kiln::Window& window, kiln::Context<Capsule>& cx);
  kiln::AnyElement render_body(const CapsuleLayout& layout, kiln::Context<Capsule>& cx);

  // Window side: drag and drop, the drop preview, pointer handlers, bubble windows, timed tasks.
  std::optional<call::UiTask> menu_task;
  std::optional<call::UiTask> tick_task;
  bool hold_open = false;  // a hold opened the microphone and must close it
  // drag.cpp
  void start_drag(kiln::Window& window, kiln::Context<Capsule>& cx);
  void end_drag(kiln::Context<Capsule>& cx);
  void drop(const std::optional<Zone>& zone, kiln::Context<Capsule>& cx);
  // Frame steps: the capsule first, then the window, then the riding bubbles.
  static void reframe_keeping_point(kiln::WeakEntity<Capsule> me,
                                    apple::Ref<apple::NSWindow> window, Vec2 size,
                                    Vec2 old_corner, Vec2 new_corner, double radius,
                                    kiln::App& app);
  static void reframe_to_anchor(kiln::WeakEntity<Capsule> me, apple::Ref<apple::NSWindow> window,
                                Rect frame, Vec2 new_corner, double radius, kiln::App& app);
  // A step on the main thread that places the bubbles as the capsule and their windows stand
  // then, so that a move already asked for (a dropped bubble's snap) comes first.
  static void place_bubbles_soon(kiln::WeakEntity<Capsule> me, kiln::App& app);
  // outline.cpp
  void place_preview(kiln::Context<Capsule>& cx);
  void preview_opened(std::optional<kiln::WindowId> id, apple::Ref<apple::NSWindow> native,
                      kiln::Context<Capsule>& cx);
  // controls.cpp
  void press_root(const kiln::MouseDownEvent& e, kiln::Window& window, kiln::Context<Capsule>& cx);
  void move_root(const kiln::MouseMoveEvent& e, kiln::Window& window, kiln::Context<Capsule>& cx);
  void context_menu(kiln::Context<Capsule>& cx);
  void press_tab(kiln::Window& window, kiln::Context<Capsule>& cx);
  void press_face(const kiln::MouseDownEvent& e, kiln::Context<Capsule>& cx);
  void click_face(const std::string& identity, kiln::Context<Capsule>& cx);
  void hover_face(const std::string& identity, bool hovered, kiln::Context<Capsule>& cx);
  void press_mic(kiln::Context<Capsule>& cx);
  void click_mic(kiln::Context<Capsule>& cx);
  // bubble_windows.cpp
  void open_bubble(const BubbleKey& key, kiln::Context<Capsule>& cx);
  void bubble_opened(const BubbleKey& key, std::optional<BubbleWindow> window,
                     kiln::Context<Capsule>& cx);
  static void close_bubble(BubbleWindow window, kiln::App& app);
  void start_bubble_move(const BubbleKey& key, kiln::Context<Capsule>& cx);
  void toggle_bubble_size(const BubbleKey& key, kiln::Context<Capsule>& cx);
  void scale_bubble(const BubbleKey& key, float factor, kiln::Context<Capsule>& cx);
  // The capsule is going: the hold closes, its bubble and preview windows go after it.
  void release(kiln::App& app);
  // timers.cpp: registers the release and starts the seconds tick (Capsule::open calls it).
  void install_window_side(kiln::Context<Capsule>& cx);
  // The 60 ms card watch into `card_watch`; it empties the slot when it ends.
  void spawn_card_watch(kiln::Context<Capsule>& cx);
  // Answers each change of the screens with screens_changed, from the next turn of the run loop
  // (the windows' frames have followed the change by then).
  void watch_screens(kiln::Context<Capsule>& cx);
};

// Four or more people and "Follows the speaker": one bubble for the followed speaker.
bool follow_mode(const call::Call& call, kiln::App& app);
// Leaves the call on hold, after the current update (the Shell tells this call the hold is gone).
void leave_held_call(kiln::App& app);
// Tier 2 from 540 device pixels, 1 from 270, else 0, for each member of the call (0 without a
// height); a member is only updated when its tier changes, and another member's camera is asked
// for that quality whenever it changes, a camera without a tile for the lowest (after the current
// update).
void set_member_video_tiers(const std::map<kiln::EntityId, float>& heights,
                            const kiln::Entity<call::Call>& call, kiln::App& app);

// The shape of a bubble of size `size` (points) for its key.
BubbleShape bubble_shape(const BubbleKey& key, float size, float aspect, bool vertical, bool docked,
                         float bar_length);
// Tier 2 from 540 device pixels high, 1 from 270, else 0.
uint8_t video_tier(float device_height);

}  // namespace fenla_desktop::capsule
