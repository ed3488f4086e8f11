/*
 * Turns the command line, the system account and the keychain into what the app starts with:
 * server and web addresses, an optional failover pair, a display name and a saved session token.
 * Options are read first and the defaults filled in after, since the reserve origin depends on
 * whether a server was named. A failover pair is accepted only if both addresses are distinct
 * HTTPS origins already in the exact form a URL parser would write, apart from letter case. That
 * test splits host from port, then checks the host as IPv6, IPv4 or domain name.
 */
#include "fenla_desktop/shell/start.h"

#include <arpa/inet.h>
#include <pwd.h>
#include <unicode/uidna.h>
#include <unistd.h>

#include <array>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "base/encoding.h"
#include "base/log.h"
#include "fenla_core/failover.h"
#include "fenla_core/http.h"
#include "fenla_desktop/shell/keychain.h"
#include "fenla_desktop/store/store.h"

namespace fenla_desktop {

namespace {

constexpr std::string_view kUsage =
    "usage: fenla-desktop [--server URL] [--reserve URL] [--web URL] [--name NAME] "
    "[--room ROOM] [--camera] [--regular]";
// Ends with its own newline because the usage text is appended straight after it.
constexpr std::string_view kFailoverMessage = "Failover requires two distinct HTTPS origins.\n";
constexpr const char* kService = "com.fenlameet.session";
constexpr const char* kFormerService = "com.larkmoot.session";

// Maps A to Z only and ignores the locale, so other bytes are compared exactly.
char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool equal_ignoring_ascii_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (lower(a[i]) != lower(b[i])) return false;
  return true;
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_hex_digit(char c) { return is_digit(c) || (lower(c) >= 'a' && lower(c) <= 'f'); }

// A label the URL host parser reads as a number: decimal digits, or "0x" and hex digits.
bool is_numeric_label(std::string_view label) {
  // A bare "0x" counts as a number too, since the loop has no digit to reject.
  if (label.size() >= 2 && label[0] == '0' && lower(label[1]) == 'x') {
    for (char c : label.substr(2))
      if (!is_hex_digit(c)) return false;
    return true;
  }
  if (label.empty()) return false;
  for (char c : label)
    if (!is_digit(c)) return false;
  return true;
}

// Keeps empty parts: "a..b" gives three and an empty string gives one, so the result is never
// empty and back() may be called on it.
std::vector<std::string_view> split(std::string_view s, char sep) {
  std::vector<std::string_view> parts;
  size_t start = 0;
  while (true) {
    size_t at = s.find(sep, start);
    parts.push_back(
        s.substr(start, at == std::string_view::npos ? std::string_view::npos : at - start));
    if (at == std::string_view::npos) return parts;
    start = at + 1;
  }
}

// Four decimal parts of 0-255 without leading zeros: the only IPv4 spelling that serialises
// back to itself. Octal, hex, shorthand ("1.2.3") and a trailing dot all serialise differently.
bool is_canonical_ipv4(std::string_view host) {
  auto parts = split(host, '.');
  // A trailing dot yields a fifth, empty part, so "1.2.3.4." fails here.
  if (parts.size() != 4) return false;
  for (auto p : parts) {
    // Three digits at most keep the value below 1000, so the sum cannot overflow before the test
    // against 255.
    if (p.empty() || p.size() > 3 || (p.size() > 1 && p[0] == '0')) return false;
    int v = 0;
    for (char c : p) {
      if (!is_digit(c)) return false;
      v = v * 10 + (c - '0');
    }
    if (v > 255) return false;
  }
  return true;
}

// The URL standard's IPv6 serialisation: lowercase hex without leading zeros, the first
// longest run of two or more zero pieces compressed to "::".
std::string serialize_ipv6(const std::array<uint16_t, 8>& pieces) {
  // Starting at length 1 means a single zero piece is never compressed, and the strict comparison
  // below keeps the first of two equal runs.
  int best = -1, best_len = 1;
  for (int i = 0; i < 8;) {
    if (pieces[i] != 0) {
      ++i;
      continue;
    }
    int j = i;
    while (j < 8 && pieces[j] == 0) ++j;
    if (j - i > best_len) best = i, best_len = j - i;
    i = j;
  }
  std::string out;
  for (int i = 0; i < 8; ++i) {
    if (i == best) {
      // The piece before has already written one colon, so one more completes the "::"; at the
      // start both are needed. For 2001:db8:0:0:0:0:0:1 the run begins at 2 with length 5:
      // "2001:db8:" gains ":", the index skips to 7, and the result is "2001:db8::1".
      out += i == 0 ? "::" : ":";
      i += best_len - 1;
      continue;
    }
    char buf[8];
    std::snprintf(buf, sizeof buf, "%x", pieces[i]);
    out += buf;
    if (i != 7) out += ':';
  }
  return out;
}

bool is_canonical_ipv6(std::string_view inside) {
  std::string text(inside);
  in6_addr addr{};
  if (inet_pton(AF_INET6, text.c_str(), &addr) != 1) return false;
  std::array<uint16_t, 8> pieces{};
  // The address bytes are in network order, high byte first, whatever the processor's own order.
  for (int i = 0; i < 8; ++i)
    pieces[i] = static_cast<uint16_t>(addr.s6_addr[2 * i] << 8 | addr.s6_addr[2 * i + 1]);
  return equal_ignoring_ascii_case(serialize_ipv6(pieces), text);
}

// A domain is kept when the URL standard's domain-to-ASCII (UTS #46, non-transitional, no
// hyphen or length checks) maps it to itself apart from ASCII case.
bool is_canonical_domain(std::string_view host) {
  // Opened once on first use and kept for the life of the process. If ICU cannot provide it, the
  // pointer is null and every domain name is refused.
  static const UIDNA* idna = [] {
    UErrorCode status = U_ZERO_ERROR;
    return uidna_openUTS46(UIDNA_CHECK_BIDI | UIDNA_CHECK_CONTEXTJ | UIDNA_NONTRANSITIONAL_TO_ASCII,
                           &status);
  }();
  if (!idna) return false;
  // Room for the mapped name to grow; if it were still too small, ICU reports a failure status and
  // the name is refused.
  std::string out(host.size() * 4 + 64, '\0');
  UIDNAInfo info = UIDNA_INFO_INITIALIZER;
  UErrorCode status = U_ZERO_ERROR;
  int32_t n = uidna_nameToASCII_UTF8(idna, host.data(), static_cast<int32_t>(host.size()),
                                     out.data(), static_cast<int32_t>(out.size()), &info, &status);
  // These length, hyphen and empty-label findings are masked out; any other error bit refuses the
  // name.
  constexpr uint32_t kIgnored = UIDNA_ERROR_EMPTY_LABEL | UIDNA_ERROR_LABEL_TOO_LONG |
                                UIDNA_ERROR_DOMAIN_NAME_TOO_LONG | UIDNA_ERROR_LEADING_HYPHEN |
                                UIDNA_ERROR_TRAILING_HYPHEN | UIDNA_ERROR_HYPHEN_3_4;
  if (U_FAILURE(status) || (info.errors & ~kIgnored) != 0 || n <= 0) return false;
  out.resize(static_cast<size_t>(n));
  return equal_ignoring_ascii_case(out, host);
}


std::string bad_usage_text() { return std::string(kUsage) + "\n"; }

}  // namespace

std::string_view usage() { return kUsage; }

bool is_https_origin(std::string_view text) {
  constexpr std::string_view kScheme = "https://";
  // Text shorter than the scheme fails here on length, so the substr below cannot start past the
  // end.
  if (!equal_ignoring_ascii_case(text.substr(0, kScheme.size()), kScheme)) return false;
  std::string_view rest = text.substr(kScheme.size());
  // The serialisation is printable ASCII with no path, query, fragment or user info; "%" never
  // survives host parsing and "\" is a path separator for https.
  for (char c : rest) {
    auto u = static_cast<unsigned char>(c);
    if (u <= 0x20 || u >= 0x7F) return false;
    if (std::string_view("/?#\\@%<>^|").find(c) != std::string_view::npos) return false;
  }
  std::string_view host = rest, port;
  bool has_port = false;
  // Brackets are looked for first because an IPv6 address contains colons itself, and the first
  // one would be taken for the port separator.
  if (!rest.empty() && rest[0] == '[') {
    size_t close = rest.find(']');
    if (close == std::string_view::npos) return false;
    host = rest.substr(0, close + 1);
    std::string_view after = rest.substr(close + 1);
    if (!after.empty()) {
      if (after[0] != ':') return false;
      has_port = true;
      port = after.substr(1);
    }
  } else if (size_t colon = rest.find(':'); colon != std::string_view::npos) {
    // Splits at the first colon; a further one stays in the port and fails the digit test.
    host = rest.substr(0, colon);
    port = rest.substr(colon + 1);
    has_port = true;
  }
  if (has_port) {
    // Written out, the port must be what the serialisation writes: no leading zeros, not 443.
    if (port.empty() || port.size() > 5 || (port.size() > 1 && port[0] == '0')) return false;
    // At most five digits reach this point, so the value stays within 99999 and cannot overflow.
    long value = 0;
    for (char c : port) {
      if (!is_digit(c)) return false;
      value = value * 10 + (c - '0');
    }
    if (value > 65535 || value == 443) return false;
  }
  if (host.empty()) return false;
  if (host[0] == '[') {
    if (host.back() != ']') return false;
    return is_canonical_ipv6(host.substr(1, host.size() - 2));
  }
  if (host.find_first_of("[]") != std::string_view::npos) return false;
  auto labels = split(host, '.');
  std::string_view last = labels.back();
  // Looks past one trailing dot: "example.com." is judged by "com", and "1.2.3.4." by "4", which
  // sends it to the IPv4 check that refuses it.
  if (last.empty() && labels.size() > 1) last = labels[labels.size() - 2];
  // The last label alone decides: "1.example" is checked as a domain, while "example.1" must be an
  // IPv4 address and fails.
  if (is_numeric_label(last)) return is_canonical_ipv4(host);
  return is_canonical_domain(host);
}

std::variant<StartOptions, BadUsage> read_command_line(std::span<const std::string> args,
                                                       std::string name) {
  StartOptions start;
  auth::Session& s = start.session;
  std::optional<std::string> server, reserve, web, given_name;
  // Arguments are text; bytes that are not UTF-8 are a wrong use like any other.
  for (const auto& arg : args)
    if (!base::is_valid_utf8(arg)) return BadUsage{bad_usage_text()};
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    // Points to where the next argument goes, and stays null for the plain switches. A repeated
    // option overwrites the earlier value.
    std::optional<std::string>* value = nullptr;
    if (arg == "--server")
      value = &server;
    else if (arg == "--reserve")
      value = &reserve;
    else if (arg == "--web")
      value = &web;
    else if (arg == "--name")
      value = &given_name;
    else if (arg == "--room")
      value = &s.room;
    else if (arg == "--camera")
      s.camera = true;
    else if (arg == "--regular")
      s.regular = true;
    else
      return BadUsage{bad_usage_text()};
    if (value) {
      // Only a missing value is an error. The next argument is taken whatever it looks like, so
      // "--name --camera" sets the name to "--camera" and leaves the camera off.
      if (i + 1 == args.size()) return BadUsage{bad_usage_text()};
      *value = args[++i];
    }
  }
  s.server = server.value_or(std::string(kDefaultOrigin));
  // Web links follow a named server unless --web is given, so naming only --server moves both.
  s.web = web ? *web : server ? *server : std::string(kDefaultOrigin);
  s.name_given = given_name.has_value();
  s.name = given_name ? *given_name : std::move(name);

