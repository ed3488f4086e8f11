/*
 * Draws the floating call bar and keeps its window and the separate video bubble windows in step
 * with a call. Each render first settles who is seated and followed, then gathers a CapsuleLayout,
 * opens and closes bubbles to match it, places the window, and last builds the elements from the
 * corners that placement stored. Events change small pieces of state (card, dismissed, followed,
 * pending_corner) and notify; the next render does the moving. The call is held weakly, so it is
 * upgraded before use. Screen positions have y growing upward, corners inside the window have y
 * growing downward.
 */
#include "fenla_desktop/capsule/capsule.h"

#include <algorithm>
#include <cmath>

#include "fenla_desktop/call/shell_access.h"
#include "fenla_desktop/call/views.h"
#include "fenla_desktop/capsule/bar.h"
#include "fenla_desktop/capsule/caption.h"
#include "fenla_desktop/capsule/drag.h"
#include "fenla_desktop/capsule/log.h"
#include "fenla_desktop/capsule/seats.h"
#include "fenla_desktop/kit/ui.h"
#include "fenla_desktop/shell/shell.h"
#include "kiln/div.h"

namespace fenla_desktop::capsule {

namespace {
// Copies what the seat and speaker choices need into plain values, so next_seats and next_followed
// work without touching entities. Sharing is decided by finding the member's identity among the
// sharers.
std::vector<SeatFacts> seat_facts(const call::Call& c, const std::vector<std::string>& sharers,
                                  kiln::App& app) {
  std::vector<SeatFacts> out;
  out.reserve(c.members.size());
  for (const auto& e : c.members) {
    const auto& m = e.read(app);
    out.push_back({e.entity_id(), m.identity,
                   std::find(sharers.begin(), sharers.end(), m.identity) != sharers.end(),
                   m.speaking, m.muted, m.away, m.camera.has_value(), m.last_active});
  }
  return out;
}

// c.members leaves out the user, so three members mean a call of four. From there one bubble
// follows a speaker instead of one per seat, unless the bubble_each setting is on.
bool follow_mode_of(const call::Call& c, kiln::App& app) {
  return c.members.size() >= 3 && !shell(app).read(app).store.call.bubble_each;
}
}  // namespace

bool follow_mode(const call::Call& c, kiln::App& app) { return follow_mode_of(c, app); }

// ---- layout

CapsuleLayout Capsule::layout(kiln::App& app) const {
  // When the call is gone the layout stays at its defaults; with no wanted bubbles in it, render
  // closes those still open.
  CapsuleLayout l;
  auto entity = call.upgrade();
  if (!entity) return l;
  const auto& c = entity->read(app);
  const auto& me = c.me.read(app);
  l.seated = seats;
  // The user comes last, after the chosen seats; the dots of the tucked tab are drawn in this
  // order.
  l.seated.push_back(c.me);
  for (const auto& m : c.members) {
    bool seated = std::any_of(seats.begin(), seats.end(),
                              [&](const MemberRef& s) { return s.entity_id() == m.entity_id(); });
    // Whoever has no seat goes to others, so a member appears in exactly one of the two lists.
    if (!seated) l.others.push_back(m);
  }
  sort_by_activity(l.others, app);
  l.sharers = call::screen_keys(app, c.screens);

  const auto [screen_w, screen_h] =
      me.screen ? me.screen->frame_size() : std::pair<uint32_t, uint32_t>{0, 0};
  // A share without a frame size yet counts as 0 by 0 and gets no bubble, which also keeps the
  // division below from a zero height.
  if (screen_w > 0 && screen_h > 0) {
    // The order of these pushes is the order on screen: place_bubbles lays docked bubbles out from
    // the left, or from the bottom beside a column.
    l.bubbles.push_back(BubbleKey::own_screen());
    // Very wide or upright screens are held to a usable shape: 5120 by 1440 is 3.56 and becomes
    // 2.5, 1080 by 1920 is 0.56 and becomes 1.
    l.screen_aspect =
        std::clamp(float(screen_w) / float(screen_h), 1.0f, 2.5f);
  }
  if (follow_mode_of(c, app)) {
    if (followed) l.bubbles.push_back(BubbleKey::speaker());
  } else {
    for (const auto& s : seats) {
      const auto& m = s.read(app);
      // A seated member needs a running camera and must not have been dismissed. Leaving the key
      // out is all it takes to close a bubble, since render compares the open ones with this list.
      if (m.camera && !dismissed.count(m.identity)) l.bubbles.push_back(BubbleKey::member(m.identity));
    }
  }
  if (me.camera) l.bubbles.push_back(BubbleKey::self_camera());

  l.alone = c.members.empty();
  l.recording = c.recording.has_value();
  // A transcript that is still starting counts as on, so the caption can appear before the
  // transcriber is there.
  l.transcript_on = c.transcriber.has_value() || c.transcript_start.has_value();
  const bool caption_setting = shell(app).read(app).store.call.caption_line;
  if (l.transcript_on && caption_setting) l.caption = caption_of(c.transcript.read(app));
  const bool offer = !c.transcriber && !c.transcript_start && c.phase == call::Phase::connected &&
                     !c.away;
  // Counts the menu rows that come and go: a connected call with no recording and no transcriber
  // gives 1 + 1 = 2, and one that is recording and transcribing gives 0.
  l.menu_extra_rows = (l.recording ? 0u : 1u) + (offer ? 1u : 0u);
  l.on_hold = c.held_call_name.has_value();
  if (auto status = call::status_line(c, app))
    l.notice_action = !std::holds_alternative<std::monostate>(status->detail);
  return l;
}

// Keeps one observation per person in the call, the user included. It can run on every change of
// the call: known members are skipped, new ones get a watch, and those who left lose theirs.
void Capsule::observe_members(kiln::Context<Capsule>& cx) {
  auto entity = call.upgrade();
  if (!entity) return;
  auto members = entity->read(cx.app()).all_members();
  std::set<kiln::EntityId> present;
  for (const auto& m : members) {
    present.insert(m.entity_id());
    if (member_watch.count(m.entity_id())) continue;
    // The snapshot is taken before observing, so the first notification already has something to
    // compare with.
    MemberWatch watch{snapshot_of(m.read(cx.app())), {}};
    watch.observation = cx.observe(m, [](Capsule& c, const MemberRef& e, kiln::Context<Capsule>& cx) {
      // The entry is looked up again by id because the member may have been dropped from the map
      // since the observation was made.
      auto it = c.member_watch.find(e.entity_id());
      if (it == c.member_watch.end()) return;
      auto fresh = snapshot_of(e.read(cx.app()));
      // Members can notify for things the snapshot does not hold; an equal snapshot ends here
      // without a redraw.
      if (fresh == it->second.snapshot) return;
      it->second.snapshot = std::move(fresh);
      cx.notify();
    });
    member_watch.emplace(m.entity_id(), std::move(watch));
  }
  std::erase_if(member_watch, [&](const auto& kv) { return !present.count(kv.first); });
}

// Finds the person behind a bubble. The user's camera and screen both lead to c.me, while the
// speaker bubble goes through followed, so its person can change while the key stays the same.
std::optional<MemberRef> Capsule::bubble_member(const BubbleKey& key, kiln::App& app) const {
  auto entity = call.upgrade();
  if (!entity) return std::nullopt;
  const auto& c = entity->read(app);
  auto find = [&](const std::string& identity) -> std::optional<MemberRef> {
    for (const auto& m : c.members)
      if (m.read(app).identity == identity) return m;
    // A followed or seated identity may have left the call already; callers have to take none as
    // an answer.
    return std::nullopt;
  };
  switch (key.kind) {
    case BubbleKey::Kind::SelfCamera:
    case BubbleKey::Kind::OwnScreen: return c.me;
    case BubbleKey::Kind::Speaker:
      if (!followed) return std::nullopt;
      return find(*followed);
    case BubbleKey::Kind::Member: return find(key.identity);
  }
  return std::nullopt;
}

// ---- card state

std::optional<CardKey> Capsule::effective_card(kiln::App& app) const {
  // The order here is the priority: a tucked capsule shows no card, then a section opened by hand
  // wins, then a poke, a transcription question and a status notice. The last three are derived on
  // each call, so they vanish with their cause.
  if (tucked) return std::nullopt;
  if (card) return card;
  auto entity = call.upgrade();
  if (!entity) return std::nullopt;
  const auto& c = entity->read(app);
  if (c.poke_invite) return CardKey::of(CardKey::Kind::Poke);
  if (c.pending_ask) return CardKey::of(CardKey::Kind::TranscribePrompt);
  if (call::status_line(c, app)) return CardKey::of(CardKey::Kind::Notice);
  return std::nullopt;
}

// Opens a section, or closes the current one when key is none. A closed section can still be
// followed by an automatic card, because effective_card falls through to those.
void Capsule::open_card(std::optional<CardKey> key, kiln::Context<Capsule>& cx) {
  // A hover still waiting must not change the card after this explicit choice.
  hover_task.reset();
  if (card && key && *card == *key) {
    // The same section: no redraw, and the running watch goes on.
  } else {
    if (!card && !key) return;
    card = std::move(key);
    cx.notify();
    if (!card) return;
  }
  // One watch serves whichever section is open, so moving from one section to another does not
  // start a second.
  if (!card_watch) spawn_card_watch(cx);
}

void Capsule::toggle_card(CardKey::Kind kind, kiln::Context<Capsule>& cx) {
  auto key = CardKey::of(kind);
  // Compares with the section opened by hand and not with effective_card: a press while an
  // automatic card shows opens the chosen section over it.
  if (card == key) open_card(std::nullopt, cx);
  else open_card(key, cx);
}

// ---- seats

void Capsule::update_seats(kiln::App& app) {
  auto entity = call.upgrade();
  if (!entity) return;
  const auto& c = entity->read(app);
  const auto now = base::async::clock::now();
  const auto sharers = call::screen_keys(app, c.screens);
  const auto facts = seat_facts(c, sharers, app);
  std::vector<kiln::EntityId> ids;
  ids.reserve(seats.size());
  for (const auto& s : seats) ids.push_back(s.entity_id());
  auto next = next_seats(ids, facts, now);
  // Seats hold member references while the choice works on ids. The references are rebuilt only
  // when the ids or their order changed, and an id with no member in the call drops out here.
  if (next != ids) {
    std::vector<MemberRef> fresh;
    for (auto id : next)
      for (const auto& m : c.members)
        if (m.entity_id() == id) fresh.push_back(m);
    seats = std::move(fresh);
  }
  if (!follow_mode_of(c, app)) {
    // Outside follow mode nobody is followed. A leftover identity would otherwise be taken up
    // again once the call grows back to three members.
    followed.reset();
    return;
  }
  // The current speaker and the time of the last switch go in together, and both are replaced by
  // the answer, so they must be kept as a pair.
  auto f = next_followed({followed, followed_since}, facts, dismissed, now);
  followed = std::move(f.identity);
  followed_since = f.since;
}

// One click target with several meanings. For the user it toggles the camera. For others in follow
// mode, with A followed, a click on B follows B, a second dismisses B, and a further one lifts the
// dismissal and follows B again. Without follow mode it just switches between dismissed and shown.
void Capsule::toggle_member_video(const std::string& identity, kiln::Context<Capsule>& cx) {
  auto entity = call.upgrade();
  if (!entity) return;
  auto& app = cx.app();
  const auto& c = entity->read(app);
  if (c.me.read(app).identity == identity) {
    entity->update(app, [](call::Call& c, kiln::Context<call::Call>& cx) { c.toggle_camera(cx); });
    return;
  }
  const call::Member* m = nullptr;
  for (const auto& e : c.members)
    if (e.read(app).identity == identity) m = &e.read(app);
  // Without a camera there is no video to show or hide, so the click leaves dismissed and followed
  // as they were.
  if (!m || !m->camera) return;
  const bool follow = follow_mode_of(c, app);
  const auto now = base::async::clock::now();
  // erase reports whether the identity was there, so the test and the lifting of the dismissal are
  // one step.
  if (dismissed.erase(identity)) {
    if (follow) {
      followed = identity;
      followed_since = now;
    }
  } else if (!follow || followed == identity) {
    dismissed.insert(identity);
  } else {
    followed = identity;
    followed_since = now;
  }
  // Seats and speaker are settled before the redraw, so a dismissed speaker is replaced using the
  // new dismissed set.
  update_seats(app);
  cx.notify();
}

// Runs when a bubble is closed by its user. The window is not closed here: the state behind the
// bubble changes, the next layout leaves the key out, and render closes it.
void Capsule::bubble_dismissed(const BubbleKey& key, kiln::Context<Capsule>& cx) {
  auto entity = call.upgrade();
  switch (key.kind) {
    case BubbleKey::Kind::Member: dismissed.insert(key.identity); break;
    case BubbleKey::Kind::Speaker:
      // The dismissal is stored for the person and not for the speaker bubble, which can come back
      // with somebody else in it.
      if (followed) dismissed.insert(*followed);
      followed.reset();
      break;
    case BubbleKey::Kind::SelfCamera:
      // Only ever turns the camera off: a late click must not turn it back on.
      if (entity)
        entity->update(cx.app(), [](call::Call& c, kiln::Context<call::Call>& cx) {
          if (c.camera == call::CameraState::on) c.toggle_camera(cx);
        });
      break;
    case BubbleKey::Kind::OwnScreen:
      if (entity)
        entity->update(cx.app(), [](call::Call& c, kiln::Context<call::Call>& cx) {
          c.stop_or_share(cx);
        });
      break;
  }
  update_seats(cx.app());
  cx.notify();
}

// ---- placement

std::optional<std::pair<Pt, Rect>> Capsule::anchor() const {
  if (!window) return std::nullopt;
  const auto f = window->frame();
  Rect visible = rect_of(f);
  if (auto* screen = window->screen()) {
    visible = rect_of(screen->visibleFrame());
  } else if (auto v = nearest_visible(visible, screens_now())) {
    // Off every screen (dragged past an edge, or a screen gone): the window's own frame would
    // place the tab or the bar where nobody can reach it.
    visible = *v;
  }
  // A pinned corner wins over the window's own frame, which may not have been moved there yet.
  if (pinned_anchor) return std::pair{*pinned_anchor, visible};
  // placed_corner is the bar's bottom right corner, measured from the window's top left. A window
  // at (100, 200) that is 300 high, with the corner at (250, 280), gives (350, 220) on the screen.
  return std::pair{Pt{f.origin.x + placed_corner.x, f.origin.y + f.size.height - placed_corner.y},
                   visible};
}

// Brings the bar back from its tab. The new place goes into pending_corner, and place() moves the
// window on the next render.
void Capsule::untuck(kiln::Context<Capsule>& cx) {
  if (!tucked) return;
  tucked.reset();
  Pt corner = untuck_corner;
  // The remembered corner is fitted to the visible frame the tab is on now, since the screen may
  // have changed while the capsule was tucked. With no native window it is used as it stands.
  if (auto at = anchor()) {
    const float length = bar_length(layout(cx.app()), column);
    corner = untuck_clamp(corner, at->second, length, column);
  }
  pending_corner = corner;
  cx.notify();
}

void Capsule::screens_changed(kiln::Context<Capsule>& cx) {
  // A finished drag may still be held in drag_task, so having a task is not enough to mean that a
  // drag is running.
  if (drag_task && !drag_task->is_finished()) {
    // The window follows the user's hand; the drop chooses its place on the new screens.
    screens_changed_in_drag = true;
    return;
  }
  come_back_on_screen(cx);
}

void Capsule::come_back_on_screen(kiln::Context<Capsule>& cx) {
  screens_changed_in_drag = false;
  auto at = anchor();
  if (!at) return;
  const auto [a, home] = *at;
  ComeBack q;
  q.column = column;
  q.length = bar_length(layout(cx.app()), column);
  // For a tucked capsule the edge of its tab counts as the docked edge, so both cases follow the
  // same rule.
  q.docked = tucked ? tucked : docked;
  q.home = home;
  // A tucked capsule comes out where it was docked: that corner docks on the new frame, and the
  // tab is laid from it (place() moves the window when it is not there).
  q.corner = tucked ? untuck_corner : a;
  if (auto c = corner_after_screens(q, screens_now())) {
    log().info("widget {} after a change of the screens: back at {}, {}",
               q.docked ? (tucked ? "tucked" : "docked") : "out of reach", c->x, c->y);
    if (tucked) {
      untuck_corner = *c;
    } else {
      // Only the bar is moved through pending_corner. A tucked capsule changes untuck_corner
      // alone, because its tab frame is computed from that corner.
      pending_corner = *c;
      if (docked) untuck_corner = *c;
    }
  }
  cx.notify();
  // A bubble standing by itself is kept inside its screen, or the nearest one, when placed.
  place_bubbles_soon(cx.entity().downgrade(), cx.app());
}

// Turns a size into width, height and corner radius. A camera is a circle up to 180 and then opens
// into a 4:3 rounded rectangle, complete at 250. A shared screen is a rectangle at any size.
BubbleShape bubble_shape(const BubbleKey& key, float size, float aspect, bool vertical, bool docked,
                         float length) {
  const float s = float(round_half_away(size));
  if (key.kind == BubbleKey::Kind::OwnScreen) {
    // Free or beside a column, size is the height. Docked to a horizontal bar the picture takes
    // the bar's length instead and ignores size: a length of 400 at aspect 1.6 is 250 high.
    if (vertical || !docked) return {float(round_half_away(s * aspect)), s, 14};
    return {length, float(round_half_away(length / aspect)), 14};
  }
  if (s <= 180) return {s, s, s / 2};
  // t runs from 0 at 180 to 1 at 250. For 215 it is 0.5, which gives 251 by 215 with radius 67;
  // for 250 the result is 333 by 250 with radius 26.
  const float t = std::min((s - 180) / 70, 1.0f);
  return {float(round_half_away(s * (1 + t / 3))), s,
          float(round_half_away(s / 2 + (26 - s / 2) * t))};
}

std::optional<BubbleShape> Capsule::bubble_shape_of(const CapsuleLayout& l,
                                                    const BubbleKey& key) const {
  auto open = bubbles.find(key);
  auto size = bubble_sizes.find(key);
  // A key can be in the map while its window is still null, so both the entry and its value are
  // checked. None means there is nothing to measure yet.
  if (open == bubbles.end() || !open->second || size == bubble_sizes.end()) return std::nullopt;
  return bubble_shape(key, size->second.size, l.screen_aspect.value_or(1.6f), column,
                      size->second.docked, bar_length(l, column));
}

uint8_t video_tier(float device_height) { return call::video_tier(device_height, 1); }

// Works out which bubble windows must move, hide or change parent, and returns just those without
// touching a window. Docked bubbles line up with the bar, free ones stay where they are within
// their screen.
std::vector<platform::Placement> Capsule::place_bubbles(const CapsuleLayout& l) const {
  std::vector<platform::Placement> out;
  auto at = anchor();
  if (!at) return out;
  const auto [a, v] = *at;
  const float K = l.caption.state == Caption::State::Off ? 0 : kCaptionBand;
  struct Slot {
    BubbleKey key;
    apple::Ref<apple::NSWindow> native;
    BubbleShape shape;
    bool docked;
  };
  std::vector<Slot> slots;
  for (const auto& key : l.bubbles) {
    auto open = bubbles.find(key);
    if (open == bubbles.end() || !open->second || !open->second->native) continue;
    auto shape = bubble_shape_of(l, key);
    if (!shape) continue;
    slots.push_back({key, open->second->native, *shape, bubble_sizes.at(key).docked});
  }
  auto emit = [&](const Slot& s, std::optional<apple::NSRect> frame, bool ride) {
    auto* w = s.native.get();
    if (!frame) {
      // A window that is already hidden is left out, so a tucked capsule does not hide its bubbles
      // again and again.
      if (w->isVisible()) out.push_back({std::nullopt, s.native, w->frame(), nullptr, true});
      return;
    }
    apple::NSRect target = *frame;
    // Rounding comes before the comparison below, so the check is made against the whole-point
    // frame that would be sent.
    target.origin.x = round_half_away(target.origin.x);
    target.origin.y = round_half_away(target.origin.y);
    apple::Ref<apple::NSWindow> parent = ride ? window : apple::Ref<apple::NSWindow>();
    // The parent is compared as well as the frame: a bubble just docked or freed may already stand
    // in the right place and still need attaching or detaching.
    const bool same_parent = w->parentWindow() == parent.get();
    if (w->isVisible() && w->frame() == target && same_parent) return;
    out.push_back({double(s.shape.radius), s.native, target, parent, false});
  };
  if (tucked) {
    for (const auto& s : slots) emit(s, std::nullopt, false);
    return out;
  }
  std::vector<const Slot*> docked;
  for (const auto& s : slots)
    if (s.docked) docked.push_back(&s);
  // The room the docked bubbles take along the bar, with 6 points between neighbours: two of 120
  // need 246.
  double total = 0;
  for (auto* s : docked) total += column ? s->shape.h : s->shape.w;
  if (!docked.empty()) total += 6.0 * double(docked.size() - 1);
  if (!column) {
    // The row ends at the bar's right edge: with a.x at 1000 and a total of 246 it starts at 754.
    // It keeps 8 points from the screen's sides, and the inner max keeps the upper bound from
    // falling below the lower one when the row is wider than the screen.
    double x = std::clamp(a.x - total, v.x + 8, std::max(v.x + v.w - 8 - total, v.x + 8));
    // The card on the bubbles' side pushes them out beyond it while it is open.
    const double band = card_above == extras_above ? card_band : 0;
    for (auto* s : docked) {
      // y is the bubble's lower edge. Above, it clears the bar's 52 points, the caption, the card
      // and a gap of 8; below, it also goes down by the bubble's own height.
      const double y = extras_above ? a.y + 52 + K + band + 8 : a.y - K - band - 8 - s->shape.h;
      // The bubble under the user's hand gets no placement, yet its room is still counted, so the
      // others do not close up while it is dragged.
      if (!(moving_bubble && *moving_bubble == s->key))
        emit(*s, apple::NSMakeRect(x, y, s->shape.w, s->shape.h), true);
      x += s->shape.w + 6;
    }
  } else {
    // Beside the column the card stands lowest; the stack starts above it.
    double y = std::max(std::min(a.y + K + card_band, v.y + v.h - total), v.y);
    for (auto* s : docked) {
      // a.x is the column's right edge. To the right a gap of 8 is enough; to the left the bar's
      // 52 points come on top, which makes 60.
      const double x = column_on_left ? a.x + 8 : a.x - 60 - s->shape.w;
      if (!(moving_bubble && *moving_bubble == s->key))
        emit(*s, apple::NSMakeRect(x, y, s->shape.w, s->shape.h), true);
      y += s->shape.h + 6;
    }
  }
  for (const auto& s : slots) {
    if (s.docked || (moving_bubble && *moving_bubble == s.key)) continue;
    const auto f = s.native->frame();
    Rect sv{f.origin.x, f.origin.y, f.size.width, f.size.height};
    if (auto* screen = s.native->screen()) {
      const auto r = screen->visibleFrame();
      sv = {r.origin.x, r.origin.y, r.size.width, r.size.height};
    } else if (auto v = nearest_visible(sv, screens_now())) {
      sv = *v;
    }
    // The bubble's centre is kept, so it grows and shrinks in place: one at x 300 going from 120
    // to 200 wide moves to x 260. The clamp then holds it 4 points inside the visible frame.
    const double cx = f.origin.x + f.size.width / 2, cy = f.origin.y + f.size.height / 2;
    const double x = std::clamp(cx - s.shape.w / 2, sv.x + 4, std::max(sv.x + sv.w - 4 - s.shape.w, sv.x + 4));
    const double y = std::clamp(cy - s.shape.h / 2, sv.y + 4, std::max(sv.y + sv.h - 4 - s.shape.h, sv.y + 4));
    emit(s, apple::NSMakeRect(x, y, s.shape.w, s.shape.h), false);
  }
  return out;
}

// ---- render

namespace {
// The tucked tab: a dot per seated member.
kiln::AnyElement render_tab(Edge edge, const CapsuleLayout& l, kiln::Context<Capsule>& cx) {
  kiln::Corners<kiln::Pixels> corners{};
  // The corners facing away from the screen edge are rounded, so the tab looks attached to it.
  switch (edge) {
    case Edge::Left: corners.top_right = corners.bottom_right = 9; break;
    case Edge::Right: corners.top_left = corners.bottom_left = 9; break;
    case Edge::Top: corners.bottom_left = corners.bottom_right = 9; break;
    case Edge::Bottom: corners.top_left = corners.top_right = 9; break;
  }
  const bool vertical = edge == Edge::Left || edge == Edge::Right;
  auto tab = kiln::div()
                 .id("tab")
                 .size_full()
                 .flex()
                 .items_center()
                 .justify_center()
                 .gap(kiln::px(6))
                 .bg(kiln::rgb(0x17181D))
                 .border(1)
                 .border_color(kiln::rgb(0xFFFFFF).with_alpha(0.14f))
                 .rounded_corners(corners)
                 .hover([](kiln::StylePatch p) { return std::move(p).bg((kiln::rgb(0x22242B))); })
                 .on_mouse_down(kiln::MouseButton::Left,
                                cx.listener([](Capsule& c, const kiln::MouseDownEvent&,
                                               kiln::Window& w, kiln::Context<Capsule>& cx) {
                                  c.press_tab(w, cx);
                                }));
  tab = vertical ? std::move(tab).flex_col() : std::move(tab).flex_row();
  for (const auto& m : l.seated) {
    const auto& member = m.read(cx.app());
    kiln::Rgba colour = kiln::rgb(0xFFFFFF).with_alpha(0.32f);
    // Muting wins over speaking, so a muted member is not lit green. Red marks the user's own mute
    // alone; other muted members keep the plain dot.
    if (member.speaking && !member.muted) colour = kiln::rgb(0x3FD07A);
    else if (member.is_me && member.muted) colour = kiln::rgb(0xE5484D);
    tab = std::move(tab).child(kiln::div().size(kiln::px(9)).flex_none().rounded(4.5f).bg(colour));
  }
  return kiln::AnyElement(std::move(tab));
}
}  // namespace

// Chooses the window's frame and stores the geometry that render_body draws from, so it must run
// before the elements are built. Resizing keeps the bar still on the screen; a tucked or newly
// pinned capsule is moved to an exact frame.
void Capsule::place(const CapsuleLayout& l, kiln::Window& w, kiln::Context<Capsule>& cx) {
  // The requested corner becomes the pin before anchor() is read, so that everything below is
  // computed for the new place.
  if (pending_corner) {
    pinned_anchor = pending_corner;
    pending_corner.reset();
  }
  auto at = anchor();
  if (!at) {
    // No native window (a headless platform): draw into the window as it is, bar at the bottom
    // right, everything else above it; nothing is moved.
    const auto viewport = w.viewport_size();
    window_size = bar_corner = placed_corner = {viewport.width, viewport.height};
    card_above = extras_above = true;
    column_on_left = false;
    return;
  }
  const auto [a, v] = *at;
  const float L = bar_length(l, column);
  WindowShape shape;
  std::optional<Rect> target;
  if (tucked) {
    const Rect tab = tab_frame(*tucked, l.seated.size(), v, untuck_corner, L);
    shape = tab_shape(tab);
    card_band = 0;
    target = tab;
  } else {
    SizeInputs in;
    in.length = L;
    in.column = column;
    in.caption = l.caption.state != Caption::State::Off;
    if (auto key = effective_card(cx.app())) {
      in.card = card_height(*key, l);
      in.card_width = card_width(*key);
    }
    for (const auto& [key, size] : bubble_sizes) {
      auto open = bubbles.find(key);
      if (!size.docked || open == bubbles.end() || !open->second) continue;
      // A docked bubble counts when its window is open and the layout still wants it; sizes
      // outlive their bubbles, so bubble_sizes alone would make room for closed ones.
      if (std::find(l.bubbles.begin(), l.bubbles.end(), key) == l.bubbles.end()) continue;
      if (auto s = bubble_shape_of(l, key)) in.docked_bubble_height = std::max(in.docked_bubble_height, s->h);
    }
    shape = window_shape(in, a, v);
    // The same 2 points that render_body adds to the card's height, plus the gap, so the bubbles
    // begin where the card really ends.
    card_band = in.card ? *in.card + 2 + kCardGap : 0;
    card_above = shape.card_above;
    extras_above = shape.extras_above;
    column_on_left = shape.column_on_left;
  }
  auto me = cx.entity().downgrade();
  const double radius = 0;
  bool reframed = false;
  if (!tucked && !pinned_anchor) {
    // The window's position is not compared here: the user may have put it anywhere, and only a
    // new size or bar corner calls for a frame step.
    if (!(shape.size == window_size && shape.bar_corner == bar_corner)) {
      reframe_keeping_point(me, window, shape.size, bar_corner, shape.bar_corner, radius, cx.app());
      reframed = true;
    }
  } else {
    // Turns the anchor back into a window frame, the reverse of anchor(). For an anchor at (1000,
    // 100), a size of 400 by 300 and a bar corner at (400, 200), the origin is (600, 0).
    const Rect frame = target ? *target
                              : Rect{a.x - shape.bar_corner.x, a.y + shape.bar_corner.y - shape.size.y,
                                     shape.size.x, shape.size.y};
    const auto f = window->frame();
    // A difference of up to one point counts as being there, so a frame that was rounded does not
    // start another move on every render.
    const bool there = std::abs(f.origin.x - frame.x) <= 1 && std::abs(f.origin.y - frame.y) <= 1 &&
                       std::abs(f.size.width - frame.w) <= 1 &&
                       std::abs(f.size.height - frame.h) <= 1;
    if (pinned_anchor || !there) {
      reframe_to_anchor(me, window, frame, shape.bar_corner, radius, cx.app());
      reframed = true;
    }
  }
  window_size = shape.size;
  bar_corner = shape.bar_corner;
  // A frame step places the bubbles once the window has moved. Without one they are placed by a
  // step of their own: a bubble window that just opened, or took a new size, is otherwise left
  // hidden where it opened. Only changes are emitted, so a steady capsule sends nothing.
  if (!reframed) place_bubbles_soon(me, cx.app());
}

// The steps depend on their order: the layout reads the seats, the bubbles follow the layout, and
// the elements read the corners set by place().
kiln::AnyElement Capsule::render(kiln::Window& w, kiln::Context<Capsule>& cx) {
  auto& app = cx.app();
  if (!window) {
    window = platform::native_window(w);
    window_id = w.id();
  }
  // 1. Seats and the followed speaker.
  update_seats(app);
  // 2. The frame's summary.
  const CapsuleLayout l = layout(app);
  // 3. Bubbles no longer wanted close; their sizes stay, riding again.
  std::vector<BubbleKey> gone;
  // Keys are collected first because removing entries from the map while walking it would
  // invalidate the iterator.
  for (const auto& [key, open] : bubbles)
    if (std::find(l.bubbles.begin(), l.bubbles.end(), key) == l.bubbles.end()) gone.push_back(key);
  for (const auto& key : gone) {
    if (auto it = bubble_sizes.find(key); it != bubble_sizes.end()) it->second.docked = true;
    // The entry leaves the map before its window is closed, so the map no longer lists the bubble
    // while close_bubble runs.
    auto node = bubbles.extract(key);
    if (node.mapped()) close_bubble(*node.mapped(), app);
  }
  // 4. Wanted bubbles open, each asked for once.
  for (const auto& key : l.bubbles) {
    // try_emplace leaves an existing size alone, so a bubble that comes back has the size it had
    // before.
    bubble_sizes.try_emplace(key, BubbleSize{default_bubble_size(key), true});
    // An entry with a null window counts too: the opening is under way, and a second request would
    // give two windows for one key.
    if (bubbles.count(key)) continue;
    open_bubble(key, cx);
  }
  // 5. Video tiers from the bubbles' heights in device pixels.
  if (auto entity = call.upgrade()) {
    std::map<kiln::EntityId, float> heights;
    for (const auto& key : l.bubbles) {
      auto size = bubble_sizes.find(key);
      auto member = bubble_member(key, app);
      if (size == bubble_sizes.end() || !member) continue;
      // Heights are kept per person, so a later bubble of the same person replaces an earlier one.
      // For the user the camera comes after the screen and wins. A size of 200 at scale 2 is 400
      // device pixels.
      heights[member->entity_id()] = size->second.size * w.scale_factor();
    }
    set_member_video_tiers(heights, *entity, app);
  }
  // 6. Placement.
  place(l, w, cx);
  place_preview(cx);
  // 7. The elements.
  if (tucked) return render_tab(*tucked, l, cx);
  return render_body(l, cx);
}

// Builds the bar with its caption and card. From the bar outward come the caption and then the
// card on a shared side, the order in which place_bubbles adds up its offsets.
kiln::AnyElement Capsule::render_body(const CapsuleLayout& l, kiln::Context<Capsule>& cx) {
  const float L = bar_length(l, column);
  auto bar = render_bar(*this, l, cx);
  const auto key = effective_card(cx.app());
  std::optional<kiln::AnyElement> card_el;
  if (key) card_el = render_card(*key, l, card_height(*key, l) + 2, !column, cx);
  // Lays the new bar corner over the one the window has now, so the bar does not jump before the
  // frame moves. With placed_corner at (300, 60) and bar_corner at (300, 260) the box starts at
  // -200, and the bar still ends at 60.
  auto box = kiln::div()
                 .absolute()
                 .left(kiln::px(placed_corner.x - bar_corner.x))
                 .top(kiln::px(placed_corner.y - bar_corner.y))
                 .w(kiln::px(window_size.x))
                 .h(kiln::px(window_size.y));
  if (!column) {
    auto caption = caption_line(l, std::min(L, 420.f));
    auto stack = kiln::div().flex().flex_col().items_end().justify_end().size_full();
    // The band has a fixed height and pushes the caption to its far side, so the bar does not
    // shift with the height of the text.
    auto band = [&](bool above) {
      return kiln::div().flex().flex_col().flex_none().h(kiln::px(kCaptionBand))
          .when(above, [](kiln::Div d) { return std::move(d).justify_start(); })
          .when(!above, [](kiln::Div d) { return std::move(d).justify_end(); });
    };
    if (card_el && card_above) stack = std::move(stack).child(std::move(*card_el));
    if (caption && extras_above) stack = std::move(stack).child(band(true).child(std::move(*caption)));
    stack = std::move(stack).child(std::move(bar));
    if (caption && !extras_above) stack = std::move(stack).child(band(false).child(std::move(*caption)));
    if (card_el && !card_above) stack = std::move(stack).child(std::move(*card_el));
    box = std::move(box).child(std::move(stack));
  } else {
    // The column takes 52 points and the gap 8; the remaining width is for the caption and the
    // card.
    auto caption = caption_line(l, window_size.x - 60);
    auto side = kiln::div().flex().flex_col().gap(kiln::px(8)).w(kiln::px(std::max(window_size.x - 60, 0.f)))
                    .when(column_on_left, [](kiln::Div d) { return std::move(d).items_start(); })
                    .when(!column_on_left, [](kiln::Div d) { return std::move(d).items_end(); });
    if (card_el) side = std::move(side).child(std::move(*card_el));
    if (caption) side = std::move(side).child(std::move(*caption));
    auto row = kiln::div().flex().flex_row().gap(kiln::px(8)).items_end().size_full();
    // column_on_left puts the bar first and its card to the right. Otherwise the order is mirrored
    // and the row is pushed to the window's right side.
    if (column_on_left) row = std::move(row).child(std::move(bar)).child(std::move(side));
    else row = std::move(row).justify_end().child(std::move(side)).child(std::move(bar));
    box = std::move(box).child(std::move(row));
  }
  return kiln::AnyElement(
      kiln::div()
          .id("capsule")
          .size_full()
          .position_relative()
          .overflow_hidden()
          .text_color(kiln::rgb(0xF2F3F5))
          .text_size(kiln::px(13))
          .on_mouse_down(kiln::MouseButton::Left,
                         cx.listener([](Capsule& c, const kiln::MouseDownEvent& e, kiln::Window& w,
                                        kiln::Context<Capsule>& cx) { c.press_root(e, w, cx); }))
          .on_mouse_down(kiln::MouseButton::Right,
                         cx.listener([](Capsule& c, const kiln::MouseDownEvent&, kiln::Window&,
                                        kiln::Context<Capsule>& cx) { c.context_menu(cx); }))
          .on_mouse_move(cx.listener([](Capsule& c, const kiln::MouseMoveEvent& e, kiln::Window& w,
                                        kiln::Context<Capsule>& cx) { c.move_root(e, w, cx); }))
          .child(std::move(box)));
}

// Records for each person how large their video is shown, and asks the call for a matching
// quality. Someone without a bubble gets tier 0.
void set_member_video_tiers(const std::map<kiln::EntityId, float>& heights,
                            const kiln::Entity<call::Call>& call, kiln::App& app) {
  const auto me = call.read(app).me.entity_id();
  for (const auto& m : call.read(app).all_members()) {
    auto it = heights.find(m.entity_id());
    const uint8_t tier = it == heights.end() ? 0 : video_tier(it->second);
    // The request is compared with the camera's tier and not with video_tier, so a later render
    // asks again while the camera still differs. The user's own camera is never asked for.
    const auto& member = m.read(app);
    // A camera whose tile went away is asked down too: nobody watches it large any more.
    const bool ask = m.entity_id() != me && member.camera && member.camera->tier != tier;
    if (member.video_tier != tier)
      m.update(app, [tier](call::Member& mm, kiln::Context<call::Member>&) { mm.video_tier = tier; });
    // The call may be mid-read by the view drawing now: ask once its frame is done.
    if (ask)
      app.defer([weak = call.downgrade(), m, tier](kiln::App& a) {
        if (auto c = weak.upgrade())
          c->update(a, [&](call::Call& cc, kiln::Context<call::Call>& cx) { cc.request_video_quality(m, tier, cx); });
      });
  }
}

void leave_held_call(kiln::App& app) {
  // Deferred so that the shell is not updated from inside the caller's own update. Without a shell
  // nothing happens.
  app.defer([](kiln::App& a) {
    if (auto s = call::shell_entity(a)) s->update(a, [](Shell& sh, kiln::Context<Shell>& cx) { sh.leave_call_on_hold(cx); });
  });
}

// Opens the window first and installs the watches afterwards, because they need the context of the
// capsule living in it. A failed opening returns its error before any watch is made.
base::Result<call::WindowRef> Capsule::open(const kiln::Entity<call::Call>& call, kiln::App& app) {
  auto id = TRY(call::floating(
      call::open_view(app, call::capsule_options(call::primary_visible(app)), Capsule{call.downgrade()}),
      app, 0));
  {
    {
      (void)kiln::WindowHandle<Capsule>(id).update(app, [&](Capsule& c, kiln::Window&,
                                                            kiln::Context<Capsule>& cx) {
        c.call_watch = cx.observe(call, [](Capsule& c, const kiln::Entity<call::Call>& e,
                                           kiln::Context<Capsule>& cx) {
          const auto& poke = e.read(cx.app()).poke_invite;
          if (poke) {
            // The mark is made of sender, time and room. The same poke therefore brings the bar
            // out once, and a user who tucks it again is left in peace until a new poke arrives.
            auto mark = fmt::format("{}/{}/{}", poke->from, poke->at, poke->room_id);
            if (c.seen_poke != mark) {
              c.seen_poke = mark;
              c.untuck(cx);
            }
          }
          // Any change of the call may mean that people came or went, so the member watches are
          // brought up to date before the redraw.
          c.observe_members(cx);
          cx.notify();
        });
        c.caption_watch = watch_caption(cx, call.read(app).transcript);
        c.install_window_side(cx);
      });
    }
  }
  return id;
}

}  // namespace fenla_desktop::capsule
