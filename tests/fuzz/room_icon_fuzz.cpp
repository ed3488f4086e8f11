// Room icons arrive as text from the server, and pictures to make one from are any file the user
// picks (PNG, JPEG with its EXIF orientation, WebP): either decodes within its limits or is
// refused.
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

#include "fenla_desktop/room_settings/icon.h"

namespace {

const std::filesystem::path& picture_file() {
  static const std::filesystem::path path =
      std::filesystem::temp_directory_path() / ("fenla-icon-fuzz-" + std::to_string(::getpid()));
  return path;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  namespace rs = fenla_desktop::room_settings;
  std::string_view text(reinterpret_cast<const char*>(data), size);
  if (auto shown = rs::decode_icon(text)) {
    if (!*shown || (*shown)->width > 128 || (*shown)->height > 128) std::abort();
  }
  {
    std::ofstream out(picture_file(), std::ios::binary | std::ios::trunc);
    out.write(text.data(), static_cast<std::streamsize>(text.size()));
  }
  auto image = rs::load_image(picture_file());
  if (image.ok()) {
    if (image->width == 0 || image->height == 0 || image->width > 1024 || image->height > 1024)
      std::abort();
    if (image->pixels.size() != size_t{image->width} * image->height * 4) std::abort();
    (void)rs::icon_pixels(*image, 1.0f, {0, 0});
  }
  return 0;
}
