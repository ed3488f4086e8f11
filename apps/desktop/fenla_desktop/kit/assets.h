// The application's asset source: the icons and the sign-in logo compiled into the program.
// Holds no data of its own; serving never touches the disk. Any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

#include "kiln/asset.h"

namespace fenla_desktop {

namespace assets_data {
struct EmbeddedFile {
  std::string_view path;
  std::string_view bytes;
};
inline constexpr size_t kIconCount = 42;
// In the order of ui::Icon.
extern const EmbeddedFile kIcons[kIconCount];
extern const std::string_view kLogo;

// An asset's coverage mask drawn at build time (tools/icon_masks.cpp), `size` pixels square.
struct PrebuiltMask {
  std::string_view path;
  uint32_t size;
  std::span<const uint8_t> coverage;
};
// Sorted by path, then size.
extern const std::span<const PrebuiltMask> kPrebuiltMasks;
}  // namespace assets_data

// The sign-in window's logo, outside the icon folder.
inline constexpr std::string_view kLogoPath = "fenla-logo.svg";

class Assets final : public kiln::AssetSource {
 public:
  // The document with exactly this path, or nothing; never an error.
  base::Result<std::optional<std::string>> load(std::string_view path) const override;
  // The icon paths starting with `prefix`, in table order (the logo is never listed).
  base::Result<std::vector<std::string>> list(std::string_view prefix) const override;
  // The mask drawn at build time for `path` at this size, or nothing (the renderer then draws
  // the document, loading librsvg).
  std::optional<std::span<const uint8_t>> prebuilt_mask(std::string_view path, uint32_t width,
                                                        uint32_t height) const override;
  // The bytes of `path` without copying, or nothing.
  static std::optional<std::string_view> find(std::string_view path);
};

}  // namespace fenla_desktop
