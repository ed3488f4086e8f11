// Clipboard items on an AppKit pasteboard: text (with metadata guarded by a hash of the text),
// images and, on reading, file lists.
//
// Thread: main thread, under the platform state's lock.
#pragma once

#include <optional>
#include <string>

#include "apple/app_kit.h"
#include "kiln/platform.h"

namespace kiln_macos::pasteboard {

// The pasteboard type of each image format, in the order reading tries them.
struct UTType {
  kiln::ImageFormat format;
  const char* type;
};
extern const UTType kImageTypes[9];
const char* image_type(kiln::ImageFormat format);

class Pasteboard {
 public:
  explicit Pasteboard(apple::NSPasteboard* pasteboard) : pasteboard_(pasteboard) {}

  void write(const kiln::ClipboardItem& item);
  std::optional<kiln::ClipboardItem> read() const;
  void write_text(const std::string& text, const std::optional<std::string>& metadata);
  std::optional<kiln::ClipboardString> read_text() const;

  apple::NSPasteboard* native() const { return pasteboard_; }

  static constexpr const char* kTextHashType = "pim-text-hash";
  static constexpr const char* kMetadataType = "pim-metadata";

 private:
  apple::NSPasteboard* pasteboard_;
};

}  // namespace kiln_macos::pasteboard