  // The built-in reserve belongs to the built-in server. A named server without --reserve runs
  // with no failover and returns on the next line, so the origin rules apply only to a pair. With
  // --reserve alone, the default origin is the main one.
  if (!server && !reserve) reserve = std::string(kReserveOrigin);
  if (server && !reserve) return start;
  // Trailing slashes are trimmed for the pair only, as an origin has no path; session.server keeps
  // the text as given.
  FailoverOrigins origins{fenla_core::http::trim_trailing_slashes(s.server),
                          fenla_core::http::trim_trailing_slashes(*reserve)};
  if (!is_https_origin(origins.main) || !is_https_origin(origins.reserve) ||
      equal_ignoring_ascii_case(origins.main, origins.reserve))
    return BadUsage{std::string(kFailoverMessage) + bad_usage_text()};
  start.failover = std::move(origins);
  return start;
}

std::string default_name(std::string_view full_user_name,
                         const std::function<const char*(const char*)>& getenv) {
  std::string full = base::trim_white_space(full_user_name);
  if (!full.empty()) return full;
  for (const char* var : {"USER", "USERNAME"}) {
    const char* v = getenv(var);
    // A variable that is unset or not UTF-8 is passed over and the next one is tried.
    if (v && base::is_valid_utf8(v)) return v;
  }
  return "desktop";
}

