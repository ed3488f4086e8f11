// Room icons: reading chosen pictures (limits, formats, orientation), the crop geometry, the
// icon's pixels and its PNG data URL, decoding icon texts and the home window's icon cache.
#include <gtest/gtest.h>
#include <jpeglib.h>
#include <png.h>
#include <unistd.h>
#include <webp/encode.h>
#include <webp/mux.h>
#include <zlib.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "base/encoding.h"
#include "fenla_desktop/room_settings/icon.h"
#include "rooms_support.h"

namespace fenla_desktop::room_settings {
namespace {

using testing::fill;
using testing::png_bytes;
using testing::Rgba8;

namespace fs = std::filesystem;

// Builds one PNG chunk: the body's length in big-endian order, the type, the body and a CRC. The
// CRC covers type and body but not the length, hence the start at byte 4 and the count n + 4. An
// empty IEND has length 0 and a CRC over its four type letters.
std::string chunk(std::string_view type, std::string_view body) {
  std::string out;
  const uint32_t n = static_cast<uint32_t>(body.size());
  for (int s = 24; s >= 0; s -= 8) out.push_back(static_cast<char>(n >> s));
  out.append(type);
  out.append(body);
  uLong crc = crc32(0, reinterpret_cast<const Bytef*>(out.data() + 4), n + 4);
  for (int s = 24; s >= 0; s -= 8) out.push_back(static_cast<char>(crc >> s));
  return out;
}

// A PNG that is only a signature and a header: enough for the checks made before decoding.
std::string png_header_only(uint32_t w, uint32_t h, uint8_t depth, uint8_t colour_type) {
  // The header body comes to 13 bytes: width and height at four each, then five single bytes.
  std::string ihdr;
  for (uint32_t v : {w, h})
    for (int s = 24; s >= 0; s -= 8) ihdr.push_back(static_cast<char>(v >> s));
  // After depth and colour type come compression, filter and interlace, all 0. Colour type 6, used
  // by the tests, is RGBA.
  ihdr += std::string{static_cast<char>(depth), static_cast<char>(colour_type), 0, 0, 0};
  // The image data is not a zlib stream, so a file that passes the early checks fails once its
  // pixels are decoded. The "corrupt image data" row depends on that.
  return std::string("\x89PNG\r\n\x1a\n", 8) + chunk("IHDR", ihdr) + chunk("IDAT", "garbage") +
         chunk("IEND", "");
}

// EXIF (with its "Exif\0\0" header) holding one orientation tag.
std::string exif_orientation(uint16_t value) {
  // The length is given because the text contains zero bytes and would otherwise end at the first.
  // The 14 bytes are the 6 byte "Exif" header and 8 of TIFF header: big-endian "MM", the number 42
  // and the offset 8 of the first directory. PNG and WebP store the block without those first 6,
  // so their callers cut them off.
  std::string e("Exif\0\0MM\0\x2A\0\0\0\x08", 14);
  e += std::string("\0\x01", 2);                    // one entry
  e += std::string("\x01\x12\0\x03\0\0\0\x01", 8);  // orientation, SHORT, 1
  // A SHORT sits at the front of its four byte field, so orientation 6 is written 00 06 00 00.
  e += std::string{static_cast<char>(value >> 8), static_cast<char>(value & 0xFF), 0, 0};
  e += std::string(4, '\0');  // no next IFD
  return e;
}

std::string jpeg_bytes(const std::vector<uint8_t>& rgba, uint32_t w, uint32_t h,
                       std::optional<uint16_t> orientation = std::nullopt) {
  jpeg_compress_struct c;
  jpeg_error_mgr err;
  c.err = jpeg_std_error(&err);
  jpeg_create_compress(&c);
  unsigned char* out = nullptr;
  unsigned long size = 0;
  jpeg_mem_dest(&c, &out, &size);
  c.image_width = w;
  c.image_height = h;
  c.input_components = 4;
  // Lets the four byte pixels go in as they are; JPEG has no alpha, so that byte is dropped. It
  // must be set before jpeg_set_defaults, which picks the file's colour space from it.
  c.in_color_space = JCS_EXT_RGBA;
  jpeg_set_defaults(&c);
  jpeg_set_quality(&c, 95, TRUE);
  jpeg_start_compress(&c, TRUE);
  if (orientation) {
    std::string exif = exif_orientation(*orientation);
    // libjpeg accepts extra markers only between jpeg_start_compress and the first scanline.
    jpeg_write_marker(&c, JPEG_APP0 + 1, reinterpret_cast<const JOCTET*>(exif.data()),
                      static_cast<unsigned>(exif.size()));
  }
  while (c.next_scanline < h) {
    // jpeg_write_scanlines advances next_scanline, which both ends the loop and selects the row.
    // The cast is needed because libjpeg takes non-const rows, though it only reads them.
    JSAMPROW row = const_cast<uint8_t*>(&rgba[size_t{c.next_scanline} * w * 4]);
    jpeg_write_scanlines(&c, &row, 1);
  }
  jpeg_finish_compress(&c);
  jpeg_destroy_compress(&c);
  // The buffer and its size are final only after jpeg_finish_compress. jpeg_mem_dest allocated it
  // with malloc and destroying the compressor does not release it, hence the free below.
  std::string bytes(reinterpret_cast<char*>(out), size);
  free(out);
  return bytes;
}

// Gives each test a directory of its own for picture files. The process id in the name keeps test
// processes running side by side apart; within one process each test removes the directory before
// the next makes it again.
class IconFiles : public ::testing::Test {
 protected:
  IconFiles() {
    dir_ = fs::temp_directory_path() / ("fenla-icons-" + std::to_string(::getpid()));
    fs::create_directories(dir_);
  }
  ~IconFiles() override { fs::remove_all(dir_); }
  fs::path write(const std::string& name, const std::string& bytes) {
    fs::path p = dir_ / name;
    // The stream is a temporary, so it is flushed and closed at the end of this statement, before
    // load_image opens the path. Writing the same name again replaces the content.
    std::ofstream(p, std::ios::binary) << bytes;
    return p;
  }
  fs::path dir_;
};

// Folds success and failure into one text, so a table can hold "ok" or the expected message in a
// single column.
std::string message_of(const base::Result<CropImage>& r) {
  return r.ok() ? "ok" : r.error().to_string();
}

TEST_F(IconFiles, ChosenFilesAreCheckedByNameSizeAndContent) {
  const std::string png = png_bytes(fill(4, 4,
                                         [](auto, auto) {
                                           return Rgba8{1, 2, 3, 255};
                                         }),
                                    4, 4);
  const std::string jpeg = jpeg_bytes(fill(8, 8,
                                           [](auto, auto) {
                                             return Rgba8{9, 9, 9, 255};
                                           }),
                                      8, 8);
  const std::string kind = "Choose a PNG, JPG or WebP image.";
  struct Row {
    const char* name;
    std::string file;
    std::string bytes;
    std::string expected;  // "ok" or the message
  };
  // The rows separate the two checks: the name must have a known extension, in either case, and
  // then the content must be a known format, though not the one the name says. 6000 × 4001 is
  // 24,006,000 pixels, just over the limit, and since only a header exists the refusal must come
  // before decoding.
  const Row rows[] = {
      {"upper-case extension", "photo.PNG", png, "ok"},
      {"gif extension", "photo.gif", png, kind},
      {"no extension", "photo", png, kind},
      {"only a dot and letters", ".png", png, kind},
      {"content decides over the name", "x.png", jpeg, "ok"},
      {"gif content", "x.png", "GIF89a\x01\x00\x01\x00\x00\x00\x00;", kind},
      {"no known format", "y.webp", "hello, this is not a picture", kind},
      {"more than 24 megapixels", "big.png", png_header_only(6000, 4001, 8, 6),
       "Choose an image no larger than 24 megapixels."},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(message_of(load_image(write(row.file, row.bytes))), row.expected);
  }
}

TEST_F(IconFiles, DecoderLimitsAndBrokenDataGiveTheDecodersMessage) {
  struct Row {
    const char* name;
    std::string bytes;
  };
  // These get past the earlier checks and fail later. 6000 × 4000 is exactly 24 megapixels, but at
  // 8 bytes a pixel it takes 192,000,000 bytes; 8193 × 10 has few pixels but too wide a row. The
  // file is called p.jpg throughout, so the PNG rows also rely on the content being what counts.
  const Row rows[] = {
      {"16-bit RGBA needs 192 MB", png_header_only(6000, 4000, 16, 6)},
      {"wider than 8192", png_header_only(8193, 10, 8, 6)},
      {"corrupt image data", png_header_only(10, 10, 8, 6)},
      {"truncated JPEG",
       jpeg_bytes(fill(64, 64, [](auto, auto) { return Rgba8{}; }), 64, 64).substr(0, 20)},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    auto r = load_image(write("p.jpg", row.bytes));
    ASSERT_FALSE(r.ok());
    EXPECT_FALSE(r.error().to_string().empty());
    // Getting neither of these two messages shows that the format was recognised and the pixel
    // count accepted.
    EXPECT_NE(r.error().to_string(), "Choose a PNG, JPG or WebP image.");
    EXPECT_NE(r.error().to_string(), "Choose an image no larger than 24 megapixels.");
  }
}

TEST_F(IconFiles, SizeOverTenMegabytesAndMissingFiles) {
  fs::path big = dir_ / "big.png";
  { std::ofstream(big, std::ios::binary) << "\x89PNG\r\n\x1a\n"; }
  // One byte over 10 × 1024 × 1024. Growing the file fills it with zeros, so no large content has
  // to be written.
  fs::resize_file(big, 10485761);
  EXPECT_EQ(message_of(load_image(big)), "Choose an image smaller than 10 MB.");
  fs::resize_file(big, 10485760);  // exactly 10 MiB is allowed through to the content checks
  // Still not a readable picture, being a signature followed by zeros; only the reason for the
  // refusal has to change.
  EXPECT_NE(message_of(load_image(big)), "Choose an image smaller than 10 MB.");
  EXPECT_EQ(message_of(load_image(dir_ / "gone.png")), std::strerror(ENOENT));
}

// Exactly 24,000,000 pixels, the largest count allowed. The long side becomes 1024 and the other
// 4000 × 1024 / 6000 = 682.7, rounded to 683.
TEST_F(IconFiles, TwentyFourMegapixelsAreAcceptedAndReduced) {
  auto px = fill(6000, 4000, [](uint32_t x, auto) {
    return x < 3000 ? Rgba8{255, 0, 0, 255} : Rgba8{0, 0, 255, 255};
  });
  auto r = load_image(write("wide.jpg", jpeg_bytes(px, 6000, 4000)));
  ASSERT_TRUE(r.ok()) << r.error().to_string();
  EXPECT_EQ(r->width, 1024u);
  EXPECT_EQ(r->height, 683u);
  EXPECT_GT(r->pixels[0], 240);               // red on the left
  // Index 1023 is the last pixel of the first row and + 2 its blue byte. The bounds are loose
  // because JPEG is lossy.
  EXPECT_GT(r->pixels[(1023) * 4 + 2], 240);  // blue on the right
  ASSERT_TRUE(r->display);
  EXPECT_EQ(r->display->width, 1024u);
}

// Large JPEGs are decoded at a reduced scale before the final reduction: the kept picture has
// the size the full one would give, whatever the scale taken, and its colours where they were.
TEST_F(IconFiles, LargeJpegsKeepTheSizeAndColoursOfTheFullPicture) {
  struct Row {
    uint32_t w, h;
    uint32_t kept_w, kept_h;
  };
  // The kept sides follow from the full size: 1537 × 1024 / 2049 = 768.1 gives 768, and 700 × 1024
  // / 4100 = 174.8 gives 175. The strip is the sharpest case: 9 × 1024 / 2049 = 4.5 less a little
  // gives 4, while working from a half-scale decode of 1025 × 5 would give 5.
  const Row rows[] = {
      {2049, 1537, 1024, 768},  // a half-scale decode, odd sides
      {700, 4100, 175, 1024},   // tall, a quarter
      {1030, 1030, 1024, 1024}, // just over: no reduced scale fits
      {2049, 9, 1024, 4},       // a strip
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(std::to_string(row.w) + "x" + std::to_string(row.h));
    auto px = fill(row.w, row.h, [&](uint32_t x, auto) {
      return x < row.w / 2 ? Rgba8{255, 0, 0, 255} : Rgba8{0, 0, 255, 255};
    });
    auto r = load_image(write("big.jpg", jpeg_bytes(px, row.w, row.h)));
    ASSERT_TRUE(r.ok()) << r.error().to_string();
    EXPECT_EQ(r->width, row.kept_w);
    EXPECT_EQ(r->height, row.kept_h);
    // The first byte of the bottom row. Checking at the bottom corners also catches rows that were
    // lost or shifted on the way.
    const size_t last = size_t{r->height - 1} * r->width * 4;
    EXPECT_GT(r->pixels[last], 200) << "red at the bottom left";
    EXPECT_GT(r->pixels[last + (r->width - 1) * 4 + 2], 200) << "blue at the bottom right";
  }
}

TEST_F(IconFiles, ExifOrientationTurnsThePictureUpright) {
  // Stored 40 × 20, red on the left; orientation 6 shows it turned a quarter clockwise.
  auto px = fill(40, 20, [](uint32_t x, auto) {
    return x < 20 ? Rgba8{255, 0, 0, 255} : Rgba8{0, 0, 255, 255};
  });
  // The first 33 bytes of the file are the signature (8) and the whole IHDR chunk (4 length, 4
  // type, 13 body, 4 CRC), so cutting there puts the new chunk directly after the header.
  std::string png = png_bytes(px, 40, 20);
  // The eXIf chunk goes before the image data, after the header.
  std::string png_exif =
      png.substr(0, 33) + chunk("eXIf", exif_orientation(6).substr(6)) + png.substr(33);
  struct Row {
    const char* name;
    std::string file;
    std::string bytes;
  };
  // WebP keeps EXIF in its own chunk of the extended container.
  uint8_t* lossless = nullptr;
  // The stride is in bytes: 40 pixels × 4 = 160.
  const size_t lossless_size = WebPEncodeLosslessRGBA(px.data(), 40, 20, 160, &lossless);
  WebPMux* mux = WebPMuxNew();
  WebPData image{lossless, lossless_size};
  const std::string exif = exif_orientation(6).substr(6);
  WebPData exif_data{reinterpret_cast<const uint8_t*>(exif.data()), exif.size()};
  // The final 1 makes the mux copy the data, here and for the EXIF chunk, so it does not depend on
  // the buffers staying alive.
  WebPMuxSetImage(mux, &image, 1);
  WebPMuxSetChunk(mux, "EXIF", &exif_data, 1);
  WebPData assembled{nullptr, 0};
  WebPMuxAssemble(mux, &assembled);
  // Copied into a string first, because WebPDataClear on the next line frees the assembled file.
  std::string webp(reinterpret_cast<const char*>(assembled.bytes), assembled.size);
  WebPDataClear(&assembled);
  WebPMuxDelete(mux);
  WebPFree(lossless);
  const Row rows[] = {{"JPEG APP1", "a.jpg", jpeg_bytes(px, 40, 20, 6)},
                      {"PNG eXIf", "b.png", png_exif},
                      {"WebP EXIF", "c.webp", webp}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    auto r = load_image(write(row.file, row.bytes));
    ASSERT_TRUE(r.ok()) << r.error().to_string();
    EXPECT_EQ(r->width, 20u);
    EXPECT_EQ(r->height, 40u);
    // Pixel (10, 5) of the upright 20 × 40 picture, well inside the upper half; the other is (10,
    // 35). A clockwise quarter turn brings the left side to the top, so red belongs above and blue
    // below. A turn the wrong way would give the same size but swap the colours.
    const uint8_t* top = &r->pixels[(5 * 20 + 10) * 4];
    const uint8_t* bottom = &r->pixels[(35 * 20 + 10) * 4];
    EXPECT_GT(top[0], 200);
    EXPECT_LT(top[2], 60);
    EXPECT_GT(bottom[2], 200);
    EXPECT_LT(bottom[0], 60);
  }
}

TEST_F(IconFiles, WebPIsReadExactly) {
  auto px = fill(3, 2, [](uint32_t x, uint32_t y) {
    return Rgba8{static_cast<uint8_t>(x * 80), static_cast<uint8_t>(y * 100), 7, 255};
  });
  uint8_t* out = nullptr;
  size_t size = WebPEncodeLosslessRGBA(px.data(), 3, 2, 12, &out);
  ASSERT_GT(size, 0u);
  std::string bytes(reinterpret_cast<char*>(out), size);
  WebPFree(out);
  auto r = load_image(write("c.webp", bytes));
  ASSERT_TRUE(r.ok()) << r.error().to_string();
  // Equality is possible because the encoding is lossless and every pixel is opaque.
  EXPECT_EQ(r->pixels, px);
}

// Fills in only the size and the pixels, not the display image, which is enough for the crop and
// icon functions.
CropImage picture(uint32_t w, uint32_t h, auto colour_at) {
  CropImage c;
  c.width = w;
  c.height = h;
  c.pixels = fill(w, h, colour_at);
  return c;
}

// The crop is 184 wide and the picture is scaled until its shorter side fills it: 184 / 100 =
// 1.84, so 400 becomes 736. An offset may go half the overhang each way, (736 - 184) / 2 = 276. In
// the last check a 100 × 100 picture at zoom 2 is 368 wide, which makes 92 the exact limit there,
// and at zoom 1 nothing hangs over.
TEST(CropGeometry, ATallPictureShowsAt184WideAndMovesOnlyUpAndDown) {
  EXPECT_FLOAT_EQ(crop_scale(100, 400, 1) * 100, 184);
  EXPECT_FLOAT_EQ(crop_scale(100, 400, 1) * 400, 736);
  auto far = clamp_crop(100, 400, 1, {500, 1000});
  EXPECT_FLOAT_EQ(far.x, 0);
  EXPECT_FLOAT_EQ(far.y, 276);
  auto other = clamp_crop(100, 400, 1, {-500, -1000});
  EXPECT_FLOAT_EQ(other.x, 0);
  EXPECT_FLOAT_EQ(other.y, -276);
  // Zooming out pulls an offset that was fine at zoom 2 back inside.
  EXPECT_FLOAT_EQ(clamp_crop(100, 100, 1, clamp_crop(100, 100, 2, {92, 0})).x, 0);
}

// The smallest picture: every sample near an edge has to come from the one pixel there is, without
// mixing in black or transparency from outside.
TEST(IconPixels, OnePixelGivesAUniformIcon) {
  auto icon = icon_pixels(picture(1, 1, [](auto, auto) { return Rgba8{10, 200, 30, 255}; }), 1, {});
  ASSERT_EQ(icon.size(), 128u * 128 * 4);
  for (size_t i = 0; i < icon.size(); i += 4) {
    ASSERT_EQ(icon[i], 10);
    ASSERT_EQ(icon[i + 1], 200);
    ASSERT_EQ(icon[i + 2], 30);
    ASSERT_EQ(icon[i + 3], 255);
  }
}

TEST(IconPixels, EachIconPixelAveragesAnEightByEightBlock) {
  // Blocks of 8 × 8 alternate in colour: every icon pixel must be exactly one block's colour.
  auto colour = [](uint32_t bx, uint32_t by) {
    return Rgba8{static_cast<uint8_t>(bx * 2), static_cast<uint8_t>(by * 2),
                 static_cast<uint8_t>((bx + by) % 2 ? 255 : 0), 255};
  };
  // At zoom 1 the whole 1024 square is the crop, and 1024 / 128 = 8. Neighbouring blocks differ by
  // a full 255 in blue, so a shift of one source pixel or a wider filter would show at once. Red
  // and green reach 127 × 2 = 254 and name the block.
  auto pic = picture(1024, 1024, [&](uint32_t x, uint32_t y) { return colour(x / 8, y / 8); });
  auto icon = icon_pixels(pic, 1, {});
  for (uint32_t r = 0; r < 128; ++r) {
    for (uint32_t c = 0; c < 128; ++c) {
      Rgba8 want = colour(c, r);
      const uint8_t* got = &icon[(r * 128 + c) * 4];
      ASSERT_EQ(got[0], want.r) << c << "," << r;
      ASSERT_EQ(got[1], want.g) << c << "," << r;
      ASSERT_EQ(got[2], want.b) << c << "," << r;
      ASSERT_EQ(got[3], 255);
    }
  }
}

TEST(IconPixels, ColoursUnderTransparentPixelsDoNotBleed) {
  // 1000 wide: icon pixels straddle the border between invisible red and opaque blue.
  auto pic = picture(1000, 1000, [](uint32_t x, auto) {
    return x < 497 ? Rgba8{255, 0, 0, 0} : Rgba8{0, 0, 255, 255};
  });
  // Each icon pixel covers 1000 / 128 = 7.8125 source pixels, so column 63 spans 492.2 to 500 and
  // contains the border at 497. Its colour must be weighted by alpha: pure blue at partial
  // opacity, with no red from the invisible side.
  auto icon = icon_pixels(pic, 1, {});
  bool straddled = false;
  for (uint32_t c = 0; c < 128; ++c) {
    const uint8_t* p = &icon[(64 * 128 + c) * 4];
    // A fully transparent pixel has no visible colour to check.
    if (p[3] == 0) continue;
    EXPECT_EQ(p[0], 0) << c;
    EXPECT_EQ(p[2], 255) << c;
    straddled = straddled || (p[3] > 0 && p[3] < 255);
  }
  // Without a partly transparent pixel in the row the checks above would prove nothing about
  // blending.
  EXPECT_TRUE(straddled);
}

TEST(IconPixels, ZoomThreeEnlargesBilinearly) {
  // Black left half, white right half; at zoom 3 the crop spans x 100..200, so the two icon
  // pixels around x 150 blend.
  auto pic = picture(300, 300, [](uint32_t x, auto) {
    uint8_t v = x < 150 ? 0 : 255;
    return Rgba8{v, v, v, 255};
  });
  // The crop is 100 source pixels, 0.78125 for each icon pixel. Column 63 has its centre at 100 +
  // 63.5 × 0.78125 = 149.61, which is 0.11 of the way from the centre of pixel 149 to that of 150,
  // and 0.11 × 255 gives 28. Column 64 lies 0.89 of the way and gives 227. Columns 62 and 65 fall
  // between two pixels of equal colour.
  auto icon = icon_pixels(pic, 3, {});
  EXPECT_EQ(icon[(10 * 128 + 62) * 4], 0);
  EXPECT_EQ(icon[(10 * 128 + 63) * 4], 28);
  EXPECT_EQ(icon[(10 * 128 + 64) * 4], 227);
  EXPECT_EQ(icon[(10 * 128 + 65) * 4], 255);
}

TEST(IconText, TheProducedIconDecodesBackToItsPixels) {
  auto pic = picture(256, 256, [](uint32_t x, uint32_t y) {
    return Rgba8{static_cast<uint8_t>(x), static_cast<uint8_t>(y), 90, 255};
  });
  // A zoom and an offset away from their defaults, so the comparison below fails if either is lost
  // on the way to the PNG.
  auto url = produce_icon(pic, 1.5f, {10, -5});
  ASSERT_TRUE(url.ok()) << url.error().to_string();
  ASSERT_EQ(url->rfind("data:image/png;base64,", 0), 0u);
  // 22 is the length of the "data:image/png;base64," prefix checked above.
  auto png = base::base64_decode(std::string_view(*url).substr(22));
  ASSERT_TRUE(png.ok());
  png_image image;
  std::memset(&image, 0, sizeof image);
  // libpng's simplified reader needs a zeroed struct with the version set. The output format is
  // chosen after the header is read and before the pixels are, because PNG_IMAGE_SIZE depends on
  // it.
  image.version = PNG_IMAGE_VERSION;
  ASSERT_TRUE(png_image_begin_read_from_memory(&image, png->data(), png->size()));
  image.format = PNG_FORMAT_RGBA;
  std::vector<uint8_t> read(PNG_IMAGE_SIZE(image));
  ASSERT_TRUE(png_image_finish_read(&image, nullptr, read.data(), 0, nullptr));
  EXPECT_EQ(image.width, 128u);
  EXPECT_EQ(read, icon_pixels(pic, 1.5f, {10, -5}));
  auto shown = decode_icon(*url);
  ASSERT_TRUE(shown);
  EXPECT_EQ((*shown)->width, 128u);
}

TEST(IconText, OnlySmallCanonicalPngDataUrlsAreShown) {
  auto icon_of = [](uint32_t side) {
    auto px = fill(side, side, [](auto, auto) { return Rgba8{1, 1, 1, 255}; });
    return std::string(kIconPrefix) + base::base64_encode(png_bytes(px, side, side));
  };
  std::string good = icon_of(128);
  std::string padded = good + std::string(90001 - good.size(), 'A');
  // The last quantum spelled with bits set past the final byte: the same bytes to a lenient
  // decoder, but not the canonical text.
  std::string bytes = png_bytes(fill(8, 8, [](auto, auto) { return Rgba8{1, 1, 1, 255}; }), 8, 8);
  while (bytes.size() % 3 != 1) bytes.push_back('\0');
  std::string encoded = base::base64_encode(bytes);
  // With one byte left over, the text ends in two characters and "==", so the third from the end
  // is the second of the pair. Only its top two bits carry data; adding one sets a spare bit,
  // turning "A" into "B" or "g" into "h".
  ++encoded[encoded.size() - 3];
  std::string non_canonical = std::string(kIconPrefix) + encoded;
  struct Row {
    const char* name;
    std::string text;
    bool shown;
  };
  const Row rows[] = {
      {"128 px", good, true},
      {"129 px", icon_of(129), false},
      {"90001 bytes", padded, false},
      {"non-canonical Base64", non_canonical, false},
      {"not a PNG data URL", "data:image/jpeg;base64," + good.substr(22), false},
      {"empty", "", false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(decode_icon(row.text).has_value(), row.shown);
  }
}

TEST(IconCacheTest, EachIconTextIsDecodedOnce) {
  auto px = fill(4, 4, [](auto, auto) { return Rgba8{5, 6, 7, 255}; });
  const std::string icon = std::string(kIconPrefix) + base::base64_encode(png_bytes(px, 4, 4));
  // All fifty rooms share one icon text, yet 50 decodes are expected below: the cache keeps its
  // entries by room id, not by text.
  std::vector<store::SavedRoom> rooms(50);
  for (size_t i = 0; i < rooms.size(); ++i) {
    rooms[i].id = "r" + std::to_string(i);
    rooms[i].icon = icon;
  }
  IconCache cache;
  // Twenty syncs without a change must cost no more decodes than the first one.
  for (int frame = 0; frame < 20; ++frame) cache.sync(rooms);
  EXPECT_EQ(cache.decodes(), 50u);
  EXPECT_EQ(cache.size(), 50u);
  ASSERT_TRUE(cache.get("r7"));

  auto px2 = fill(4, 4, [](auto, auto) { return Rgba8{9, 9, 9, 255}; });
  rooms[7].icon = std::string(kIconPrefix) + base::base64_encode(png_bytes(px2, 4, 4));
  rooms[8].icon.reset();
  rooms.pop_back();
  // Only r7 has a new text, so the count rises by one to 51. r8 has lost its icon and r49, the
  // last room, is gone, which leaves 48 entries.
  cache.sync(rooms);
  EXPECT_EQ(cache.decodes(), 51u);
  EXPECT_FALSE(cache.get("r8"));
  EXPECT_FALSE(cache.get("r49"));
  EXPECT_EQ(cache.size(), 48u);
  // A text that does not decode gets no entry and is tried again at the next sync.
  rooms[0].icon = "data:image/png;base64,@@@@";
  cache.sync(rooms);
  cache.sync(rooms);
  EXPECT_FALSE(cache.get("r0"));
  // 51 and one failed attempt in each of the two syncs; failures count as decodes too. The good
  // entry r0 had before is gone as well.
  EXPECT_EQ(cache.decodes(), 53u);
}

}  // namespace
}  // namespace fenla_desktop::room_settings
