// The call's transcript: said lines and event lines in order, as the transcript views read them.
//
// Threads: an entity of the app; main thread only.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "fenla_desktop/store/store.h"
#include "kiln/app.h"

namespace fenla_desktop::transcript {

// Lines [start, start + removed) were replaced by `inserted` new ones.
struct Spliced {
  size_t start = 0;
  size_t removed = 0;
  size_t inserted = 0;
};

struct SaidLine {
  std::string key;  // "{sender}/{id}"
  std::string speaker;
  std::string name;
  std::string text;
  int64_t at_ms = 0;  // from the call's start; negative for a line begun before it
  bool done = false;
  bool mine = false;
  bool revisable = false;
  bool operator==(const SaidLine&) const = default;
};

struct EventLine {
  std::string who;
  uint64_t at = 0;  // whole seconds since the call connected
  store::CallEventKind what = store::CallEventKind::joined;
  bool operator==(const EventLine&) const = default;
};

struct Line {
  std::variant<SaidLine, EventLine> body;
  // Said lines and events share one millisecond scale.
  int64_t time_key() const;
  bool operator==(const Line&) const = default;
};

class Transcript : public kiln::EventEmitter<Spliced> {
 public:
  explicit Transcript(std::string my_name) : my_name_(std::move(my_name)) {}

  const std::string& my_name() const { return my_name_; }
  void set_my_name(std::string name) { my_name_ = std::move(name); }
  std::optional<uint64_t> started() const { return started_; }
  const std::vector<Line>& lines() const { return lines_; }

  void set_started(uint64_t unix_seconds) { started_ = unix_seconds; }
  // Adds a said line or updates the one with its key. A final line is kept unless it was
  // revisable and the new one is final and not; an empty text removes the line.
  void put_line(SaidLine line, kiln::Context<Transcript>& cx);
  // Puts `line` in time order (after the entries of an equal time), emits the splice and notifies.
  void insert(Line line, kiln::Context<Transcript>& cx);
  // The ordered insert itself: the splice is always (i, i, 1).
  static Spliced insert(std::vector<Line>& lines, Line line);
  // The said lines as the history keeps them.
  std::vector<store::SaidLine> said_lines() const;

 private:
  std::string my_name_;
  std::optional<uint64_t> started_;
  std::vector<Line> lines_;
};

}  // namespace fenla_desktop::transcript
