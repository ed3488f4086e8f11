#include "fenla_desktop/call/transcript.h"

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
      lines_[i].body = std::move(line);
      cx.emit(Spliced{i, 1, 1});
    }
    cx.notify();
    return;
  }
  if (line.text.empty()) return;
  insert(Line{std::move(line)}, cx);
}

void Transcript::insert(Line line, kiln::Context<Transcript>& cx) {
  lines_.push_back(std::move(line));
  cx.emit(Spliced{lines_.size() - 1, 0, 1});
  cx.notify();
}

std::vector<store::SaidLine> Transcript::said_lines() const {
  std::vector<store::SaidLine> out;
  for (const auto& line : lines_)
    if (const auto* said = std::get_if<SaidLine>(&line.body))
      out.push_back(store::SaidLine{said->at_ms, said->name, said->mine, said->text});
  return out;
}

}  // namespace fenla_desktop::transcript
