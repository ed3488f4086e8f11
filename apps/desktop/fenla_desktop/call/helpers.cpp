/*
 * Small functions the call code uses to turn values into text, file names, sums and delays.
 * data_usage adds the live connections' bytes to those traffic_of_call finds in the history, then
 * format_size words the total. recording_path joins a cleaned room name and a local time stamp,
 * then looks on disk for a name that is not taken. Apart from the logger, nothing is kept between
 * calls.
 */
#include <fmt/format.h>

#include <algorithm>
#include <ctime>
#include <filesystem>
#include <limits>
#include <system_error>

#include "fenla_desktop/call/call.h"
#include "fenla_desktop/call/internal.h"

namespace fenla_desktop::call {

namespace {

// A fixed ASCII set, independent of the locale. Bytes of multibyte UTF-8 characters do not match,
// and a negative char is fine here, unlike with std::isspace.
bool is_space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}

uint64_t saturating_add(uint64_t a, uint64_t b) {
  // The test subtracts instead of adding, so it cannot wrap itself. With b = 2, any a above the
  // maximum minus 2 gives the maximum.
  return a > std::numeric_limits<uint64_t>::max() - b ? std::numeric_limits<uint64_t>::max()
                                                      : a + b;
}

// Uses the error_code overload so that a file system error does not throw; such an error counts as
// not existing.
bool exists_quietly(const std::filesystem::path& p) {
  std::error_code ec;
  return std::filesystem::exists(p, ec) && !ec;
}

}  // namespace

// Created on the first call, so it does not depend on the order in which static objects are
// initialised.
const base::log::Logger& log() {
  static const auto logger = base::log::get("fenla_desktop::call");
  return logger;
}

// Fractions are cut off, so 1.9 s gives 1. The check comes first because a negative count cast to
// unsigned would become huge.
uint64_t whole_seconds(Duration d) {
  return d.count() <= 0
             ? 0
             : static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(d).count());
}

std::string first_name(std::string_view name) {
  size_t start = 0;
  while (start < name.size() && is_space(name[start])) ++start;
  size_t end = start;
  while (end < name.size() && !is_space(name[end])) ++end;
  // A name that is empty or all spaces has no first word and is returned unchanged. Otherwise "
  // Mia K" gives "Mia".
  if (start == end) return std::string(name);
  return std::string(name.substr(start, end - start));
}

// Returns the members whose identity is not in present, in their original order.
std::vector<kiln::Entity<Member>> absent_members(kiln::App& app,
                                                 const std::vector<kiln::Entity<Member>>& members,
                                                 const std::vector<std::string>& present) {
  std::vector<kiln::Entity<Member>> out;
  for (const auto& m : members) {
    const auto& id = m.read(app).identity;
    if (std::find(present.begin(), present.end(), id) == present.end()) out.push_back(m);
  }
  return out;
}

std::vector<std::string> screen_keys(kiln::App& app, const std::vector<kiln::Entity<Screen>>& s) {
  std::vector<std::string> out;
  out.reserve(s.size());
  for (const auto& screen : s) out.push_back(screen.read(app).identity);
  return out;
}

// Cuts at the first colon only: "a:b:c" gives "a", and an identity without a colon is returned
// whole.
std::string principal_of(std::string_view identity) {
  auto colon = identity.find(':');
  return std::string(colon == std::string_view::npos ? identity : identity.substr(0, colon));
}

