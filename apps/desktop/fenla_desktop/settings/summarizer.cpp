/*
 * Decides which stored setup writes summaries and builds the connection for it.
 * effective_summarizer yields a setup id, resolve_summarizer turns that id into a model, address
 * and built-in provider, and request_setup adds the key and the origin it may go to. Address
 * overrides sit in one unlocked map, so setting and reading them belong on the same thread.
 */
#include "fenla_desktop/settings/summarizer.h"

#include "fenla_desktop/settings/summaries.h"

#include <map>

namespace fenla_desktop::settings {

namespace summarize = fenla_core::summarize;

namespace {

// Returns a view into the caller's text, so that text has to outlive the result.
std::string_view trim(std::string_view s) {
  const auto space = [](char c) { return c == ' ' || (c >= '\t' && c <= '\r'); };
  while (!s.empty() && space(s.front())) s.remove_prefix(1);
  while (!s.empty() && space(s.back())) s.remove_suffix(1);
  return s;
}

std::map<std::string, std::string, std::less<>>& moved_bases() {
  static std::map<std::string, std::string, std::less<>> bases;
  return bases;
}

}  // namespace

std::string provider_base(const summarize::Provider& provider) {
  const auto& bases = moved_bases();
  if (auto it = bases.find(provider.id); it != bases.end()) return it->second;
  return std::string(provider.base);
}

void set_provider_base(std::string_view provider_id, std::string base) {
  if (base.empty()) {
    moved_bases().erase(std::string(provider_id));
    return;
  }
  moved_bases().insert_or_assign(std::string(provider_id), std::move(base));
}

// A stored id that no setup has any more is ignored: with setups 4 and 7 in that order and 9
// stored, the result is 4.
std::optional<std::uint64_t> effective_summarizer(const store::SummarySettings& summaries) {
  if (summaries.summarizer) {
    for (const auto& provider : summaries.providers) {
      for (const auto& setup : provider.models) {
        if (setup.id == *summaries.summarizer) return setup.id;
      }
    }
  }
  for (const auto& provider : summaries.providers) {
    if (!provider.models.empty()) return provider.models.front().id;
  }
  return std::nullopt;
}

std::optional<ResolvedSetup> resolve_summarizer(
    const std::vector<store::ConnectedProvider>& providers, std::uint64_t setup_id) {
  for (const auto& connected : providers) {
    const auto* provider = summarize::provider(connected.id);
    if (!provider) continue;
    for (const auto& setup : connected.models) {
      if (setup.id != setup_id) continue;
      std::string_view stored = trim(connected.base_url);
      // A blank stored address means the provider's own. Trailing slashes are then removed, so
      // "host/v1//" becomes "host/v1", and an address of slashes alone ends up empty, which
      // check_ready reports as no summarizer.
      std::string address(stored.empty() ? provider_base(*provider) : std::string(stored));
      while (!address.empty() && address.back() == '/') address.pop_back();
      return ResolvedSetup{setup.model, setup.effort, setup.id, std::move(address), provider};
    }
  }
  return std::nullopt;
}

// The stored model name may have spaces around it, so it is trimmed here for the request. The
// provider pointer must not be null, as resolve_summarizer guarantees for what it returns.
summarize::Connection request_setup(const ResolvedSetup& setup) {
  summarize::Connection c;
  c.base_url = setup.address;
  c.model = std::string(trim(setup.model));
  c.effort = setup.effort;
  c.style = setup.provider->style;
  const std::string_view id = setup.provider->id;
  c.key = summaries::key_for_address(id, setup.address);
  std::optional<std::string> stored_origin;
  // key_for_address returns only the key, so the entry is read a second time to learn the origin
  // it is bound to.
  if (c.key && id == "custom") {
    if (auto stored = summaries::read_key(id)) stored_origin = std::move(stored->origin);
  }
  // A built-in provider's key goes only to its own API origin, never to an address the settings
  // file gives; the custom provider's only to the origin it was saved for.
  c.key_origin = id == "custom" ? summarize::key_origin_for(*setup.provider, std::move(stored_origin))
                                : summarize::origin(provider_base(*setup.provider));
  return c;
}

std::string effort_label(std::string_view effort) {
  struct Label {
    std::string_view id, label;
  };
  static constexpr Label kLabels[] = {{"minimal", "Minimal"}, {"low", "Low"},
                                      {"medium", "Medium"},   {"high", "High"},
                                      {"xhigh", "Extra high"}, {"max", "Max"},
                                      {"none", "No thinking"}};
  for (const auto& l : kLabels) {
    if (l.id == effort) return std::string(l.label);
  }
  return std::string(effort);
}

}  // namespace fenla_desktop::settings
