/*
 * Gets a call into its room and runs the loops that feed it. schedule_join requests the join
 * information and passes the answer to apply_join_answer, which connects the engine or sorts the
 * error into a new sign-in, another attempt or a notice. Further attempts go through join_again
 * back to schedule_join. Meanwhile drain_events hands engine events to the call one by one, and
 * tick_task drives its periodic step. Since a call can end during any wait, the join steps check
 * again that it is still joining.
 */
#include "fenla_desktop/call/call.h"

#include "base/log.h"
#include "fenla_core/failover.h"
#include "fenla_desktop/call/internal.h"
#include "fenla_desktop/call/shell_access.h"

namespace fenla_desktop::call {

namespace {

// None: the engine's default pair of origins, so failover between them applies.
std::optional<std::string> join_origin(const auth::Session& session) {
  // Trimmed for the comparisons only, so a server saved with a trailing slash still matches; a
  // custom server is returned as it was saved.
  auto origin = fenla_core::http::trim_trailing_slashes(session.server);
  if (origin == kDefaultOrigin) return std::nullopt;
  if (auto record = fenla_core::http::failover(); record && record->main() == origin)
    return std::nullopt;
  return session.server;
}

// A type of its own because the app's globals are looked up by type.
struct EngineFactoryGlobal {
  EngineFactory make;
};

}  // namespace

void set_engine_factory(kiln::App& app, EngineFactory factory) {
  app.set_global(EngineFactoryGlobal{std::move(factory)});
}

// A factory that was set but is empty counts as unset.
base::Result<EngineAndEvents> new_call_engine(kiln::App& app) {
  if (auto* g = app.try_global<EngineFactoryGlobal>(); g && g->make) return g->make();
  return make_real_engine();
}

void Call::schedule_join(uint64_t delay_secs, kiln::Context<Call>& cx) {
  // Copied now, so the request and the handling of its answer use the same token even if the
  // session changes during the delay.
  auto token = session.token;
  auto origin = join_origin(session);
  auto room = room_id;
  call_task =
      cx.spawn([delay_secs, token, origin, room](kiln::WeakEntity<Call> me,
                                                 kiln::AsyncApp cx) -> base::async::Task<void> {
        if (delay_secs != 0) co_await cx.timer(std::chrono::seconds(delay_secs));
        // The update only starts the request and hands its task out; the wait happens outside,
        // leaving the call free for other updates. An empty result means that the call is no
        // longer joining.
        auto join = me.update(
            cx,
            [&](Call& c, kiln::Context<Call>&)
                -> std::optional<base::async::Task<base::Result<fenla_core::http::JoinInfo>>> {
              if (c.phase != Phase::joining) return std::nullopt;
              return c.engine->join(origin, room, token);
            });
        if (!join.ok() || !*join) co_return;
        auto answer = co_await std::move(**join);
        (void)me.update(cx, [&](Call& c, kiln::Context<Call>& cx) {
          c.apply_join_answer(std::move(answer), token, cx);
        });
      });
}

void Call::apply_join_answer(base::Result<fenla_core::http::JoinInfo> result,
                             const std::optional<std::string>& token, kiln::Context<Call>& cx) {
  // The call may have ended while the request was under way; a late answer must not connect it.
  if (phase != Phase::joining) return;
  permission_prompt = 2;
  if (!result.ok()) {
    const auto& error = result.error();
    const auto* status = error.as<fenla_core::http::RequestError>();
    if (status && status->status() == 401) {
      leave(false, cx);
      const auto room = room_id;
      // Runs after this update, with copies of the token and room, so it doesn't depend on the
      // call still being there.
      cx.app().defer([token, room](kiln::App& app) {
        auto shell = shell_entity(app);
        if (!shell) return;
        // Signed out, the sign-in window opens and the room's call follows the sign-in.
        shell->update(app, [&](Shell& s, kiln::Context<Shell>& scx) {
          s.call_refused(token, room, scx);
        });
      });
    } else if (rejoining != 0 && fenla_core::http::transient(error)) {
      // Only a call that is rejoining tries again by itself; on a first join the same passing
      // error becomes a notice.
      log().info("joining again: {}", error.to_string());
      join_again(cx);
    } else {
      set_notice(error.to_string(), std::monostate{}, cx);
    }
    cx.notify();
    return;
  }
  auto info = std::move(result).value();
  link_origin = fenla_desktop::link_origin(session);
  principal_id = principal_of(info.identity);
  if (one_time && info.room_name) {
    // A name of nothing but white space, such as two blanks, is ignored and the present one stays.
    const auto& name = *info.room_name;
    if (name.find_first_not_of(" \t\r\n\f\v") != std::string::npos) room_name = name;
  }
  me.update(cx.app(), [&](Member& m, kiln::Context<Member>& mcx) {
    m.identity = info.identity;
    mcx.notify();
  });
  // Comes last, when the identity and principal are in place. The phase stays joining here.
  engine->connect(info);
  cx.notify();
}

void Call::join_again(kiln::Context<Call>& cx) {
  if (rejoining == 0) return;
  // Taken before the count goes up, so the first retry waits rejoin_delay(0) and the second
  // rejoin_delay(1).
  const uint64_t delay = rejoin_delay(rejoin_attempts);
  ++rejoin_attempts;
  schedule_join(delay, cx);
}

void Call::apply_event(std::optional<fenla_core::Event>& slot, kiln::Context<Call>& cx) {
  if (!slot) return;
  auto event = std::move(*slot);
  // Emptied before react runs, so the same slot can't deliver its event twice.
  slot.reset();
  react(std::move(event), cx);
}

// Applies each event before receiving the next, which keeps their order. Ends when the channel
// closes or the call is gone.
UiTask drain_events(kiln::Context<Call>& cx, fenla_core::EventReceiver events) {
  return cx.spawn([events = std::make_shared<fenla_core::EventReceiver>(std::move(events))](
                      kiln::WeakEntity<Call> me, kiln::AsyncApp cx) -> base::async::Task<void> {
    for (;;) {
      auto event = co_await events->recv();
      if (!event) co_return;
      std::optional<fenla_core::Event> slot(std::move(*event));
      auto applied =
          me.update(cx, [&](Call& c, kiln::Context<Call>& cx) { c.apply_event(slot, cx); });
      if (!applied.ok()) co_return;
    }
  });
}

// The first tick comes after 400 ms; from then on each tick returns the wait before the next, and
// none ends the loop.
UiTask tick_task(kiln::Context<Call>& cx) {
  return cx.spawn([](kiln::WeakEntity<Call> me, kiln::AsyncApp cx) -> base::async::Task<void> {
    Duration delay = std::chrono::milliseconds(400);
    for (;;) {
      co_await cx.timer(delay);
      auto next = me.update(cx, [](Call& c, kiln::Context<Call>& cx) { return c.tick(cx); });
      if (!next.ok() || !*next) co_return;
      delay = **next;
    }
  });
}

}  // namespace fenla_desktop::call
