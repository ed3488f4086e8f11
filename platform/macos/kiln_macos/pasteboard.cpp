/*
 * Moves clipboard items to and from one AppKit pasteboard. Writing clears the old contents and
 * then stores either an image or text, where text with metadata also gets a hash of that text.
 * Reading tries file names first, then text, then the image types in table order. Metadata is
 * handed back only when the stored hash matches the text just read; otherwise the text comes back
 * alone.
 */
#include "kiln_macos/pasteboard.h"

#include <algorithm>

#include "kiln_macos/seahash.h"
#include "kiln_macos/unicode.h"

namespace kiln_macos::pasteboard {

using apple::NSData;
using kiln::ImageFormat;

const UTType kImageTypes[9] = {
    {ImageFormat::Png, "public.png"},
    {ImageFormat::Jpeg, "public.jpeg"},
    {ImageFormat::Webp, "org.webmproject.webp"},
    {ImageFormat::Gif, "com.compuserve.gif"},
    {ImageFormat::Svg, "public.svg-image"},
    {ImageFormat::Bmp, "com.microsoft.bmp"},
    {ImageFormat::Tiff, "public.tiff"},
    {ImageFormat::Ico, "com.microsoft.ico"},
    {ImageFormat::Pbm, "public.pbm"},
};

// A format missing from the table falls back to the first entry's type, so the result is never
// null.
const char* image_type(ImageFormat format) {
  for (const auto& t : kImageTypes) {
    if (t.format == format) return t.type;
  }
  return kImageTypes[0].type;
}

namespace {

NSData bytes_of(std::string_view s) {
  return NSData(std::vector<std::uint8_t>(s.begin(), s.end()));
}

// The length is passed explicitly, so NUL bytes inside the data are kept.
std::string string_of(const NSData& d) {
  return std::string(reinterpret_cast<const char*>(d.bytes()), d.length());
}

bool has_type(const apple::NSPasteboard& pb, const char* type) {
  auto types = pb.types();
  return std::find(types.begin(), types.end(), apple::NSString(type)) != types.end();
}

}  // namespace

// Clearing comes first so that no type from an earlier write remains beside the new text. Without
// metadata neither the hash nor the metadata type is written, and read_text then returns plain
// text.
void Pasteboard::write_text(const std::string& text, const std::optional<std::string>& metadata) {
  pasteboard_->clearContents();
  pasteboard_->setData_forType(bytes_of(text), apple::NSPasteboardTypeString);
  if (!metadata) return;
  std::uint64_t h = seahash::text_hash(text);
  std::vector<std::uint8_t> be(8);
  // Most significant byte first: i = 0 shifts by 56 and stores the top byte, i = 7 shifts by 0 and
  // stores the lowest. read_text rebuilds the number in the same order, so the two loops must
  // change together.
  for (int i = 0; i < 8; ++i) be[i] = std::uint8_t(h >> (56 - 8 * i));
  pasteboard_->setData_forType(NSData(std::move(be)), kTextHashType);
  pasteboard_->setData_forType(bytes_of(*metadata), kMetadataType);
}

void Pasteboard::write(const kiln::ClipboardItem& item) {
  if (item.entries.empty()) {
    pasteboard_->clearContents();
    return;
  }
  if (item.entries.size() == 1) {
    const auto& entry = item.entries.front();
    if (auto* s = std::get_if<kiln::ClipboardString>(&entry)) {
      write_text(s->text, s->metadata);
    } else if (auto* image = std::get_if<kiln::Image>(&entry)) {
      pasteboard_->clearContents();
      pasteboard_->setData_forType(NSData(image->bytes), image_type(image->format));
    }
    // File paths are read from other applications only; writing them leaves the pasteboard be.
    return;
  }
  // Several entries become one text: the strings are joined with no separator, entries of other
  // kinds are skipped, and the first metadata found is kept. "ab" and "cd" are written as "abcd",
  // and the hash then covers the joined text.
  std::string text;
  std::optional<std::string> metadata;
  for (const auto& entry : item.entries) {
    auto* s = std::get_if<kiln::ClipboardString>(&entry);
    if (!s) continue;
    text += s->text;
    if (!metadata && s->metadata) metadata = s->metadata;
  }
  write_text(text, metadata);
}

std::optional<kiln::ClipboardString> Pasteboard::read_text() const {
  if (!has_type(*pasteboard_, apple::NSPasteboardTypeString.str().c_str())) return std::nullopt;
  auto data = pasteboard_->dataForType(apple::NSPasteboardTypeString);
  if (!data) return std::nullopt;
  kiln::ClipboardString out{unicode::utf8_lossy(string_of(*data)), std::nullopt};
  auto hash = pasteboard_->dataForType(kTextHashType);
  // From here on a missing or odd-sized part costs the metadata but not the text.
  if (!hash || hash->length() != 8) return out;
  auto metadata = pasteboard_->dataForType(kMetadataType);
  if (!metadata) return out;
  std::uint64_t stored = 0;
  for (std::size_t i = 0; i < 8; ++i) stored = (stored << 8) | hash->bytes()[i];
  // The hash is of the text as decoded, so a damaged text never vouches for metadata.
  if (stored != seahash::text_hash(out.text)) return out;
  std::string m = string_of(*metadata);
  // Lossy decoding changes a string that is not valid UTF-8, so a difference means damaged
  // metadata, which is dropped rather than repaired.
  if (unicode::utf8_lossy(m) != m) return out;
  out.metadata = std::move(m);
  return out;
}

std::optional<kiln::ClipboardItem> Pasteboard::read() const {
  if (auto list = pasteboard_->propertyListForType(apple::NSFilenamesPboardType)) {
    kiln::ExternalPaths paths;
    for (const auto& s : *list) {
      if (const char* utf8 = s.UTF8String()) paths.paths.emplace_back(unicode::utf8_lossy(utf8));
    }
    if (!paths.paths.empty()) {
      kiln::ClipboardItem item;
      item.entries.emplace_back(std::move(paths));
      // Text lying beside the file names is kept as a second entry, after the paths.
      if (auto text = read_text()) item.entries.emplace_back(std::move(*text));
      return item;
    }
  }
  if (auto text = read_text()) {
    kiln::ClipboardItem item;
    item.entries.emplace_back(std::move(*text));
    return item;
  }
  for (const auto& t : kImageTypes) {
    if (!has_type(*pasteboard_, t.type)) continue;
    auto data = pasteboard_->dataForType(t.type);
    // A type can be listed and still yield no data; the loop then goes on to the next format.
    if (!data) continue;
    return kiln::ClipboardItem::image(kiln::Image::from_bytes(t.format, data->vec()));
  }
  return std::nullopt;
}

}  // namespace kiln_macos::pasteboard
