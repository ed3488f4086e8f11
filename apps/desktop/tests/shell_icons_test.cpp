// The icons inside the program: the sizes of the table, the set's own files byte for byte (with
// a final line break), and every document drawable by librsvg.
#include <cairo.h>
#include <gtest/gtest.h>
#include <librsvg/rsvg.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "fenla_desktop/kit/assets.h"

namespace fenla_desktop {
namespace {

namespace fs = std::filesystem;

struct Entry {
  const char* path;
  size_t bytes;
};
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
  const fs::path set = FENLA_ICON_SET_DIR;
  size_t total = 0;
  for (const auto& entry : kTable) {
    const std::string path = entry.path;
    if (path == "icons/phone-down.svg") continue;  // our own
    SCOPED_TRACE(path);
    std::string file = read_file(set / path.substr(6));
    if (!file.ends_with('\n')) file += '\n';
    auto stored = Assets::find(path);
    ASSERT_TRUE(stored);
    EXPECT_EQ(*stored, file);
    EXPECT_TRUE(stored->starts_with("<!-- @license lucide-static v0.469.0 - ISC -->"));
    total += stored->size();
  }
  EXPECT_EQ(total, 17902u);
}

TEST(Icons, EveryDocumentAndTheLogoDraw) {
  std::vector<std::string> paths;
  for (const auto& entry : kTable) paths.push_back(entry.path);
  paths.push_back(std::string(kLogoPath));
  for (const auto& path : paths) {
    SCOPED_TRACE(path);
    auto bytes = Assets::find(path);
    ASSERT_TRUE(bytes);
    GError* error = nullptr;
    RsvgHandle* handle = rsvg_handle_new_from_data(reinterpret_cast<const guint8*>(bytes->data()),
                                                   bytes->size(), &error);
    ASSERT_TRUE(handle) << (error ? error->message : "no handle");
    cairo_surface_t* surface = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, 48, 48);
    cairo_t* cr = cairo_create(surface);
    RsvgRectangle viewport{0, 0, 48, 48};
    EXPECT_TRUE(rsvg_handle_render_document(handle, cr, &viewport, &error))
        << (error ? error->message : "");
    cairo_surface_flush(surface);
    const unsigned char* data = cairo_image_surface_get_data(surface);
    const int stride = cairo_image_surface_get_stride(surface);
    int inked = 0;
    for (int y = 0; y < 48; ++y)
      for (int x = 0; x < 48; ++x) inked += data[y * stride + x * 4 + 3] != 0;
    EXPECT_GT(inked, 0) << "nothing drawn";
    cairo_destroy(cr);
    cairo_surface_destroy(surface);
    g_object_unref(handle);
    if (error) g_error_free(error);
  }
  EXPECT_EQ(Assets{}.load(kLogoPath)->value().size(), Assets::find(kLogoPath)->size());
  const auto listed = Assets{}.list("");
  ASSERT_TRUE(listed.ok());
  for (const auto& name : *listed) EXPECT_NE(name, kLogoPath);
}

}  // namespace
}  // namespace fenla_desktop
