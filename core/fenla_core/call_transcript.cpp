#include "fenla_core/call_transcript.h"

#include "base/log.h"
#include "fenla_core/claims.h"

namespace fenla_core {

namespace {

base::log::Logger& log() {
  static base::log::Logger l = base::log::get("fenla_core");
  return l;
}

std::string claim_text(const std::optional<uint64_t>& claim) {
  return claim ? std::to_string(*claim) : "none";
}

}  // namespace

void on_transcript(const std::string& sender, std::string_view payload,
                   const std::shared_ptr<livekit::Room>& room, const StatePtr& state,
                   const EventSender& events) {
  auto message = fenla_protocol::read_message(payload);
  if (!message.ok()) {
    log().warn("transcript message: {} by={}", message.error().to_string(), sender);
    return;
  }
  auto remote = room->remote_participant(sender);
  Attributes attributes = remote ? remote->attributes() : Attributes{};

  std::visit(
      [&](auto& m) {
        using M = std::decay_t<decltype(m)>;
        if constexpr (std::is_same_v<M, fenla_protocol::TranscriptMessage::Lines>) {
          std::vector<Taken> shown;
          {
            auto lock = state->lock();
            State& s = state->get();
            if (!accepts_lines(transcribes(attributes), s.transcript_stops, sender)) {
              lock.unlock();
              log().warn("transcript lines from a Mac that doesn't transcribe: dropped by={}",
                         sender);
              return;
            }
            shown = take_lines(s.lines, sender, std::move(m.lines));
          }
          for (auto& t : shown) {
            std::string by = t.line.by.value_or("");
            events.send(event::TranscriptLine{std::move(by), std::move(t.line), t.relayed});
          }
        } else if constexpr (std::is_same_v<M, fenla_protocol::TranscriptMessage::Stop>) {
          log().info("asked to stop the transcript by={}", sender);
          (void)tasks::spawn(stop_transcribing_for(sender, state, events, false));
        } else if constexpr (std::is_same_v<M, fenla_protocol::TranscriptMessage::Ask>) {
          std::optional<uint64_t> claim = m.claim;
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
  if (it->second.empty()) {
    auto lock = state->lock();
    note_stopped(state->get().transcript_stops, identity);
    return;
  }
  const uint64_t theirs = parse_transcribing(it->second).claim;
  bool stronger = false;
  {
    auto lock = state->lock();
    const State& s = state->get();
    if (s.transcribing) {
      Claim own{s.transcribing->claim, room->local_participant()->identity()};
      stronger = outranks(Claim{theirs, identity}, own);
    }
  }
  if (!stronger) return;
  log().info("their Mac takes over the transcript identity={}", identity);
  (void)tasks::spawn(stop_transcribing_for(identity, state, events, true));
}

void on_participant_connected(const StatePtr& state, const std::shared_ptr<livekit::Room>& room,
                              const std::string& identity) {
  std::vector<fenla_protocol::TranscriptLine> lines;
  {
    auto lock = state->lock();
    const State& s = state->get();
    if (!s.transcribing) return;
    lines = history_of(s.lines);
  }
  if (lines.empty()) return;
  (void)tasks::spawn(send_history(std::move(lines), identity, room));
}

async::Task<void> stop_transcribing_for(std::string identity, StatePtr state, EventSender events,
                                        bool handover) {
  std::optional<transcribe::on::Transcribing> live;
  std::shared_ptr<livekit::Room> room;
  {
    auto lock = state->lock();
    State& s = state->get();
    live = std::move(s.transcribing);
    s.transcribing.reset();
    room = s.room;
    if (handover) s.handed_to = std::make_pair(identity, async::clock::now());
  }
  if (!live) co_return;
  if (live->close_feed) live->close_feed();
  if (live->stop) {
    if (auto rt = async::Handle::current()) (void)co_await rt->spawn_blocking(live->stop);
  }
  if (room) {
    auto r = co_await set_attribute(room, kTranscribingKey, "");
    if (!r.ok()) log().warn("transcribing attribute: {}", r.error().to_string());
  }
  events.send(event::TranscriptionStopped{identity, live->claim, handover});
}

async::Task<void> send_history(std::vector<fenla_protocol::TranscriptLine> lines,
                               std::string identity, std::shared_ptr<livekit::Room> room) {
  auto local = room->local_participant();
  for (auto& payload : history_messages(lines)) {
    livekit::DataPacket packet;
    packet.payload.assign(payload.begin(), payload.end());
    packet.reliable = true;
    packet.topic = std::string(fenla_protocol::kTranscriptTopic);
    packet.destination_identities = {identity};
    auto r = co_await local->publish_data(std::move(packet));
    // One lost message leaves a gap; the rest of the history is still worth having.
    if (!r.ok()) log().warn("transcript history to {}: {}", identity, r.error().to_string());
  }
}

}  // namespace fenla_core
