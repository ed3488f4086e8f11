// Room icons: reading a chosen picture, cropping it to the 128 × 128 PNG data URL the server
// keeps, decoding such texts for display, and the home window's cache of decoded room icons.
//
// Threads: load_image runs on a background thread; everything else is plain functions over
// values, used on the main thread.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/error.h"
#include "fenla_desktop/store/store.h"
#include "kiln/geometry.h"
#include "kiln/scene.h"

namespace fenla_desktop::room_settings {

// What the UI draws: premultiplied BGRA, shared by every element that shows it.
using DisplayImage = std::shared_ptr<const kiln::RenderImage>;

// A chosen picture ready for cropping: upright, at most 1024 on each side.
struct CropImage {
  std::vector<uint8_t> pixels;  // RGBA rows, top to bottom
  uint32_t width = 0;
  uint32_t height = 0;
  DisplayImage display;
};

// The crop editor's geometry, in logical pixels.
inline constexpr float kCropBox = 216;
inline constexpr float kCropCircle = 184;
inline constexpr uint32_t kIconSide = 128;
inline constexpr std::string_view kIconPrefix = "data:image/png;base64,";

// Reads and checks a picture file (PNG, JPEG or WebP by content; orientation applied; reduced
// to fit 1024 × 1024). The error's text is the message shown after "Could not open image. ".
base::Result<CropImage> load_image(const std::filesystem::path& path);

// A display image from RGBA pixels (copied; red and blue swapped, alpha premultiplied).
DisplayImage display_image(const uint8_t* rgba, uint32_t width, uint32_t height);

// Logical pixels per picture pixel at `zoom`.
float crop_scale(uint32_t width, uint32_t height, float zoom);
// `offset` kept inside the zoomed picture, so the crop circle never leaves it.
kiln::Point clamp_crop(uint32_t width, uint32_t height, float zoom, kiln::Point offset);

// The 128 × 128 RGBA pixels of the crop at `zoom` and `offset`.
std::vector<uint8_t> icon_pixels(const CropImage& image, float zoom, kiln::Point offset);
// The icon as "data:image/png;base64,…"; an error carries the PNG encoder's message.
base::Result<std::string> produce_icon(const CropImage& image, float zoom, kiln::Point offset);

// An icon text decoded for display: nothing unless it is a canonical Base64 PNG data URL of at
// most 90000 bytes holding a picture no larger than 128 × 128.
std::optional<DisplayImage> decode_icon(std::string_view text);

// Decoded room icons by room id, kept in step with the Shell's rooms list: each icon text is
// decoded once.
class IconCache {
 public:
  // Drops entries of rooms gone, without an icon or with another icon; decodes the new ones.
  void sync(const std::vector<store::SavedRoom>& rooms);
  std::optional<DisplayImage> get(const std::string& room_id) const;
  void clear() { entries_.clear(); }
  size_t size() const { return entries_.size(); }
  // How many icon texts were decoded so far.
  uint64_t decodes() const { return decodes_; }

 private:
  std::unordered_map<std::string, std::pair<std::string, DisplayImage>> entries_;
  uint64_t decodes_ = 0;
};

}  // namespace fenla_desktop::room_settings
