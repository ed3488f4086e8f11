#include "fenla_desktop/kit/assets.h"

namespace fenla_desktop {

std::optional<std::string_view> Assets::find(std::string_view path) {
  if (path == kLogoPath) return assets_data::kLogo;
  for (const auto& f : assets_data::kIcons)
    if (f.path == path) return f.bytes;
  return std::nullopt;
}

base::Result<std::optional<std::string>> Assets::load(std::string_view path) const {
  if (auto bytes = find(path)) return std::optional<std::string>(std::string(*bytes));
  return std::optional<std::string>();
}

base::Result<std::vector<std::string>> Assets::list(std::string_view prefix) const {
  std::vector<std::string> out;
  for (const auto& f : assets_data::kIcons)
    if (f.path.starts_with(prefix)) out.emplace_back(f.path);
  return out;
}

}  // namespace fenla_desktop
