// Software updates: which of the product's origins update addresses use, rewriting feed and
// download addresses onto it, and checking a downloaded archive's Ed25519 signature against the
// public key the bundle declares beside its feed ("SUPublicEDKey"). Without a key there is no
// updater at all.
//
// Threads: main thread (the setup task and the delegate's calls); health checks run on the HTTP
// runtime.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/async.h"
#include "base/error.h"
#include "kiln/app.h"

namespace fenla_core::http {
class Failover;
}

namespace fenla_desktop::update {

inline constexpr const char* kMenuTitle = "Check for Updates\u2026";
// How long before a scheduled check the origin is chosen again.
inline constexpr auto kRecheckLead = std::chrono::seconds(8);

inline constexpr const char* kKeyInfoKey = "SUPublicEDKey";

// The 32-byte Ed25519 public key update archives are signed with, as the main bundle declares it
// (base64); empty when it declares none or something that is not such a key.
std::vector<uint8_t> bundle_key();

// The origin update addresses use: the first healthy of the record's pair when the record holds
// exactly the built-in pair (default, reserve), `fallback` when neither is; else the built-in
// default, unchecked.
base::async::Task<std::string> update_origin(std::shared_ptr<fenla_core::http::Failover> record,
                                             std::string fallback);

// "{origin}/download/{rest}" for an address under "{default origin}/download/", else nothing.
std::optional<std::string> rewrite_address(std::string_view address, std::string_view origin);

// How long to wait before choosing the origin for a check `delay_secs` away: 8 s earlier, never
// negative; NaN or a delay too large for a duration wait nothing.
std::chrono::nanoseconds recheck_wait(double delay_secs);

// Whether `signature` (64 bytes) is `key`'s Ed25519 signature of `archive`.
bool archive_verifies(std::span<const uint8_t> archive, std::span<const uint8_t> signature,
                      std::span<const uint8_t> key);

// Sets up the updater for `feed_url` on the origins of `record` (the process's failover record
// by default), installing only archives signed for `key` (the bundle's by default); logs
// "starting software updates: {}" when it cannot. Main thread.
base::async::Task<void> start_updates(std::string feed_url, kiln::AsyncApp cx);
base::async::Task<void> start_updates(std::string feed_url, kiln::AsyncApp cx,
                                      std::shared_ptr<fenla_core::http::Failover> record,
                                      std::vector<uint8_t> key);

// The origin update addresses use now; none before the updater has started.
std::optional<std::string> current_origin();
// Whether "Check for Updates…" is enabled now: not while a check still chooses its origin.
bool menu_item_enabled();
// Forgets the updater of this thread (tests).
void reset_updater();

}  // namespace fenla_desktop::update
