// The call's kept transcript lines: what every Mac keeps of the lines it receives or produces,
// which received lines it shows, and how the transcribing Mac hands the kept lines to a newcomer.
//
// The store belongs to the call state; callers hold the state's lock around remember() and
// take_lines() and never publish while holding it.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <map>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/async.h"
#include "fenla_protocol/transcript.h"

namespace fenla_core {

// One kept final line. `relayed`: it reached this Mac as history from a participant that had not
// transcribed it; false for lines from their transcriber and for the Mac's own lines.
struct Kept {
  fenla_protocol::TranscriptLine line;
  bool relayed = false;
  bool operator==(const Kept&) const = default;
};

// In the order the lines were added. Only final lines; no two entries share (by, id).
using KeptLines = std::vector<Kept>;

// Keeps a final line; true when the store changed. A line is found by its (by, id). A relayed
// line never replaces a known one, and the transcriber's first final version stays; a
// transcriber's line replaces a relayed entry in place, or removes it when its text is empty.
// Interim lines and empty texts for unknown lines are not kept.
bool remember(KeptLines& kept, const fenla_protocol::TranscriptLine& line, bool relayed);

// A received line to show, `by` filled in.
struct Taken {
  fenla_protocol::TranscriptLine line;
  bool relayed = false;  // newly kept history rather than a line from its transcriber
  bool operator==(const Taken&) const = default;
};

// Takes the lines of one "lines" message from `sender`: a line without "by" is the sender's.
// Keeps what remember() keeps and returns, in order, every line that is the sender's own
// (interim ones too) and every other line that was newly kept, flagged relayed. Lines a sender
// passes on in someone else's name never override what that participant sent itself.
std::vector<Taken> take_lines(KeptLines& kept, std::string_view sender,
                              std::vector<fenla_protocol::TranscriptLine> lines);

// The payload the line sender publishes to everyone for one line of the Mac's own recogniser.
std::string line_message(const fenla_protocol::TranscriptLine& line);

// Every kept line in store order, `by` as kept, for a newcomer.
std::vector<fenla_protocol::TranscriptLine> history_of(const KeptLines& kept);

// History messages stay under about this many bytes of JSON.
inline constexpr std::size_t kHistoryMessageBytes = 14000;

// Complete "lines" payloads holding `lines` in order, cut where the estimate (empty message plus
// each line's JSON and one byte for its comma) would pass kHistoryMessageBytes. A line too long
// for a message still goes out, alone; no message is empty; no lines give no message.
std::vector<std::string> history_messages(std::span<const fenla_protocol::TranscriptLine> lines);

// How long lines from a Mac that just stopped transcribing are still taken (a hand-over in
// flight), and how long a stop that arrives after a hand-over is passed on.
inline constexpr std::chrono::seconds kStopGrace{15};

// Whether `since` lies less than kStopGrace before the engine clock's now. An instant later than
// now counts as recent.
bool within_grace(base::async::Instant since);

// When each remote participant's "larkmoot.transcribing" last became empty.
using StoppedTranscribers = std::map<std::string, base::async::Instant, std::less<>>;

// Records that `identity` stopped transcribing now, replacing an earlier record.
void note_stopped(StoppedTranscribers& stopped, std::string_view identity);

// Whether a "lines" message from `sender` is taken: it transcribes, or stopped within the grace.
bool accepts_lines(bool sender_transcribes, const StoppedTranscribers& stopped,
                   std::string_view sender);

}  // namespace fenla_core
