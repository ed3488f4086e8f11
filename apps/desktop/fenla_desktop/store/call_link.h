// Call links: "fenla://join/{room}" and the former product's "larkmoot://" form.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace fenla_desktop {

// The room a call link names: scheme "fenla" or "larkmoot", verb "join" or "open", then 1 to 64
// of A-Z a-z 0-9 "-" "." "_", ending at "/", "?", "#" or the end. Nothing for any other text.
std::optional<std::string> parse_call_link(std::string_view url);

}  // namespace fenla_desktop
