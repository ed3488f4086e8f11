/*
 * Chooses the origin that serves software updates, moves feed and download addresses onto it, and
 * checks archives against an Ed25519 key. start_updates tests the key first and goes no further
 * without one of 32 bytes; only then does it await update_origin and store the result in the
 * delegate. The delegate's address methods read that stored origin, so it has to be set before
 * they are called.
 */
#include "fenla_desktop/update.h"

#include <openssl/evp.h>

#include <cmath>
#include <limits>

#include "base/log.h"
#include "fenla_core/failover.h"
#include "fenla_core/http.h"
#include "fenla_desktop/main.h"

namespace fenla_desktop::update {

namespace {
base::log::Logger log() { return base::log::get("fenla_desktop::update"); }
constexpr std::string_view kDownload = "/download/";
}  // namespace

std::span<const uint8_t> built_in_key() {
  // No signing key is built into this program, so no updater starts.
  return {};
}

base::async::Task<std::string> update_origin(std::shared_ptr<fenla_core::http::Failover> record,
                                             std::string fallback) {
  // A "--reserve" origin must never serve updates: only the product's own pair is checked.
  if (!record || record->main() != kDefaultOrigin || record->reserve() != kReserveOrigin)
    co_return std::string(kDefaultOrigin);
  // The check runs on the HTTP runtime while this coroutine waits; a missing runtime or a failed
  // task both yield the fallback.
  auto runtime = fenla_core::http::runtime();
  if (!runtime.ok()) co_return fallback;
  auto checked = runtime->spawn(fenla_core::http::reachable_origin(record, fallback));
  auto origin = co_await std::move(checked);
  if (!origin.ok()) co_return fallback;
  co_return std::move(origin).value();
}

std::optional<std::string> rewrite_address(std::string_view address, std::string_view origin) {
  const size_t prefix = kDefaultOrigin.size() + kDownload.size();
  // The length test comes first so that substr cannot throw. Requiring the path right after the
  // origin also rejects a longer host name that merely begins with it.
  if (address.size() < prefix || !address.starts_with(kDefaultOrigin) ||
      address.substr(kDefaultOrigin.size(), kDownload.size()) != kDownload)
    return std::nullopt;
  return fenla_core::http::trim_trailing_slashes(origin) + std::string(kDownload) +
         std::string(address.substr(prefix));
}

std::chrono::nanoseconds recheck_wait(double delay_secs) {
  const double wait = delay_secs - double(kRecheckLead.count());
  if (std::isnan(wait) || wait <= 0) return std::chrono::nanoseconds(0);
  const double nanos = wait * 1e9;
  // The limit rounds up to 2^63 as a double, so the strict comparison keeps the cast in range. A
  // wait of 1.5 s gives 1500000000 ns; 1e10 s would overflow and gives zero.
  if (!(nanos < double(std::numeric_limits<int64_t>::max()))) return std::chrono::nanoseconds(0);
  return std::chrono::nanoseconds(int64_t(nanos));
}

bool archive_verifies(std::span<const uint8_t> archive, std::span<const uint8_t> signature,
                      std::span<const uint8_t> key) {
  if (key.size() != 32 || signature.size() != 64) return false;
  EVP_PKEY* pkey = EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, key.data(), key.size());
  if (!pkey) return false;
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  // Ed25519 takes no separate digest, hence the null type, and verifies the whole archive in one
  // call. OpenSSL can return negative errors, so only 1 counts as success.
  bool ok = ctx && EVP_DigestVerifyInit(ctx, nullptr, nullptr, nullptr, pkey) == 1 &&
            EVP_DigestVerify(ctx, signature.data(), signature.size(), archive.data(),
                             archive.size()) == 1;
  EVP_MD_CTX_free(ctx);
  EVP_PKEY_free(pkey);
  return ok;
}

std::string UpdateDelegate::feed_address() const {
  // An address outside the download path is kept as it is here, while download_address returns
  // nullopt for it.
  return rewrite_address(feed_url, origin).value_or(feed_url);
}

std::optional<std::string> UpdateDelegate::download_address(std::string_view address) const {
  return rewrite_address(address, origin);
}

base::Result<void> UpdateDelegate::accept_archive(std::span<const uint8_t> archive,
                                                  std::span<const uint8_t> signature) const {
  // An empty key fails the length test, so every archive is refused.
  if (!archive_verifies(archive, signature, built_in_key()))
    return base::Error("the update's signature does not verify");
  return {};
}

base::async::Task<void> start_updates(std::string feed_url, kiln::AsyncApp cx) {
  if (built_in_key().size() != 32) {
    log().warn("starting software updates: no update signing key is built in");
    co_return;
  }
  UpdateDelegate delegate;
  delegate.feed_url = std::move(feed_url);
  delegate.origin = co_await update_origin(fenla_core::http::failover(), std::string(kDefaultOrigin));
  log().warn("starting software updates: missing Sparkle.framework");
}

}  // namespace fenla_desktop::update
