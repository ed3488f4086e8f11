/*
 * Decides whether a data URL holds an acceptable room icon. check_icon() runs the cheap tests of
 * length and prefix first, then decodes the Base64, and finally decodes() runs the picture through
 * libpng, which pulls its input from memory through read_bytes(). The pixels are discarded, and
 * every refusal carries the same message.
 */
#include "sim_product/icon.h"

#include <png.h>

#include <cstring>
#include <string>

#include "sim_product/secrets.h"

namespace sim::product {
namespace {

constexpr std::string_view kPrefix = "data:image/png;base64,";
// Counts the 22-character prefix too, which leaves room for 89976 Base64 characters, or 67482
// bytes of PNG.
constexpr size_t kMaxText = 90000;
constexpr uint32_t kMaxSide = 128;

struct Reader {
  const std::string* bytes;
  size_t at = 0;
};

void read_bytes(png_structp png, png_bytep out, png_size_t n) {
  auto* r = static_cast<Reader*>(png_get_io_ptr(png));
  // png_error does not return: quiet_error jumps back to the setjmp in decodes(), so the copy
  // below stays within the input.
  if (r->at + n > r->bytes->size()) png_error(png, "truncated");
  std::memcpy(out, r->bytes->data() + r->at, n);
  r->at += n;
}

// Pictures from outside are refused quietly: the answer says why, the log need not.
void quiet_error(png_structp png, png_const_charp) { png_longjmp(png, 1); }
void quiet_warning(png_structp, png_const_charp) {}

// Decodes the whole picture, so a broken stream is caught, within the size limits.
bool decodes(const std::string& bytes) {
  // The size test comes first because png_sig_cmp reads eight bytes.
  if (bytes.size() < 8 || png_sig_cmp(reinterpret_cast<png_const_bytep>(bytes.data()), 0, 8) != 0) {
    return false;
  }
  png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, nullptr, quiet_error, quiet_warning);
  if (!png) return false;
  png_infop info = png_create_info_struct(png);
  if (!info) {
    png_destroy_read_struct(&png, nullptr, nullptr);
    return false;
  }
  Reader reader{&bytes};
  std::string rows;
  bool ok = false;
  // libpng reports errors by longjmp; nothing with a destructor lives between here and there
  // except `rows`, which is declared outside.
  if (setjmp(png_jmpbuf(png)) == 0) {
    png_set_read_fn(png, &reader, read_bytes);
    // With these limits png_read_info rejects a larger picture from its header, before `rows` is
    // sized.
    png_set_user_limits(png, kMaxSide, kMaxSide);
    png_set_chunk_malloc_max(png, 1 << 20);
    png_read_info(png, info);
    // These four settings turn every colour type into 8-bit RGBA, so a row takes 4 * w bytes and
    // the largest picture 65536.
    png_set_expand(png);
    png_set_strip_16(png);
    png_set_gray_to_rgb(png);
    png_set_add_alpha(png, 0xff, PNG_FILLER_AFTER);
    // Interlaced pictures need seven passes over the same rows, others one.
    int passes = png_set_interlace_handling(png);
    png_read_update_info(png, info);
    png_uint_32 w = png_get_image_width(png, info);
    png_uint_32 h = png_get_image_height(png, info);
    size_t stride = png_get_rowbytes(png, info);
    rows.resize(stride * h);
    for (int pass = 0; pass < passes; ++pass) {
      for (png_uint_32 y = 0; y < h; ++y) {
        png_read_row(png, reinterpret_cast<png_bytep>(rows.data() + y * stride), nullptr);
      }
    }
    png_read_end(png, nullptr);
    // Set after the last call that can jump, so a libpng error leaves it false.
    ok = w > 0 && h > 0 && w <= kMaxSide && h <= kMaxSide;
  }
  png_destroy_read_struct(&png, &info, nullptr);
  return ok;
}

}  // namespace

base::Result<void> check_icon(std::string_view text) {
  const base::Error bad("The icon must be a PNG picture of at most 128 × 128 pixels.");
  if (text.size() > kMaxText || text.substr(0, kPrefix.size()) != kPrefix) return bad;
  auto bytes = base64_decode_canonical(text.substr(kPrefix.size()));
  if (!bytes || !decodes(*bytes)) return bad;
  return base::ok();
}

}  // namespace sim::product