// Units are decimal. KB rounds up, so 1 byte shows as 1 KB and 1001 bytes as 2 KB; MB rounds down,
// so 1,999,999 bytes show as 1 MB; GB keeps one decimal.
std::string format_size(uint64_t bytes) {
  if (bytes <= 999'999) return fmt::format("{} KB", bytes / 1000 + (bytes % 1000 != 0 ? 1 : 0));
  if (bytes <= 999'999'999) return fmt::format("{} MB", bytes / 1'000'000);
  return fmt::format("{:.1f} GB", static_cast<double>(bytes) / 1e9);
}

uint64_t traffic_of_call(const std::vector<store::HistoryItem>& history, std::string_view room_id,
                         const std::optional<std::string>& principal,
                         const std::vector<fenla_core::traffic::Connection>& connections) {
  uint64_t total = 0;
  for (const auto& item : history) {
    // The principal must match too, and two absent principals count as equal.
    if (item.room_id != room_id || item.traffic_principal != principal) continue;
    for (const auto& t : item.traffic) {
      // Without a room_sid the entry cannot be tied to one of the given connections, so it is left
      // out of the sum.
      if (!t.room_sid) continue;
      bool same = std::any_of(connections.begin(), connections.end(),
                              [&](const auto& c) { return c.room_sid == t.room_sid; });
      if (!same) continue;
      total = saturating_add(total, saturating_add(t.sent_bytes, t.received_bytes));
    }
  }
  return total;
}

std::string data_usage(const Call& call, const std::vector<store::HistoryItem>& history) {
  auto connections =
      call.engine ? call.engine->call_traffic() : std::vector<fenla_core::traffic::Connection>{};
  // With no engine or no connections a dash is shown, even if the history holds traffic for this
  // room.
  if (connections.empty()) return "—";
  uint64_t total = 0;
  for (const auto& c : connections)
    total = saturating_add(total, saturating_add(c.sent_bytes, c.received_bytes));
  // Live traffic of 2,000,000 bytes and 500,000 from the history give 2,500,000, shown as "2 MB".
  total =
      saturating_add(total, traffic_of_call(history, call.room_id, call.principal_id, connections));
  return format_size(total);
}

std::string recording_name_part(std::string_view room_name) {
  // Characters, not bytes: a UTF-8 sequence for U+007F..U+009F is replaced whole.
  std::string out;
  for (size_t i = 0; i < room_name.size(); ++i) {
    unsigned char c = room_name[i];
    // Path separators, colons and control characters become dashes: "Ops/QA: week" gives "Ops-QA-
    // week".
    if (c == '/' || c == ':' || c == '\\' || c < 32 || c == 127) {
      out.push_back('-');
    } else if (c == 0xC2 && i + 1 < room_name.size() &&
               static_cast<unsigned char>(room_name[i + 1]) >= 0x80 &&
               static_cast<unsigned char>(room_name[i + 1]) <= 0x9F) {
      out.push_back('-');
      // Skips the second byte, so the two-byte sequence C2 85 gives one dash and no stray byte is
      // left behind.
      ++i;
    } else {
      out.push_back(static_cast<char>(c));
    }
  }
  // Trimming comes after the replacement, so a leading tab has already become a dash and stays.
  // The result can be empty.
  size_t start = 0, end = out.size();
  while (start < end && is_space(out[start])) ++start;
  while (end > start && is_space(out[end - 1])) --end;
  return out.substr(start, end - start);
}

// Local time to the minute. tm_year counts from 1900 and tm_mon from 0, hence the additions. A dot
// separates hour and minute, as recording_name_part also keeps colons out of names.
std::string recording_stamp(std::chrono::system_clock::time_point now) {
  std::time_t t = std::chrono::system_clock::to_time_t(now);
  std::tm local{};
  localtime_r(&t, &local);
  return fmt::format("{}-{:02}-{:02} {:02}.{:02}", local.tm_year + 1900, local.tm_mon + 1,
                     local.tm_mday, local.tm_hour, local.tm_min);
}

std::string recording_path(const std::string& folder, std::string_view room_name,
                           std::chrono::system_clock::time_point now, bool audio_only) {
  const std::string base = recording_name_part(room_name) + " " + recording_stamp(now);
  const std::string ext = audio_only ? "m4a" : "mp4";
  const std::filesystem::path dir(folder);
  // The first try has no number, then " 2", " 3" and so on. Both extensions and the " voices" name
  // are checked whatever is being recorded, so recordings made within the same minute do not share
  // a base name.
  for (uint64_t n = 1;; ++n) {
    std::string candidate = n == 1 ? base : fmt::format("{} {}", base, n);
    if (exists_quietly(dir / (candidate + ".m4a")) || exists_quietly(dir / (candidate + ".mp4")) ||
        exists_quietly(dir / (candidate + "." + ext)) ||
        exists_quietly(dir / (candidate + " voices")))
      continue;
    return (dir / (candidate + "." + ext)).string();
  }
}

// Always subtracts the smaller from the larger, so the unsigned result cannot wrap, then applies
// the sign: 3 and 5 give -2. Differences too large for int64_t stop at its limits.
int64_t signed_difference(uint64_t a, uint64_t b) {
  constexpr auto kMax = static_cast<uint64_t>(std::numeric_limits<int64_t>::max());
  if (a >= b) {
    uint64_t d = a - b;
    return d > kMax ? std::numeric_limits<int64_t>::max() : static_cast<int64_t>(d);
  }
  uint64_t d = b - a;
  return d > kMax ? std::numeric_limits<int64_t>::min() : -static_cast<int64_t>(d);
}

uint64_t rejoin_delay(uint64_t attempt) {
  static constexpr uint64_t kTable[] = {1, 2, 4, 8, 15, 30};
  // Attempts count from 0: attempt 0 gives 1, attempt 3 gives 8, and from attempt 5 on it stays at
  // 30. The cap must match the table's last index.
  return kTable[std::min<uint64_t>(attempt, 5)];
}

}  // namespace fenla_desktop::call


