// Which stored model writes summaries, and how a stored model becomes the connection its
// requests use.
//
// Thread: main thread (reads the Keychain synchronously).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "fenla_core/summarize.h"
#include "fenla_desktop/store/store.h"

namespace fenla_desktop::settings {

// The setup that writes summaries: the stored summarizer when a connected provider still holds
// it, else the first setup of the first provider with any. None without setups.
std::optional<std::uint64_t> effective_summarizer(const store::SummarySettings& summaries);

// A stored setup found with its built-in provider.
struct ResolvedSetup {
  std::string model;  // as stored
  std::optional<std::string> effort;
  std::uint64_t id = 0;
  std::string address;  // the stored address, else the provider's own; no trailing "/"
  const fenla_core::summarize::Provider* provider = nullptr;
};

// Providers that are not built in are skipped.
std::optional<ResolvedSetup> resolve_summarizer(
    const std::vector<store::ConnectedProvider>& providers, std::uint64_t setup_id);

// The connection for a resolved setup, with the provider's key where it may go: a built-in
// provider's key only to its own API origin (never to an address taken from the settings file),
// the custom provider's only to the origin it was saved for.
fenla_core::summarize::Connection request_setup(const ResolvedSetup& setup);

// The address a built-in provider is reached at: its own, unless tests moved it to a loopback
// server with set_provider_base (an empty base moves it back). Main thread.
std::string provider_base(const fenla_core::summarize::Provider& provider);
void set_provider_base(std::string_view provider_id, std::string base);

// "Extra high" for "xhigh", and so on; an unknown id as it is.
std::string effort_label(std::string_view effort);

}  // namespace fenla_desktop::settings
