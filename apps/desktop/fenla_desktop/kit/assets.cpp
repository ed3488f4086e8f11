/*
 * Serves the icons and the logo from tables compiled into the program, looked up by exact path.
 * load copies what find gives, while find and prebuilt_mask hand out views into the tables.
 */
#include "fenla_desktop/kit/assets.h"

#include <algorithm>
#include <tuple>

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

std::optional<std::span<const uint8_t>> Assets::prebuilt_mask(std::string_view path, uint32_t width,
                                                              uint32_t height) const {
  if (width != height) return std::nullopt;
  const auto& masks = assets_data::kPrebuiltMasks;
  // The search needs the table's order by path, then size, and stops at the first entry not below
  // the key. With sizes 16 and 24 for a path, a request for 20 stops at 24 and the check below
  // refuses it.
  auto it = std::lower_bound(masks.begin(), masks.end(), std::tuple{path, width},
                             [](const assets_data::PrebuiltMask& m, const auto& key) {
                               return std::tuple{m.path, m.size} < key;
                             });
  if (it == masks.end() || it->path != path || it->size != width) return std::nullopt;
  return it->coverage;
}

base::Result<std::vector<std::string>> Assets::list(std::string_view prefix) const {
  std::vector<std::string> out;
  for (const auto& f : assets_data::kIcons)
    if (f.path.starts_with(prefix)) out.emplace_back(f.path);
  return out;
}

}  // namespace fenla_desktop
