/*
 * Reacts to transcript messages, to changes of a participant's transcribing attribute and to
 * newcomers. on_transcript reads a payload and acts on its kind: lines are stored and shown, a
 * stop spawns a task, asks and answers become events. The stops noted by on_transcribing_changed
 * are consulted before lines are accepted, and the stored lines are what on_participant_connected
 * sends as history. Shared state is touched under the state lock, while events and spawned tasks
 * follow once it is released.
 */
#include "fenla_core/call_transcript.h"

#include "fenla_core/claims.h"
#include "fenla_core/internal/log.h"
#include "fenla_core/transcribe_ops.h"

namespace fenla_core {

namespace {

std::string claim_text(const std::optional<uint64_t>& claim) {
  return claim ? std::to_string(*claim) : "none";
}

}  // namespace

void on_transcript(const std::string& sender, std::string_view payload,
                   const std::shared_ptr<livekit::Room>& room, const StatePtr& state,
                   const EventSender& events) {
  // A payload that can't be read is logged and dropped, with no event.
  auto message = fenla_protocol::read_message(payload);
  if (!message.ok()) {
    log().warn("transcript message: {} by={}", message.error().to_string(), sender);
    return;
  }
  auto remote = room->remote_participant(sender);
  // A sender no longer in the room gets an empty map, so the code below finds neither a
  // transcribing value nor a claim for it.
  Attributes attributes = remote ? remote->attributes() : Attributes{};

  std::visit(
      [&](auto& m) {
        using M = std::decay_t<decltype(m)>;
        if constexpr (std::is_same_v<M, fenla_protocol::TranscriptMessage::Lines>) {
          std::vector<Taken> shown;
          {
            // One lock covers the check and the taking, so a stop can't be noted between them.
            auto lock = state->lock();
            State& s = state->get(lock);
            if (!accepts_lines(transcribes(attributes), s.transcript_stops, sender)) {
              lock.unlock();
              log().warn("transcript lines from a Mac that doesn't transcribe: dropped by={}",
                         sender);
              return;
            }
            shown = take_lines(s.lines, sender, std::move(m.lines));
          }
          for (auto& t : shown) {
            // Copied out first, because the line itself is moved into the same event.
            std::string by = t.line.by.value_or("");
            events.send(event::TranscriptLine{std::move(by), std::move(t.line), t.relayed});
          }
        } else if constexpr (std::is_same_v<M, fenla_protocol::TranscriptMessage::Stop>) {
          log().info("asked to stop the transcript by={}", sender);
          std::optional<std::string> peer = sender;
          (void)tasks::spawn(stop_transcribing_for(std::move(peer), state, events, false));
        } else if constexpr (std::is_same_v<M, fenla_protocol::TranscriptMessage::Ask>) {
          std::optional<uint64_t> claim = m.claim;
          // A claim in the message wins. Without one, a handover falls back to the claim in the
          // sender's attributes: if that is 7, the event carries 7. A plain ask without a claim
          // carries none.
          if (!claim && m.handover) {
            if (auto c = claim_of(sender, attributes)) claim = c->number;
          }
          log().info("asked to transcribe by={} handover={} claim={}", sender, m.handover,
                     claim_text(claim));
          events.send(event::AskedToTranscribe{claim, sender, m.handover});
        } else {
          events.send(event::AskAnswered{sender, m.accepted});
        }
      },
      message->body);
}

void on_transcribing_changed(const std::string& identity, const Attributes& changed,
                             const std::shared_ptr<livekit::Room>& room, const StatePtr& state,
                             const EventSender& events) {
  auto it = changed.find(kTranscribingKey);
  if (it == changed.end()) return;
  // An empty value means the key was cleared. The stop is noted so that accepts_lines can take it
  // into account for lines from this sender.
  if (it->second.empty()) {
    auto lock = state->lock();
    note_stopped(state->get(lock).transcript_stops, identity);
    return;
  }
  const uint64_t theirs = parse_transcribing(it->second).claim;
  bool stronger = false;
  {
    auto lock = state->lock();
    const State& s = state->get(lock);
    // Claims are compared only while this side transcribes; otherwise there is nothing to give up
    // and stronger stays false. The identities go into the comparison along with the numbers.
    if (s.transcribing) {
      Claim own{s.transcribing->claim, room->local_participant()->identity()};
      stronger = outranks(Claim{theirs, identity}, own);
    }
  }
  if (!stronger) return;
  log().info("their Mac takes over the transcript identity={}", identity);
  std::optional<std::string> peer = identity;
  (void)tasks::spawn(stop_transcribing_for(std::move(peer), state, events, true));
}

void on_participant_connected(const StatePtr& state, const std::shared_ptr<livekit::Room>& room,
                              const std::string& identity) {
  std::vector<fenla_protocol::TranscriptLine> lines;
  {
    auto lock = state->lock();
    const State& s = state->get(lock);
    // Only a transcribing side sends history. The lines are copied under the lock, so sending
    // works on a fixed list while new lines arrive.
    if (!s.transcribing) return;
    lines = history_of(s.lines);
  }
  if (lines.empty()) return;
  (void)tasks::spawn(send_history(std::move(lines), identity, room));
}

// The parameters are values because the task outlives the call that spawned it.
async::Task<void> send_history(std::vector<fenla_protocol::TranscriptLine> lines,
                               std::string identity, std::shared_ptr<livekit::Room> room) {
  auto local = room->local_participant();
  // Each message is awaited before the next is sent, which keeps the history in order.
  for (auto& payload : history_messages(lines)) {
    std::optional<std::string> to = identity;
    auto r = co_await publish_transcript(local, std::move(payload), std::move(to));
    // One lost message leaves a gap; the rest of the history is still worth having.
    if (!r.ok()) log().warn("transcript history to {}: {}", identity, r.error().to_string());
  }
}

}  // namespace fenla_core
