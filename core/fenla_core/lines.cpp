/*
 * Keeps a call's final transcript lines without duplicates and turns lines into payloads for other
 * participants. Received lines enter through take_lines(), which fills in `by`, passes each line
 * to remember() and returns the ones to show. For a newcomer, history_of() copies the store out,
 * and history_messages() can then build payloads from the copy. Store and stop times belong to the
 * caller; nothing here takes a lock.
 */
#include "fenla_core/lines.h"

#include <utility>

namespace fenla_core {

using fenla_protocol::TranscriptLine;
using fenla_protocol::TranscriptMessage;

bool remember(KeptLines& kept, const TranscriptLine& line, bool relayed) {
  if (!line.done) return false;
  // Newest first: a correction usually follows its line closely.
  auto found = kept.rend();
  for (auto it = kept.rbegin(); it != kept.rend(); ++it) {
    if (it->line.id == line.id && it->line.by == line.by) {
      found = it;
      break;
    }
  }
  if (found != kept.rend()) {
    if (relayed || !found->relayed) return false;
    if (line.text.empty()) {
      // A reverse iterator's base() lies one past its element, so the base() of the next one is
      // the entry to erase.
      kept.erase(std::next(found).base());
    } else {
      *found = Kept{line, false};
    }
    return true;
  }
  if (line.text.empty()) return false;
  kept.push_back(Kept{line, relayed});
  return true;
}

std::vector<Taken> take_lines(KeptLines& kept, std::string_view sender,
                              std::vector<TranscriptLine> lines) {
  std::vector<Taken> out;
  for (auto& line : lines) {
    // Filled in before remember() runs, since `by` is half of the key a line is found by.
    if (!line.by) line.by = std::string(sender);
    const bool own = *line.by == sender;
    const bool changed = remember(kept, line, !own);
    if (own || changed) out.push_back(Taken{std::move(line), changed && !own});
  }
  return out;
}

std::string line_message(const TranscriptLine& line) {
  return fenla_protocol::write_message(TranscriptMessage::Lines{{line}});
}

std::vector<TranscriptLine> history_of(const KeptLines& kept) {
  std::vector<TranscriptLine> out;
  out.reserve(kept.size());
  for (const auto& k : kept) out.push_back(k.line);
  return out;
}

std::vector<std::string> history_messages(std::span<const TranscriptLine> lines) {
  const std::size_t base = fenla_protocol::write_message(TranscriptMessage::Lines{}).size();
  std::vector<std::string> out;
  auto emit = [&](std::size_t from, std::size_t to) {
    TranscriptMessage::Lines chunk;
    chunk.lines.assign(lines.begin() + from, lines.begin() + to);
    out.push_back(fenla_protocol::write_message(chunk));
  };
  std::size_t estimate = base;
  std::size_t start = 0;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    const std::size_t c = fenla_protocol::write_line(lines[i]).size() + 1;
    estimate += c;
    // With an empty message of 20 bytes and lines costing 6000 each, the third raises the estimate
    // to 18020: the first two go out and the count restarts at 6020. `start < i` keeps an overlong
    // first line from causing an empty message.
    if (start < i && estimate > kHistoryMessageBytes) {
      emit(start, i);
      start = i;
      estimate = base + c;
    }
  }
  if (start < lines.size()) emit(start, lines.size());
  return out;
}

bool within_grace(base::async::Instant since) {
  // An instant ahead of now has a negative age, so it counts as recent too.
  return base::async::clock::now() - since < kStopGrace;
}

void note_stopped(StoppedTranscribers& stopped, std::string_view identity) {
  stopped.insert_or_assign(std::string(identity), base::async::clock::now());
}

bool accepts_lines(bool sender_transcribes, const StoppedTranscribers& stopped,
                   std::string_view sender) {
  if (sender_transcribes) return true;
  const auto it = stopped.find(sender);
  return it != stopped.end() && within_grace(it->second);
}

}  // namespace fenla_core
