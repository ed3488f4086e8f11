// Program start: the launch options, the command line, the origin checks that guard failover,
// and restoring the saved session from the Keychain. Everything here runs on the main thread
// before any window exists; the functions themselves keep no state.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>

namespace fenla_core::http {
class Failover;
}

namespace fenla_desktop {

namespace auth {

// The launch options, built once at start and later kept (copied) by the Shell.
struct Session {
  std::string server;  // exactly as given; not trimmed
  std::string web;     // base of room links
  std::string name;
  std::optional<std::string> token;  // none: signed out
  std::optional<std::string> room;
  bool name_given = false;
  bool camera = false;
  bool regular = false;
  bool operator==(const Session&) const = default;
};

}  // namespace auth

inline constexpr std::string_view kVersion = "0.7.0";
inline constexpr std::string_view kDefaultOrigin = "https://fenlameet.com";
inline constexpr std::string_view kReserveOrigin = "https://fenlameet.app";

// The usage line, without its line break.
std::string_view usage();

// The two origins failover switches between, every trailing "/" removed.
struct FailoverOrigins {
  std::string main;
  std::string reserve;
  bool operator==(const FailoverOrigins&) const = default;
};

// A command line that starts the program.
struct StartOptions {
  auth::Session session;
  std::optional<FailoverOrigins> failover;  // none: "--server" alone, nothing checked
};

// A command line that ends the program: `message` goes to standard error as is.
struct BadUsage {
  std::string message;
  static constexpr int kExitStatus = 2;
};

// Reads the arguments after the program's path. `name` is the display name used when "--name"
// is absent. With a reserve origin both origins must be distinct bare HTTPS origins. Arguments
// that are not UTF-8 text are bad usage.
std::variant<StartOptions, BadUsage> read_command_line(std::span<const std::string> args,
                                                       std::string name);

// True when `text` is exactly an HTTPS origin as a browser serialises it (ignoring ASCII case):
// a host and maybe a port other than 443, nothing else.
bool is_https_origin(std::string_view text);

// `full_user_name` trimmed when not blank, else $USER, else $USERNAME, else "desktop".
// `getenv` is the environment to read (tests pass their own).
std::string default_name(std::string_view full_user_name,
                         const std::function<const char*(const char*)>& getenv);
// The same with the system's full user name and the process environment.
std::string default_name();

// The base of room links: the session's web origin, or the origin failover uses now when both
// the server and web values (trailing "/" removed) are the record's main origin.
std::string link_origin(const auth::Session& session,
                        const std::shared_ptr<fenla_core::http::Failover>& record);
// The same with the process-wide failover record.
std::string link_origin(const auth::Session& session);

// The saved session token for `server`, from "com.fenlameet.session", else copied over from the
// former product's "com.larkmoot.session". Failures mean signed out (logged, never shown).
std::optional<std::string> restore_session_token(std::string_view server);

// "fenla 0.7.0 (x86_64), server https://..."
std::string start_line(std::string_view server);

}  // namespace fenla_desktop
