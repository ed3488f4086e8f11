/*
 * Keeps the transcript's lines in time order and tells its readers about each change as a splice.
 * put_line looks a said line up by key and replaces, removes or inserts it, and new lines go
 * through the ordered insert. The binary search there relies on lines_ being sorted by time_key.
 */
#include "fenla_desktop/call/transcript.h"

#include <algorithm>

namespace fenla_desktop::transcript {

void Transcript::put_line(SaidLine line, kiln::Context<Transcript>& cx) {
  for (size_t i = 0; i < lines_.size(); ++i) {
    auto* old = std::get_if<SaidLine>(&lines_[i].body);
    if (!old || old->key != line.key) continue;
    // A final line stays, except a relayed one that the transcriber's own final version replaces.
    if (old->done && !(old->revisable && line.done && !line.revisable)) return;
    if (line.text.empty()) {
      lines_.erase(lines_.begin() + static_cast<std::ptrdiff_t>(i));
      cx.emit(Spliced{i, 1, 0});
    } else {
      // A replacement keeps its index, so readers swap one row and no other row moves.
      lines_[i].body = std::move(line);
      cx.emit(Spliced{i, 1, 1});
    }
    cx.notify();
    return;
  }
  // An empty text for an unknown key has nothing to remove.
  if (line.text.empty()) return;
  insert(Line{std::move(line)}, cx);
}

int64_t Line::time_key() const {
  if (const auto* said = std::get_if<SaidLine>(&body)) return said->at_ms;
  // Events count whole seconds, so one at 12 s sorts as 12000 among the said lines.
  return static_cast<int64_t>(std::get<EventLine>(body).at) * 1000;
}

Spliced Transcript::insert(std::vector<Line>& lines, Line line) {
  const int64_t key = line.time_key();
  // With keys 1000, 2000, 2000 and 3000, a new 2000 gets index 3, behind its equals.
  const auto at = std::upper_bound(lines.begin(), lines.end(), key,
                                   [](int64_t k, const Line& l) { return k < l.time_key(); });
  const auto i = static_cast<size_t>(at - lines.begin());
  lines.insert(at, std::move(line));
  return Spliced{i, 0, 1};
}

void Transcript::insert(Line line, kiln::Context<Transcript>& cx) {
  cx.emit(insert(lines_, std::move(line)));
  cx.notify();
}

// Events are skipped; lines not yet final are included with the text they have now.
std::vector<store::SaidLine> Transcript::said_lines() const {
  std::vector<store::SaidLine> out;
  for (const auto& line : lines_)
    if (const auto* said = std::get_if<SaidLine>(&line.body))
      out.push_back(store::SaidLine{said->at_ms, said->name, said->mine, said->text});
  return out;
}

}  // namespace fenla_desktop::transcript