std::string default_name() {
  // The account's full name is the first field of its GECOS entry.
  std::string full;
  // Holds the strings that pw points into, so it has to outlive the copy of the GECOS field.
  std::vector<char> buf(16384);
  passwd pw{};
  passwd* found = nullptr;
  // getpwuid_r also returns 0 when the user has no entry; only found tells the two apart.
  if (getpwuid_r(getuid(), &pw, buf.data(), buf.size(), &found) == 0 && found && pw.pw_gecos) {
    full = pw.pw_gecos;
    // "Desk User,Room 4" becomes "Desk User"; without a comma, find gives npos and the whole field
    // is kept.
    full = full.substr(0, full.find(','));
    if (!base::is_valid_utf8(full)) full.clear();
  }
  return default_name(full, [](const char* var) { return std::getenv(var); });
}

std::string link_origin(const auth::Session& session,
                        const std::shared_ptr<fenla_core::http::Failover>& record) {
  using fenla_core::http::trim_trailing_slashes;
  // Links move to the reserve only when server and web are both the main origin. A separate web
  // address is returned unchanged, whatever the failover state.
  if (record && trim_trailing_slashes(session.server) == record->main() &&
      trim_trailing_slashes(session.web) == record->main())
    return record->on_reserve() ? record->reserve() : record->main();
  return session.web;
}

