// The icons inside the program: the sizes of the table, the set's own files byte for byte (with
// a final line break), and every document drawable by librsvg.
#include <cairo.h>
#include <gtest/gtest.h>
#include <librsvg/rsvg.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "fenla_desktop/kit/assets.h"
#include "kiln/svg_mask.h"

namespace fenla_desktop {
namespace {

namespace fs = std::filesystem;

// Holds the embedded icons to four references: a fixed table of paths and sizes, the icon
// package's files on disk, librsvg's drawing and the renderer's own rasteriser. The table drives
// the first three tests, so an icon added to or dropped from the assets must change there too, at
// the same position. The last test leaves the table and walks the masks stored at build time, then
// asks for some by path and size. The tests share only constant data, so none depends on another
// having run.
struct Entry {
  const char* path;
  size_t bytes;
};
// The order matters, since the listing is compared index by index. A size counts the final line
// break that the embedded copy has even where the package's file lacks it.
constexpr Entry kTable[] = {
    {"icons/bell-ring.svg", 550},
    {"icons/captions.svg", 394},
    {"icons/check.svg", 316},
    {"icons/chevron-left.svg", 322},
    {"icons/chevron-right.svg", 322},
    {"icons/circle-dot.svg", 361},
    {"icons/copy.svg", 415},
    {"icons/download.svg", 428},
    {"icons/ellipsis.svg", 392},
    {"icons/house.svg", 468},
    {"icons/link.svg", 435},
    {"icons/log-in.svg", 426},
    {"icons/log-out.svg", 425},
    {"icons/mail.svg", 394},
    {"icons/panel-right.svg", 368},
    {"icons/pause.svg", 390},
    {"icons/play.svg", 326},
    {"icons/pencil.svg", 455},
    {"icons/phone.svg", 586},
    {"icons/phone-down.svg", 636},
    {"icons/trash-2.svg", 499},
    {"icons/upload.svg", 423},
    {"icons/user.svg", 375},
    {"icons/users.svg", 458},
    {"icons/maximize-2.svg", 452},
    {"icons/mic.svg", 436},
    {"icons/monitor.svg", 425},
    {"icons/app-window.svg", 411},
    {"icons/move-diagonal-2.svg", 373},
    {"icons/mic-off.svg", 550},
    {"icons/minimize-2.svg", 456},
    {"icons/monitor-off.svg", 458},
    {"icons/monitor-up.svg", 443},
    {"icons/moon.svg", 334},
    {"icons/phone-off.svg", 655},
    {"icons/plus.svg", 332},
    {"icons/settings.svg", 904},
    {"icons/user-plus.svg", 464},
    {"icons/video.svg", 427},
    {"icons/video-off.svg", 467},
    {"icons/x.svg", 333},
    {"icons/zap.svg", 454},
};

// Binary mode keeps line endings as they are, which a byte for byte comparison needs. A path that
// can't be opened yields an empty string, which then shows up as a mismatch.
std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

TEST(Icons, TheTableInOrderWithItsSizes) {
  Assets assets;
  auto listed = assets.list("icons/");
  ASSERT_TRUE(listed.ok());
  // Stops here on a different count, because the loop below indexes the listing by the table's
  // length.
  ASSERT_EQ(listed->size(), std::size(kTable));
  for (size_t i = 0; i < std::size(kTable); ++i) {
    SCOPED_TRACE(kTable[i].path);
    EXPECT_EQ((*listed)[i], kTable[i].path);
    auto bytes = Assets::find(kTable[i].path);
    ASSERT_TRUE(bytes);
    EXPECT_EQ(bytes->size(), kTable[i].bytes);
  }
}

TEST(Icons, TheSetsFilesAreStoredAsThePackageHasThem) {
  // The folder comes from the build as a macro, so the comparison is with the package the build
  // was pointed at.
  const fs::path set = FENLA_ICON_SET_DIR;
  size_t total = 0;
  for (const auto& entry : kTable) {
    const std::string path = entry.path;
    if (path == "icons/phone-down.svg") continue;  // our own
    SCOPED_TRACE(path);
    // The package has no "icons/" folder level, so the six characters of that prefix are cut:
    // "icons/check.svg" is read as "check.svg".
    std::string file = read_file(set / path.substr(6));
    // The embedded copy ends in a line break; a file that already has one gets no second.
    if (!file.ends_with('\n')) file += '\n';
    auto stored = Assets::find(path);
    ASSERT_TRUE(stored);
    EXPECT_EQ(*stored, file);
    EXPECT_TRUE(stored->starts_with("<!-- @license lucide-static v0.469.0 - ISC -->"));
    total += stored->size();
  }
  // The sum of the table's sizes without our own icon: 18538 in all, less 636 for phone-down, is
  // 17902. Adding or resizing an icon of the set changes this number as well as its row.
  EXPECT_EQ(total, 17902u);
}

TEST(Icons, EveryDocumentAndTheLogoDraw) {
  std::vector<std::string> paths;
  for (const auto& entry : kTable) paths.push_back(entry.path);
  // The logo is not in the table, so it is added by hand to be drawn like the icons.
  paths.push_back(std::string(kLogoPath));
  for (const auto& path : paths) {
    SCOPED_TRACE(path);
    auto bytes = Assets::find(path);
    ASSERT_TRUE(bytes);
    GError* error = nullptr;
    RsvgHandle* handle = rsvg_handle_new_from_data(reinterpret_cast<const guint8*>(bytes->data()),
                                                   bytes->size(), &error);
    // The error is filled in only on failure, hence the fallback text when there is none.
    ASSERT_TRUE(handle) << (error ? error->message : "no handle");
    cairo_surface_t* surface = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, 48, 48);
    cairo_t* cr = cairo_create(surface);
    RsvgRectangle viewport{0, 0, 48, 48};
    EXPECT_TRUE(rsvg_handle_render_document(handle, cr, &viewport, &error))
        << (error ? error->message : "");
    // Cairo may still hold drawing back; the flush is required before the pixels are read
    // directly.
    cairo_surface_flush(surface);
    const unsigned char* data = cairo_image_surface_get_data(surface);
    // Rows are stepped by the stride, not by 48 * 4, since cairo may pad them.
    const int stride = cairo_image_surface_get_stride(surface);
    int inked = 0;
    for (int y = 0; y < 48; ++y)
      for (int x = 0; x < 48; ++x) inked += data[y * stride + x * 4 + 3] != 0;
    // A document can parse and render without an error and still leave the surface transparent, so
    // at least one pixel must have a nonzero alpha byte.
    EXPECT_GT(inked, 0) << "nothing drawn";
    cairo_destroy(cr);
    cairo_surface_destroy(surface);
    g_object_unref(handle);
    if (error) g_error_free(error);
  }
  // The loading path and the direct lookup must agree on the logo, yet the listing leaves it out,
  // even for the empty prefix.
  EXPECT_EQ(Assets{}.load(kLogoPath)->value().size(), Assets::find(kLogoPath)->size());
  const auto listed = Assets{}.list("");
  ASSERT_TRUE(listed.ok());
  for (const auto& name : *listed) EXPECT_NE(name, kLogoPath);
}

// The masks drawn at build time are what the renderer would draw from the embedded documents
// now (a stale or garbled table would show other icons than the documents), and sizes that were
// not drawn are answered with nothing, so the renderer draws them itself. The sign-in window's
// icons and a call capsule's (its controls and badges, at scale 2) are all there.
TEST(Icons, PrebuiltMasksMatchTheDocumentsAndCoverTheSignInWindowAndTheCapsule) {
  // An empty table would let the loop below pass without checking anything.
  ASSERT_FALSE(assets_data::kPrebuiltMasks.empty());
  for (const auto& mask : assets_data::kPrebuiltMasks) {
    SCOPED_TRACE(std::string(mask.path) + " at " + std::to_string(mask.size));
    auto bytes = Assets::find(mask.path);
    ASSERT_TRUE(bytes);
    auto drawn = kiln::rasterise_svg_mask(*bytes, mask.size, mask.size);
    ASSERT_TRUE(drawn.ok()) << drawn.error().to_string();
    // Must come before the comparison: std::equal with three iterators reads as many bytes from
    // the drawn mask as the stored one has.
    ASSERT_EQ(mask.coverage.size(), drawn->size());
    EXPECT_TRUE(std::equal(mask.coverage.begin(), mask.coverage.end(), drawn->begin()));
    EXPECT_TRUE(std::any_of(mask.coverage.begin(), mask.coverage.end(), [](uint8_t a) {
      return a != 0;
    })) << "nothing drawn";
  }
  struct Case {
    std::string_view path;
    uint32_t width, height;
    bool prebuilt;
  };
  // The refused rows cover a size not prepared (19), a mask that isn't square (16x32), an unknown
  // path and a zero size. Each must give no value rather than a near match.
  const Case cases[] = {
      {kLogoPath, 84, 84, true},          {kLogoPath, 168, 168, true},
      {"icons/mail.svg", 34, 34, true},   {"icons/mail.svg", 68, 68, true},
      {"icons/log-in.svg", 13, 13, true}, {"icons/log-in.svg", 26, 26, true},
      {"icons/zap.svg", 16, 16, true},    {"icons/zap.svg", 19, 19, false},
      {"icons/phone-down.svg", 34, 34, true}, {"icons/ellipsis.svg", 34, 34, true},
      {"icons/monitor-up.svg", 20, 20, true}, {"icons/mic-off.svg", 18, 18, true},
      {"icons/zap.svg", 16, 32, false},   {"icons/nothing.svg", 16, 16, false},
      {"icons/mail.svg", 0, 0, false},
  };
  Assets assets;
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.path) + " at " + std::to_string(c.width) + "x" +
                 std::to_string(c.height));
    auto mask = assets.prebuilt_mask(c.path, c.width, c.height);
    EXPECT_EQ(mask.has_value(), c.prebuilt);
    if (mask) {
      // One coverage byte per pixel: the logo at 84x84 has 7056.
      EXPECT_EQ(mask->size(), size_t(c.width) * c.height);
    }
  }
}

}  // namespace
}  // namespace fenla_desktop
