/*
 * Turns call, room and history data into the short texts and small elements that the home window
 * draws, and hands paths to the system's "open" program. The text functions keep no state and read
 * just their arguments; limits are checked before any arithmetic, so large counts stop at the
 * type's end instead of wrapping. data_volume is the one with real logic: it gathers the session
 * ids of a call, then scans the history for other calls that shared them. Both path functions go
 * through run_open, which starts the child and leaves the waiting to a detached thread.
 */
#include "fenla_desktop/home/helpers.h"

#include <fmt/format.h>
#include <spawn.h>
#include <sys/wait.h>

#include <cerrno>
#include <cmath>
#include <cstring>
#include <limits>
#include <set>
#include <thread>

#include "base/log.h"
#include "fenla_desktop/kit/ui.h"
#include "fenla_desktop/settings/transcript_labels.h"
#include "kiln/img.h"

extern char** environ;

namespace fenla_desktop::home {

using transcript::first_word;

const base::log::Logger& log() {
  // The static is built on the first call and lives until the program ends, so the returned
  // reference can be kept.
  static const auto logger = base::log::get("fenla_desktop::home");
  return logger;
}

namespace {

// Far larger than half the side of the shapes here, so corners come out fully round whatever the
// size.
constexpr float kRound = 9999;

// Stops at the shorter of `count` and the list, so a count past the end is harmless; an empty list
// gives an empty string.
std::string join_first_words(const std::vector<std::string>& names, std::size_t count) {
  std::string out;
  for (std::size_t i = 0; i < count && i < names.size(); ++i) {
    if (i) out += ", ";
    out += first_word(names[i]);
  }
  return out;
}

std::uint64_t saturating_add_u(std::uint64_t a, std::uint64_t b) {
  const std::uint64_t max = std::numeric_limits<std::uint64_t>::max();
  // The test subtracts from the maximum because a + b could already have wrapped by the time it
  // was compared.
  return a > max - b ? max : a + b;
}

// Starts "open" with `args` without a shell; a thread of its own waits for the child so no zombie
// is left and the interface thread never blocks.
void run_open(const std::vector<std::string>& args, const char* verb, const std::string& path) {
  // posix_spawnp wants writable, null-terminated char pointers, so argv points into `program` and
  // `copies`. Both must outlive the spawn call and must not be resized once their pointers are
  // taken.
  std::vector<char*> argv;
  std::string program = "open";
  argv.push_back(program.data());
  std::vector<std::string> copies = args;
  for (auto& a : copies) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = 0;
  const int err = posix_spawnp(&pid, "open", nullptr, nullptr, argv.data(), environ);
  // posix_spawnp returns the error number itself, so the message is built from `err` and not from
  // errno. With no child started there is nothing to wait for.
  if (err != 0) {
    log().warn("{} {}: {}", verb, store::lossy_utf8(path), std::strerror(err));
    return;
  }
  std::thread([pid] {
    int status = 0;
    // A signal can interrupt waitpid before the child ends; EINTR alone repeats the wait, and any
    // other error ends the thread.
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
  }).detach();
}

}  // namespace

std::string people_phrase(const std::vector<std::string>& names) {
  const std::size_t n = names.size();
  if (n == 0) return "just you";
  if (n <= 3) return fmt::format("{} and you", join_first_words(names, n));
  // Three names are shown and the user is counted among the others, hence n - 2: with 5 names, 2
  // are left over plus the user, giving "and 3 others".
  return fmt::format("{} and {} others", join_first_words(names, 3), n - 2);
}

std::string live_people_phrase(const store::Live& live) {
  if (live.names && !live.names->empty()) {
    // Names win over the count even if the two disagree. The user is not part of this phrase, so 5
    // names leave n - 3 = 2 others, one fewer than people_phrase would say.
    const auto& names = *live.names;
    const std::size_t n = names.size();
    if (n == 1) return first_word(names[0]);
    if (n <= 3) return fmt::format("{} and {}", join_first_words(names, n - 1), first_word(names[n - 1]));
    return fmt::format("{} and {} others", join_first_words(names, 3), n - 3);
  }
  if (live.count == 1) return "1 person";
  return fmt::format("{} people", live.count);
}

std::string quick_call_name(const store::HistoryItem* item) {
  // A null item and a call without other people both get the plain name, so callers can pass a
  // failed lookup straight in.
  if (!item || item->people.empty()) return "Quick call";
  return fmt::format("Quick call with {}", first_word(item->people.front()));
}

std::vector<const store::HistoryItem*> calls_of_room(const std::vector<store::HistoryItem>& history,
                                                     std::string_view room_id) {
  // The result keeps the order of `history`, and positions in it serve as page indexes. The
  // pointers go stale as soon as the history vector is changed or destroyed.
  std::vector<const store::HistoryItem*> out;
  for (const auto& item : history) {
    if (item.room_id == room_id) out.push_back(&item);
  }
  return out;
}

std::string duration_text(std::uint64_t d) {
  if (d < 60) return fmt::format("{} s", d);
  // Whole units are cut, not rounded: 119 s reads "1 min", 3599 s "59 min" and 3660 s "1 h 1 min".
  if (d < 3600) return fmt::format("{} min", d / 60);
  return fmt::format("{} h {} min", d / 3600, (d % 3600) / 60);
}

std::string size_text(std::uint64_t b) {
  // Rounding up keeps a tiny file from reading as 0 KB: 1 byte gives "1 KB", while 0 bytes stays
  // "0 KB". The unit changes at 1,000,000 bytes, so 999,999 still reads "1000 KB".
  if (b <= 999'999) return fmt::format("{} KB", b / 1000 + (b % 1000 ? 1 : 0));
  if (b < 1'000'000'000) return fmt::format("{} MB", b / 1'000'000);
  return fmt::format("{:.1f} GB", static_cast<double>(b) / 1e9);
}

std::string clock_text(double seconds) {
  // Negative, NaN and infinite positions become 0 before the cast, since converting them to an
  // unsigned integer is undefined. Fractions are dropped: 65.9 shows as "1:05".
  const auto s = seconds > 0 && std::isfinite(seconds) ? static_cast<std::uint64_t>(seconds) : 0;
  if (s < 3600) return fmt::format("{}:{:02}", s / 60, s % 60);
  return fmt::format("{}:{:02}:{:02}", s / 3600, (s % 3600) / 60, s % 60);
}

std::optional<std::uint64_t> data_volume(const std::vector<store::HistoryItem>& history,
                                         const store::HistoryItem& call) {
  // Tells "no records" apart from "records that add up to 0 bytes"; the first returns nothing, the
  // second returns 0.
  bool counted = false;
  std::uint64_t total = 0;
  const auto add = [&](const store::Traffic& t) {
    counted = true;
    total = saturating_add_u(total, saturating_add_u(t.sent_bytes, t.received_bytes));
  };
  const auto& principal = call.traffic_principal;
  // Without a principal there is nothing to match other calls by, so the call's own records are
  // the whole figure.
  if (!principal) {
    for (const auto& t : call.traffic) add(t);
    return counted ? std::optional(total) : std::nullopt;
  }
  // Each call in a room session meters only its own connection, so the session's figure is the sum
  // of every call of the room (same principal) that was in it. This call's own records count once,
  // whether or not it sits in `history`: there it is the first item equal to it (a history item has
  // no identity but its content), so a copy of the call is told as that call, as the call itself.
  std::set<std::string> sessions;
  for (const auto& t : call.traffic) {
    add(t);
    if (t.room_sid) sessions.insert(*t.room_sid);
  }
  if (!sessions.empty()) {
    bool passed_itself = false;
    for (const auto& item : history) {
      // The same session id under another room or another principal is not added to this figure.
      if (item.room_id != call.room_id || item.traffic_principal != principal) continue;
      // Its records were added above, so the first equal item is skipped. A second equal item is
      // taken as a separate call and does count.
      if (!passed_itself && item == call) {
        passed_itself = true;
        continue;
      }
      for (const auto& t : item.traffic) {
        if (t.room_sid && sessions.contains(*t.room_sid)) add(t);
      }
    }
  }
  if (!counted) return std::nullopt;
  return total;
}

bool live_is_fresh(const store::Live& live, std::int64_t now) {
  if (live.count == 0) return false;
  if (now < 0) return true;
  const auto n = static_cast<std::uint64_t>(now);
  // A fetch time ahead of the clock gives age 0 instead of an unsigned wrap to a huge age. Fetched
  // at 100, the data is fresh at 189 (age 89) and stale at 190.
  const std::uint64_t age = n > live.fetched_at ? n - live.fetched_at : 0;
  return age < 90;
}

std::int64_t seconds_to_ms(std::int64_t seconds) {
  constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
  constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
  // Division truncates toward zero, so a value equal to either bound still fits after the
  // multiplication; just those beyond it are clamped.
  if (seconds > kMax / 1000) return kMax;
  if (seconds < kMin / 1000) return kMin;
  return seconds * 1000;
}

std::int64_t saturating_add(std::int64_t a, std::int64_t b) {
  std::int64_t out = 0;
  if (__builtin_add_overflow(a, b, &out)) {
    // A sum overflows only when both operands have the same sign, so the sign of `b` alone tells
    // which end was passed.
    return b > 0 ? std::numeric_limits<std::int64_t>::max() : std::numeric_limits<std::int64_t>::min();
  }
  return out;
}

kiln::Div section_label(std::string text) {
  return kiln::div()
      .pt(kiln::px(12))
      .pr(kiln::px(8))
      .pb(kiln::px(4))
      .pl(kiln::px(8))
      .font_weight(kiln::FontWeight::semibold())
      .text_size(kiln::px(11))
      .text_color(ui::palette::kFaint)
      .child(std::move(text));
}

kiln::Div tab(std::string_view id, std::string_view label, std::optional<std::uint64_t> count,
              bool selected) {
  // The relative position makes this box the reference for the absolutely placed underline of a
  // selected tab.
  auto box = kiln::div()
                 .id(kiln::ElementId(std::string(id)))
                 .position_relative()
                 .pt(kiln::px(7))
                 .pb(kiln::px(9))
                 .flex()
                 .flex_row()
                 .items_center()
                 .gap(kiln::px(5))
                 .cursor_pointer()
                 .font_weight(kiln::FontWeight::medium())
                 .text_color(selected ? ui::palette::kText : ui::palette::kMuted)
                 .when(!selected,
                       [](kiln::Div d) {
                         return std::move(d).hover(
                             [](kiln::StylePatch s) { return std::move(s).text_color(ui::palette::kText); });
                       })
                 .child(std::string(label));
  // Tests whether a count was given, not its value, so a count of 0 is still shown.
  if (count) {
    box = std::move(box).child(kiln::div()
                                   .text_size(kiln::px(11))
                                   .text_color(ui::palette::kFaint)
                                   .child(fmt::format("{}", *count)));
  }
  if (selected) {
    box = std::move(box).child(kiln::div()
                                   .absolute()
                                   .left(kiln::px(0))
                                   .right(kiln::px(0))
                                   .bottom(kiln::px(-1))
                                   .h(kiln::px(2))
                                   .rounded(kRound)
                                   .bg(ui::palette::kText));
  }
  return box;
}

kiln::AnyElement room_picture(const std::optional<room_settings::DisplayImage>& image,
                              kiln::AnyElement fallback, float size) {
  // Both the optional and the image handle inside it can be empty; either way the fallback is used
  // unchanged, without applying `size`.
  if (!image || !*image) return fallback;
  return kiln::div()
      .size(kiln::px(size))
      .flex_none()
      .rounded(kRound)
      .overflow_hidden()
      .child(kiln::img(*image).size_full().rounded(kRound));
}

// The path is passed as one argument, so spaces and quotes in it need no escaping.
void open_path(const std::string& path) { run_open({path}, "open", path); }

void reveal_in_finder(const std::string& path) { run_open({"-R", path}, "show", path); }

}  // namespace fenla_desktop::home