std::string link_origin(const auth::Session& session) {
  return link_origin(session, fenla_core::http::failover());
}

std::optional<std::string> restore_session_token(std::string_view server) {
  const auto log = base::log::get("fenla_desktop::auth");
  const std::string account = store::session_account(server);
  keychain::Item current = keychain::read(kService, account);
  // Only "not found" leads on to the former item. Any other outcome, a failed read included, is
  // final, so an older token does not stand in for a current one that could not be read.
  if (current.status != keychain::kItemNotFound) return keychain::utf8_value(current);

  auto token = keychain::utf8_value(keychain::read(kFormerService, account));
  if (!token) return std::nullopt;

  // Adds and does not overwrite, which is how an item written in the meantime shows up as a
  // duplicate.
  const keychain::Status status = keychain::add(kService, account, *token);
  if (status == keychain::kSuccess) return token;
  // Another process saved a session meanwhile: its item wins.
  if (status == keychain::kDuplicateItem)
    return keychain::utf8_value(keychain::read(kService, account));
  log.warn("Could not migrate the saved Larkmoot session status={}", status);
  // The session is still usable when the copy failed. As the current item is then still missing,
  // the next start tries the former one again.
  return token;
}

// The architecture is fixed when compiling, so the line names the build and not the processor it
// runs on.
std::string start_line(std::string_view server) {
#if defined(__aarch64__)
  constexpr std::string_view kArch = "aarch64";
#elif defined(__x86_64__)
  constexpr std::string_view kArch = "x86_64";
#else
  constexpr std::string_view kArch = "unknown";
#endif
  return fmt::format("fenla {} ({}), server {}", kVersion, kArch, server);
}

}  // namespace fenla_desktop
