/*
 * Turns an image file into a small square PNG icon kept as text, and turns such text back into a
 * picture to draw. Loading reads the file under a size cap, picks a decoder from the leading
 * bytes, checks the dimensions before allocating pixels, then shrinks the result to the kept size
 * and turns it upright. The crop functions share one geometry, in which zoom and offset are
 * measured against the on-screen circle, so the icon cut from the picture matches the preview.
 * Straight RGBA is the working format throughout, and only the display copies are premultiplied
 * BGRA. The cache at the end keeps one decoded picture for a saved room as long as its icon text
 * stays the same.
 */
#include "fenla_desktop/room_settings/icon.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <jpeglib.h>
#include <libexif/exif-data.h>
#include <png.h>
#include <sys/stat.h>
#include <unistd.h>
#include <webp/decode.h>
#include <webp/demux.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <csetjmp>
#include <cstring>

#include "base/encoding.h"

namespace fenla_desktop::room_settings {

namespace {

constexpr uint64_t kMaxFileBytes = 10485760;
// On its own this would allow 8192 × 8192, about 67 million pixels, so large square pictures are
// stopped by kMaxPixels instead; this limit mainly catches long, thin ones.
constexpr uint32_t kMaxSide = 8192;
// Compared with the source's own bytes per pixel. A 16-bit RGBA PNG takes 8 bytes per pixel and so
// meets this limit at 12,582,912 pixels, before it reaches kMaxPixels.
constexpr uint64_t kMaxDecodedBytes = 100663296;
// At 4 bytes per pixel this comes to 96,000,000 bytes, just under kMaxDecodedBytes, so it bounds
// the RGBA buffer even for sources with fewer channels.
constexpr uint64_t kMaxPixels = 24000000;
constexpr uint32_t kKeptSide = 1024;
// Counts the whole text, prefix included, and is tested before any base64 is decoded.
constexpr size_t kMaxIconText = 90000;
constexpr uint64_t kMaxIconDecoded = 1048576;

constexpr const char* kWrongKind = "Choose a PNG, JPG or WebP image.";
constexpr const char* kTooBig = "Choose an image smaller than 10 MB.";
constexpr const char* kTooManyPixels = "Choose an image no larger than 24 megapixels.";

enum class Format { Png, Jpeg, WebP, Other };

// Goes by content alone, and shorter input falls through to Other. For WebP the four bytes between
// the two tags hold the RIFF size, which varies, so they are not compared.
Format sniff(std::string_view b) {
  if (b.size() >= 8 && b.substr(0, 8) == std::string_view("\x89PNG\r\n\x1a\n", 8))
    return Format::Png;
  if (b.size() >= 3 && b.substr(0, 3) == "\xFF\xD8\xFF") return Format::Jpeg;
  if (b.size() >= 12 && b.substr(0, 4) == "RIFF" && b.substr(8, 4) == "WEBP") return Format::WebP;
  return Format::Other;
}

// An RGBA picture and the EXIF orientation (1 = upright) that goes with it.
struct Decoded {
  std::vector<uint8_t> rgba;
  uint32_t width = 0;
  uint32_t height = 0;
  int orientation = 1;
};

// The caller chooses the bounds: a file picked by the user gets the large ones, a stored icon the
// small ones.
struct Limits {
  uint32_t max_side;
  uint64_t max_bytes;
};

// Meant to run on header fields before any pixel buffer exists. The sides are tested first, which
// keeps the product below small, and the multiplication starts in 64 bits so that it cannot wrap
// at 32.
base::Result<void> check_limits(uint32_t w, uint32_t h, uint64_t bytes_per_pixel, Limits limits) {
  if (w == 0 || h == 0) return base::Error("the image has no pixels");
  if (w > limits.max_side || h > limits.max_side)
    return base::Error(fmt::format("the image is {} × {}, larger than the {} × {} limit", w, h,
                                   limits.max_side, limits.max_side));
  uint64_t bytes = uint64_t{w} * h * bytes_per_pixel;
  if (bytes > limits.max_bytes)
    return base::Error(
        fmt::format("decoding needs {} bytes, over the limit of {}", bytes, limits.max_bytes));
  return base::ok();
}

// Each high byte is widened before its shift; shifted as a plain int, a first byte of 0x80 or more
// would run into the sign bit.
uint32_t be32(const unsigned char* p) {
  return uint32_t{p[0]} << 24 | uint32_t{p[1]} << 16 | uint32_t{p[2]} << 8 | p[3];
}

// The orientation tag of EXIF data (with or without the "Exif\0\0" header); 1 when absent.
int exif_orientation(std::string_view exif) {
  if (exif.empty()) return 1;
  std::string data;
  // libexif expects the header, but a PNG eXIf chunk starts directly with the TIFF data, so it is
  // put in front when absent.
  if (exif.substr(0, 6) != std::string_view("Exif\0\0", 6)) data.assign("Exif\0\0", 6);
  data.append(exif);
  ExifData* ed = exif_data_new_from_data(reinterpret_cast<const unsigned char*>(data.data()),
                                         static_cast<unsigned>(data.size()));
  if (!ed) return 1;
  int orientation = 1;
  // The entry belongs to ed, so its value is read out before the unref below. A tag of another
  // type or without components counts as absent.
  if (ExifEntry* e = exif_data_get_entry(ed, EXIF_TAG_ORIENTATION);
      e && e->format == EXIF_FORMAT_SHORT && e->components >= 1) {
    orientation = exif_get_short(e->data, exif_data_get_byte_order(ed));
  }
  exif_data_unref(ed);
  // Values outside 1 to 8 have no meaning in EXIF and are treated as upright.
  return orientation >= 1 && orientation <= 8 ? orientation : 1;
}

// PNG's header fields and its eXIf chunk, read from the chunks themselves.
struct PngInfo {
  uint32_t width = 0, height = 0;
  int bit_depth = 8, color_type = 0;
  // A view into the PNG bytes given to png_info, so it is valid only while they are.
  std::string_view exif;
};

// Walks the chunks without checking their CRCs or decompressing anything, which makes it cheap
// enough to run before the limits are known to hold. A truncated chunk ends the walk, and what was
// found up to there still counts.
base::Result<PngInfo> png_info(std::string_view b) {
  PngInfo info;
  // Skips the 8-byte signature, which is not checked here.
  size_t at = 8;
  bool header = false;
  // A chunk is a 4-byte length, a 4-byte type, the body and a 4-byte CRC, so 12 bytes is the
  // smallest one.
  while (at + 12 <= b.size()) {
    auto* p = reinterpret_cast<const unsigned char*>(b.data() + at);
    uint32_t length = be32(p);
    std::string_view type = b.substr(at + 4, 4);
    // Written as a subtraction, which the loop condition keeps from going below zero, instead of a
    // sum of at and an untrusted length.
    if (length > b.size() - at - 12) break;
    std::string_view body = b.substr(at + 8, length);
    if (type == "IHDR" && length >= 13) {
      auto* h = reinterpret_cast<const unsigned char*>(body.data());
      info.width = be32(h);
      info.height = be32(h + 4);
      info.bit_depth = h[8];
      info.color_type = h[9];
      header = true;
    } else if (type == "eXIf") {
      info.exif = body;
    } else if (type == "IDAT" && !info.exif.empty()) {
      break;
    } else if (type == "IEND") {
      break;
    }
    at += 12 + size_t{length};
  }
  if (!header) return base::Error("the PNG has no header");
  return info;
}

// The size of a source pixel, not of the RGBA output. 16-bit RGBA gives 4 × 16 / 8 = 8, while
// 1-bit grey gives 0 and is raised to 1 so that the byte limit still counts it.
uint64_t png_bytes_per_pixel(const PngInfo& info) {
  int channels = 1;
  switch (info.color_type) {
    case 2:
      channels = 3;
      break;
    case 4:
      channels = 2;
      break;
    case 6:
      channels = 4;
      break;
    default:
      channels = 1;
  }
  return std::max<uint64_t>(1, uint64_t(channels) * info.bit_depth / 8);
}

// The limits are tested on fields read by png_info, before libpng is asked for anything. Output is
// 8-bit RGBA whatever the source's depth and colour type.
base::Result<Decoded> decode_png(std::string_view bytes, Limits limits) {
  auto info = TRY(png_info(bytes));
  TRY(check_limits(info.width, info.height, png_bytes_per_pixel(info), limits));
  png_image image;
  std::memset(&image, 0, sizeof image);
  image.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_memory(&image, bytes.data(), bytes.size()))
    return base::Error(image.message);
  image.format = PNG_FORMAT_RGBA;
  Decoded out;
  out.width = image.width;
  out.height = image.height;
  // The limits were applied to png_info's numbers but the buffer is sized from libpng's, so the
  // two must agree; otherwise a file with, say, two IHDR chunks could be checked at one size and
  // decoded at another.
  if (out.width != info.width || out.height != info.height) {
    png_image_free(&image);
    return base::Error("the PNG header is inconsistent");
  }
  out.rgba.resize(PNG_IMAGE_SIZE(image));
  // A row stride of 0 means tightly packed rows, which is what Reducer, orient and the crop code
  // index by.
  if (!png_image_finish_read(&image, nullptr, out.rgba.data(), 0, nullptr)) {
    std::string message = image.message;
    png_image_free(&image);
    return base::Error(message);
  }
  out.orientation = exif_orientation(info.exif);
  return out;
}

// Fits a picture of full_w x full_h, given as in_w x in_h (decoded smaller, or as it is), into
// 1024 x 1024, each target pixel the area average of what it covers. Rows come one at a time
// in order, so a decoder can hand each over as it makes it and no whole picture is kept.
class Reducer {
 public:
  // Whether a picture of that full size is reduced at all.
  static bool needed(uint32_t full_w, uint32_t full_h) {
    return full_w > kKeptSide || full_h > kKeptSide;
  }

  // Needs in_w and in_h to be at least the target size, which keeps sx_ and sy_ at 1 or more; push
  // relies on that. The target comes from the full size, so a JPEG decoded smaller ends at the
  // same size as one decoded whole: 4000 × 3000 gives f = 0.256 and 1024 × 768 either way.
  Reducer(uint32_t in_w, uint32_t in_h, uint32_t full_w, uint32_t full_h)
      : in_w_(in_w), in_h_(in_h) {
    const double f = std::min(double(kKeptSide) / full_w, double(kKeptSide) / full_h);
    // The lower bound of 1 keeps very thin pictures alive: 8192 × 1 scales to a height of 0.125,
    // which would round to no rows at all.
    nw_ = std::max<uint32_t>(1, static_cast<uint32_t>(std::lround(f * full_w)));
    nh_ = std::max<uint32_t>(1, static_cast<uint32_t>(std::lround(f * full_h)));
    sx_ = double(in_w) / nw_;
    sy_ = double(in_h) / nh_;
    // One over the area of source a target pixel covers, turning the weighted sums into averages.
    scale_ = static_cast<float>(1.0 / (sx_ * sy_));
    // For each target column, the source columns and their weights, flat.
    tap_end_.resize(nw_);
    taps_.reserve(size_t(std::ceil(sx_) + 1) * nw_);
    // With 1500 source columns for 1024 targets, sx_ is about 1.465: target 0 takes column 0 with
    // weight 1 and column 1 with 0.465, and target 1 takes the other 0.535 of column 1 and 0.930
    // of column 2. The weights of each target add up to sx_.
    for (uint32_t c = 0; c < nw_; ++c) {
      double x0 = c * sx_, x1 = std::min<double>((c + 1) * sx_, in_w);
      for (auto x = static_cast<uint32_t>(x0); x < in_w && x < x1; ++x) {
        double w = std::min<double>(x + 1, x1) - std::max<double>(x, x0);
        if (w > 0) taps_.push_back({x, static_cast<float>(w)});
      }
      tap_end_[c] = static_cast<uint32_t>(taps_.size());
    }
    row_.resize(size_t{nw_} * 4);
    for (auto& a : acc_) a.assign(size_t{nw_} * 4, 0.0f);
    out_.width = nw_;
    out_.height = nh_;
    out_.rgba.resize(size_t{nw_} * nh_ * 4);
  }

  // Source row y (in order from 0), RGBA.
  void push(const uint8_t* src) {
    uint32_t t = 0;
    for (uint32_t c = 0; c < nw_; ++c) {
      float s[4] = {0, 0, 0, 0};
      // The taps are stored in column order, so t runs on from one target column to the next and
      // is never reset within a row.
      for (; t < tap_end_[c]; ++t) {
        const uint8_t* p = src + size_t{taps_[t].x} * 4;
        for (int k = 0; k < 4; ++k) s[k] += taps_[t].w * p[k];
      }
      for (int k = 0; k < 4; ++k) row_[size_t{c} * 4 + k] = s[k];
    }
    // The source row [y, y + 1) overlaps at most two target rows; a target row is written out
    // once its last source row is in.
    const uint32_t y = y_++;
    // Since sy_ is at least 1, a source row is no taller than a target row and can reach only this
    // one and the next.
    const auto first = static_cast<uint32_t>(y / sy_);
    for (uint32_t r = first; r < nh_ && r <= first + 1; ++r) {
      const double y0 = r * sy_, y1 = std::min<double>((r + 1) * sy_, in_h_);
      const double w = std::min<double>(y + 1, y1) - std::max<double>(y, y0);
      if (w <= 0) continue;
      // Neighbouring target rows can be open at once, so they alternate between two accumulators.
      std::vector<float>& acc = acc_[r % 2];
      for (size_t i = 0; i < acc.size(); ++i) acc[i] += static_cast<float>(w) * row_[i];
      // With sy_ = 1.465, target row 0 closes at source row 1, because 2 ≥ 1.465; that same source
      // row then gives its remaining 0.535 to target row 1. The cap of y1 at in_h_ lets the last
      // row close.
      if (y + 1 >= y1) {
        uint8_t* dst = out_.rgba.data() + size_t{r} * nw_ * 4;
        // Non-negative sums: adding a half and truncating rounds.
        for (size_t i = 0; i < acc.size(); ++i)
          dst[i] = static_cast<uint8_t>(std::min(acc[i] * scale_ + 0.5f, 255.0f));
        // Row r + 2 uses this accumulator next and must start from zero.
        std::fill(acc.begin(), acc.end(), 0.0f);
      }
    }
  }

  // Call once, after the last source row has been pushed; it moves the picture out and leaves the
  // reducer spent.
  Decoded take(int orientation) {
    out_.orientation = orientation;
    return std::move(out_);
  }

 private:
  // One source column and how much of its width falls inside the target column.
  struct Tap {
    uint32_t x;
    float w;
  };
  // y_ counts the rows pushed so far and is therefore the index of the next one; push takes no row
  // number, so a skipped or repeated row would shift the rest.
  uint32_t in_w_, in_h_, nw_ = 0, nh_ = 0, y_ = 0;
  double sx_ = 1, sy_ = 1;
  float scale_ = 1;
  std::vector<Tap> taps_;
  // For each target column, the index just past its last tap; its first tap is where the previous
  // column ended.
  std::vector<uint32_t> tap_end_;
  std::vector<float> row_;
  std::vector<float> acc_[2];
  Decoded out_;
};

// A whole decoded picture fitted into 1024 x 1024 (moved through when it fits already).
Decoded reduce(Decoded in) {
  if (!Reducer::needed(in.width, in.height)) return in;
  Reducer r(in.width, in.height, in.width, in.height);
  for (uint32_t y = 0; y < in.height; ++y) r.push(in.rgba.data() + size_t{y} * in.width * 4);
  return r.take(in.orientation);
}

// mgr has to stay the first member, since jpeg_fail gets back to the whole struct by casting the
// pointer to it.
struct JpegError {
  jpeg_error_mgr mgr;
  std::jmp_buf jump;
  char message[JMSG_LENGTH_MAX];
};

// libjpeg requires that error_exit does not return. The text is formatted before the jump, while
// cinfo still describes the error.
void jpeg_fail(j_common_ptr cinfo) {
  auto* err = reinterpret_cast<JpegError*>(cinfo->err);
  (*cinfo->err->format_message)(cinfo, err->message);
  std::longjmp(err->jump, 1);
}

// The APP1 "Exif" segment of a JPEG stream, before the image data.
std::string_view jpeg_exif(std::string_view b) {
  // Skips the two-byte start marker.
  size_t at = 2;
  while (at + 4 <= b.size()) {
    if (static_cast<unsigned char>(b[at]) != 0xFF) break;
    unsigned char marker = static_cast<unsigned char>(b[at + 1]);
    // Stops at the start of the scan data, where segments no longer follow one another by length,
    // or at the end of the image.
    if (marker == 0xDA || marker == 0xD9) break;
    size_t length =
        size_t{static_cast<unsigned char>(b[at + 2])} << 8 | static_cast<unsigned char>(b[at + 3]);
    // The length counts its own two bytes but not the marker. A length of 16 means 14 bytes of
    // body from at + 4 and the next marker at at + 18; a value under 2 would make the body size
    // wrap.
    if (length < 2 || at + 2 + length > b.size()) break;
    std::string_view body = b.substr(at + 4, length - 2);
    if (marker == 0xE1 && body.substr(0, 6) == std::string_view("Exif\0\0", 6)) return body;
    at += 2 + length;
  }
  return {};
}

// The two stages that call into libjpeg run in frames of their own holding nothing with a
// destructor, so a longjmp out of the library skips nothing; the C++ work happens between them.
bool jpeg_header(jpeg_decompress_struct& cinfo, JpegError& err, const unsigned char* data,
                 unsigned long size) {
  // Comes back here with a nonzero value when jpeg_fail jumps. Every function calling into the
  // library arms this again, because a jump buffer is dead once the function that set it has
  // returned.
  if (setjmp(err.jump)) return false;
  jpeg_create_decompress(&cinfo);
  jpeg_mem_src(&cinfo, data, size);
  jpeg_read_header(&cinfo, TRUE);
  // A libjpeg-turbo colour space that writes four bytes per pixel with alpha at 255, so a JPEG
  // comes out in the same layout as the other formats.
  cinfo.out_color_space = JCS_EXT_RGBA;
  jpeg_calc_output_dimensions(&cinfo);
  return true;
}

// Into `rgba` (row_bytes apart), or row by row through `reducer` when there is one, `rgba`
// then holding one row.
bool jpeg_pixels(jpeg_decompress_struct& cinfo, JpegError& err, unsigned char* rgba,
                 size_t row_bytes, Reducer* reducer) {
  if (setjmp(err.jump)) return false;
  jpeg_start_decompress(&cinfo);
  while (cinfo.output_scanline < cinfo.output_height) {
    // With a reducer the same single row is overwritten on each pass, which works because push has
    // used it up before the next read.
    JSAMPROW row = reducer ? rgba : rgba + size_t{cinfo.output_scanline} * row_bytes;
    jpeg_read_scanlines(&cinfo, &row, 1);
    if (reducer) reducer->push(rgba);
  }
  jpeg_finish_decompress(&cinfo);
  return true;
}

// Decodes at the smallest of libjpeg-turbo's scales (n/8) that still leaves at least the pixels
// the kept picture needs (the DCT does most of the reduction almost for free); reduce() does the
// rest.
bool jpeg_scale(jpeg_decompress_struct& cinfo, JpegError& err, unsigned num) {
  if (setjmp(err.jump)) return false;
  cinfo.scale_num = num;
  cinfo.scale_denom = 8;
  if (num < 8) {
    // Reduced again afterwards: the fast DCT and plain upsampling lose nothing that shows.
    cinfo.dct_method = JDCT_IFAST;
    cinfo.do_fancy_upsampling = FALSE;
  }
  // The caller sizes its row or picture from output_width and output_height before decompression
  // starts, so they must reflect the new scale by now.
  jpeg_calc_output_dimensions(&cinfo);
  return true;
}

// The numerator over 8 of the decode scale.
unsigned jpeg_numerator(uint32_t width, uint32_t height) {
  if (width <= kKeptSide && height <= kKeptSide) return 8;
  const double f = std::min(double(kKeptSide) / width, double(kKeptSide) / height);
  const auto need_w = static_cast<uint64_t>(std::lround(f * width));
  const auto need_h = static_cast<uint64_t>(std::lround(f * height));
  for (unsigned n = 1; n < 8; ++n) {
    // libjpeg rounds the scaled sides up.
    if ((uint64_t{width} * n + 7) / 8 >= need_w && (uint64_t{height} * n + 7) / 8 >= need_h)
      return n;
  }
  return 8;
}

// Runs the library stages in order: header, limits, scale, pixels. The limits are tested between
// header and pixels, when the size is known but no buffer has been allocated. On false, message
// says why and out is not to be used.
bool jpeg_run(std::string_view bytes, Limits limits, Decoded& out, std::string& message) {
  jpeg_decompress_struct cinfo{};  // destroying it uncreated does nothing
  JpegError err;
  cinfo.err = jpeg_std_error(&err.mgr);
  // Set after jpeg_std_error, which fills in every handler and would overwrite it.
  err.mgr.error_exit = jpeg_fail;
  err.message[0] = 0;
  // Frees the decompressor on every return below, whichever stage failed.
  struct Destroy {
    jpeg_decompress_struct& cinfo;
    ~Destroy() { jpeg_destroy_decompress(&cinfo); }
  } destroy{cinfo};
  if (!jpeg_header(cinfo, err, reinterpret_cast<const unsigned char*>(bytes.data()),
                   static_cast<unsigned long>(bytes.size()))) {
    message = err.message;
    return false;
  }
  if (auto ok = check_limits(cinfo.image_width, cinfo.image_height,
                             static_cast<uint64_t>(cinfo.num_components), limits);
      !ok.ok()) {
    message = ok.error().to_string();
    return false;
  }
  if (uint64_t{cinfo.image_width} * cinfo.image_height > kMaxPixels) {
    message = kTooManyPixels;
    return false;
  }
  if (!jpeg_scale(cinfo, err, jpeg_numerator(cinfo.image_width, cinfo.image_height))) {
    message = err.message;
    return false;
  }
  // Asks about the full size, not the decoded one, so that this choice agrees with the one made in
  // jpeg_numerator.
  if (Reducer::needed(cinfo.image_width, cinfo.image_height)) {
    // Reduced as it is decoded: only one decoded row at a time.
    Reducer reducer(cinfo.output_width, cinfo.output_height, cinfo.image_width,
                    cinfo.image_height);
    std::vector<uint8_t> row(size_t{cinfo.output_width} * 4);
    if (!jpeg_pixels(cinfo, err, row.data(), row.size(), &reducer)) {
      message = err.message;
      return false;
    }
    out = reducer.take(out.orientation);
    return true;
  }
  out.width = cinfo.output_width;
  out.height = cinfo.output_height;
  out.rgba.resize(size_t{out.width} * out.height * 4);
  if (!jpeg_pixels(cinfo, err, out.rgba.data(), size_t{out.width} * 4, nullptr)) {
    message = err.message;
    return false;
  }
  return true;
}

base::Result<Decoded> decode_jpeg(std::string_view bytes, Limits limits) {
  Decoded out;
  std::string message;
  if (!jpeg_run(bytes, limits, out, message)) return base::Error(message);
  // Set after decoding because jpeg_run may replace out as a whole. The orientation is not applied
  // here; load_image does that for all formats.
  out.orientation = exif_orientation(jpeg_exif(bytes));
  return out;
}

base::Result<Decoded> decode_webp(std::string_view bytes, Limits limits) {
  auto* data = reinterpret_cast<const uint8_t*>(bytes.data());
  int w = 0, h = 0;
  // Reads only the header, so the limits below are tested before the RGBA buffer is allocated.
  if (!WebPGetInfo(data, bytes.size(), &w, &h)) return base::Error("the WebP data is corrupt");
  TRY(check_limits(static_cast<uint32_t>(w), static_cast<uint32_t>(h), 4, limits));
  if (uint64_t(w) * uint64_t(h) > kMaxPixels) return base::Error(kTooManyPixels);
  Decoded out;
  out.width = static_cast<uint32_t>(w);
  out.height = static_cast<uint32_t>(h);
  out.rgba.resize(size_t{out.width} * out.height * 4);
  if (!WebPDecodeRGBAInto(data, bytes.size(), out.rgba.data(), out.rgba.size(), w * 4))
    return base::Error("the WebP data is corrupt");
  WebPData whole{data, bytes.size()};
  // The orientation is optional: if the container cannot be parsed or has no EXIF chunk, the
  // picture is kept and stays at 1.
  if (WebPDemuxer* demux = WebPDemux(&whole)) {
    WebPChunkIterator chunk;
    if (WebPDemuxGetChunk(demux, "EXIF", 1, &chunk)) {
      out.orientation = exif_orientation(
          std::string_view(reinterpret_cast<const char*>(chunk.chunk.bytes), chunk.chunk.size));
      WebPDemuxReleaseChunkIterator(&chunk);
    }
    WebPDemuxDelete(demux);
  }
  return out;
}

// The picture turned upright by its EXIF orientation.
Decoded orient(Decoded in) {
  // The result carries orientation 1, so turning it a second time changes nothing.
  const int o = in.orientation;
  if (o <= 1 || o > 8) return in;
  // Orientations 5 to 8 exchange rows and columns, so the output's width is the source's height.
  const bool swap = o >= 5;
  const uint32_t w = in.width, h = in.height;
  Decoded out;
  out.width = swap ? h : w;
  out.height = swap ? w : h;
  out.rgba.resize(in.rgba.size());
  for (uint32_t y = 0; y < out.height; ++y) {
    for (uint32_t x = 0; x < out.width; ++x) {
      // The source pixel shown at (x, y) once upright.
      uint32_t sx = 0, sy = 0;
      // Maps backwards from output to source, so each output pixel is written exactly once. With
      // orientation 6 and a source 3 wide and 2 high, the output is 2 × 3; its (0, 0) comes from
      // source (0, 1), the bottom left, and its (1, 0) from (0, 0), which is a quarter turn
      // clockwise.
      switch (o) {
        case 2:
          sx = w - 1 - x;
          sy = y;
          break;
        case 3:
          sx = w - 1 - x;
          sy = h - 1 - y;
          break;
        case 4:
          sx = x;
          sy = h - 1 - y;
          break;
        case 5:
          sx = y;
          sy = x;
          break;
        case 6:
          sx = y;
          sy = h - 1 - x;
          break;
        case 7:
          sx = w - 1 - y;
          sy = h - 1 - x;
          break;
        case 8:
          sx = w - 1 - y;
          sy = x;
          break;
      }
      std::memcpy(&out.rgba[(size_t{y} * out.width + x) * 4], &in.rgba[(size_t{sy} * w + sx) * 4],
                  4);
    }
  }
  return out;
}

std::string lower(std::string s) {
  // tolower is undefined for negative values, which a plain char can hold for non-ASCII bytes in a
  // name.
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// Clamps before the cast, since converting an out-of-range float to uint8_t is undefined.
uint8_t round_channel(float v) {
  return static_cast<uint8_t>(std::clamp(std::round(v), 0.0f, 255.0f));
}

}  // namespace

base::Result<CropImage> load_image(const std::filesystem::path& path) {
  const std::string name = path.filename().string();
  const auto dot = name.rfind('.');
  // A name that only starts with a dot, such as .png, counts as having no extension. The extension
  // merely admits the file; the decoder is chosen from the content, so a JPEG named .png still
  // loads.
  const std::string ext = dot == std::string::npos || dot == 0 ? "" : lower(name.substr(dot + 1));
  if (ext != "png" && ext != "jpg" && ext != "jpeg" && ext != "webp")
    return base::Error(kWrongKind);

  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return base::Error(std::strerror(errno));
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    // Saved first, because close may change errno.
    int e = errno;
    ::close(fd);
    return base::Error(std::strerror(e));
  }
  // Turns away a large file before a buffer of its size is allocated; the count after the loop
  // covers one that grows while it is read.
  if (static_cast<uint64_t>(st.st_size) > kMaxFileBytes) {
    ::close(fd);
    return base::Error(kTooBig);
  }
  // Room for the size it has and a byte more; a file that grows meanwhile is read on, up to the
  // limit and a byte.
  std::string bytes(static_cast<size_t>(st.st_size) + 1, '\0');
  size_t got = 0;
  while (got < bytes.size()) {
    ssize_t n = ::read(fd, bytes.data() + got, bytes.size() - got);
    // A full buffer means there may be more. A file of 100 bytes starts with room for 101; if it
    // has grown enough to fill that, the room becomes 202 and so on, up to one byte past the
    // limit.
    if (n > 0 && got + static_cast<size_t>(n) == bytes.size() && bytes.size() <= kMaxFileBytes) {
      got += static_cast<size_t>(n);
      bytes.resize(std::min<size_t>(bytes.size() * 2, kMaxFileBytes + 1));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      int e = errno;
      ::close(fd);
      return base::Error(std::strerror(e));
    }
    if (n == 0) break;
    got += static_cast<size_t>(n);
  }
  ::close(fd);
  // The buffer stops at limit + 1, so reaching that last byte is enough to know the file is too
  // big.
  if (got > kMaxFileBytes) return base::Error(kTooBig);
  bytes.resize(got);

  const Limits limits{kMaxSide, kMaxDecodedBytes};
  base::Result<Decoded> decoded = base::Error(kWrongKind);
  switch (sniff(std::string_view(bytes).substr(0, 16))) {
    case Format::Png: {
      // decode_png has no pixel cap, as it also serves stored icons, so it is applied here. If the
      // header cannot be read, decode_png runs into the same failure and reports it.
      auto info = png_info(bytes);
      if (info.ok()) {
        if (auto ok = check_limits(info->width, info->height, png_bytes_per_pixel(*info), limits);
            !ok.ok())
          return std::move(ok).error();
        if (uint64_t{info->width} * info->height > kMaxPixels) return base::Error(kTooManyPixels);
      }
      decoded = decode_png(bytes, limits);
      break;
    }
    case Format::Jpeg:
      decoded = decode_jpeg(bytes, limits);
      break;
    case Format::WebP:
      decoded = decode_webp(bytes, limits);
      break;
    case Format::Other:
      return base::Error(kWrongKind);
  }
  if (!decoded.ok()) return std::move(decoded).error();
  // Reduced first, so that turning touches at most 1024 × 1024 pixels. A JPEG was already reduced
  // while decoding and passes through unchanged.
  Decoded upright = orient(reduce(std::move(*decoded)));
  CropImage out;
  out.width = upright.width;
  out.height = upright.height;
  out.pixels = std::move(upright.rgba);
  // Only this copy is premultiplied; out.pixels stays straight RGBA, which icon_pixels needs.
  out.display = display_image(out.pixels.data(), out.width, out.height);
  return out;
}

// Swaps red and blue and multiplies by alpha, with 127 added so the division rounds: a channel of
// 200 at alpha 128 gives (25600 + 127) / 255 = 100. The input must hold width × height tightly
// packed pixels.
DisplayImage display_image(const uint8_t* rgba, uint32_t width, uint32_t height) {
  auto img = std::make_shared<kiln::RenderImage>();
  img->width = width;
  img->height = height;
  img->stride = width * 4;
  img->pixels.resize(size_t{width} * height * 4);
  for (size_t i = 0; i < size_t{width} * height; ++i) {
    const uint8_t* s = rgba + i * 4;
    uint8_t* d = img->pixels.data() + i * 4;
    const unsigned a = s[3];
    d[0] = static_cast<uint8_t>((s[2] * a + 127) / 255);
    d[1] = static_cast<uint8_t>((s[1] * a + 127) / 255);
    d[2] = static_cast<uint8_t>((s[0] * a + 127) / 255);
    d[3] = static_cast<uint8_t>(a);
  }
  return img;
}

// Screen units per source pixel. At zoom 1 the shorter side exactly spans the circle, at zoom 2 it
// is twice as long. Both sides must be nonzero.
float crop_scale(uint32_t width, uint32_t height, float zoom) {
  return zoom * kCropCircle / static_cast<float>(std::min(width, height));
}

// Keeps the circle covered by the picture. An offset of 0 is centred, so each direction may use
// half of what sticks out; at zoom 1 the shorter side has nothing to spare and its offset is
// forced to 0.
kiln::Point clamp_crop(uint32_t width, uint32_t height, float zoom, kiln::Point offset) {
  const float s = crop_scale(width, height, zoom);
  const float over_x = std::max(static_cast<float>(width) * s - kCropCircle, 0.0f);
  const float over_y = std::max(static_cast<float>(height) * s - kCropCircle, 0.0f);
  return {std::clamp(offset.x, -over_x / 2, over_x / 2),
          std::clamp(offset.y, -over_y / 2, over_y / 2)};
}

// Cuts the square around the circle out of the picture and resamples it to kIconSide. The caller
// makes sure that the picture is not empty and that its buffer matches its size, as pixels are
// read without bounds checks.
std::vector<uint8_t> icon_pixels(const CropImage& image, float zoom, kiln::Point offset) {
  const auto W = static_cast<float>(image.width), H = static_cast<float>(image.height);
  const float m = std::min(W, H);
  // The crop's side in source pixels. For 1000 × 800 at zoom 2 it is 400, and with no offset the
  // square starts at (300, 200).
  const float side = m / zoom;
  // The same value crop_scale gives, here used to turn screen offsets back into source pixels.
  const float s = kCropCircle / side;
  // Subtracted because dragging the picture to the right uncovers what lies further left in it.
  const float ox = (W - side) / 2 - offset.x / s;
  const float oy = (H - side) / 2 - offset.y / s;
  const float step = side / static_cast<float>(kIconSide);
  const float eps = std::numeric_limits<float>::epsilon();
  std::vector<uint8_t> out(size_t{kIconSide} * kIconSide * 4, 0);
  auto P = [&](uint32_t x, uint32_t y, int k) {
    return static_cast<float>(image.pixels[(size_t{y} * image.width + x) * 4 + k]);
  };
  for (uint32_t r = 0; r < kIconSide; ++r) {
    for (uint32_t c = 0; c < kIconSide; ++c) {
      uint8_t* d = out.data() + (size_t{r} * kIconSide + c) * 4;
      // Above one source pixel per icon pixel, the whole footprint is averaged so that no detail
      // is skipped; at or below it, the four nearest pixels are blended.
      if (step > 1) {
        const float x0 = std::clamp(ox + c * step, 0.0f, W);
        const float x1 = std::clamp(ox + (c + 1) * step, x0, W);
        const float y0 = std::clamp(oy + r * step, 0.0f, H);
        const float y1 = std::clamp(oy + (r + 1) * step, y0, H);
        float sum[3] = {0, 0, 0}, alpha = 0, weight = 0;
        const auto xa = static_cast<uint32_t>(std::floor(x0));
        const auto xb = static_cast<uint32_t>(std::ceil(x1));
        const auto ya = static_cast<uint32_t>(std::floor(y0));
        const auto yb = static_cast<uint32_t>(std::ceil(y1));
        // The footprint's column weights are the same on every row; a kept picture is at most
        // 1024 wide, so a footprint spans at most 10 columns.
        float wx[64];
        // Bounds the writes to the fixed array above.
        const uint32_t columns = std::min<uint32_t>(xb - xa, 64);
        for (uint32_t i = 0; i < columns; ++i) {
          const float x = static_cast<float>(xa + i);
          wx[i] = std::min(x + 1.0f, x1) - std::max(x, x0);
        }
        for (uint32_t y = ya; y < yb; ++y) {
          const float wy = std::min(y + 1.0f, y1) - std::max(static_cast<float>(y), y0);
          const uint8_t* p = image.pixels.data() + (size_t{y} * image.width + xa) * 4;
          for (uint32_t i = 0; i < columns; ++i, p += 4) {
            const float w = wx[i] * wy;
            const float a = p[3];
            // Colour is weighted by alpha too, so transparent pixels do not tint their neighbours.
            const float v = w * a / 255.0f;
            sum[0] += v * p[0];
            sum[1] += v * p[1];
            sum[2] += v * p[2];
            alpha += w * a;
            weight += w;
          }
        }
        // Half opaque red and half transparent blue give a red sum of 127.5 and norm 0.5, so the
        // colour is pure red and the alpha rounds to 128. The eps floor makes a fully transparent
        // footprint come out as 0 instead of dividing by zero.
        const float norm = std::max(alpha / 255.0f, eps);
        for (int k = 0; k < 3; ++k) d[k] = round_channel(sum[k] / norm);
        d[3] = round_channel(alpha / std::max(weight, eps));
      } else {
        // Samples at pixel centres, and the − 0.5 below turns a position into an index. With step
        // 0.5 and ox 0, column 1 lies at 0.75, so qx is 0.25: three quarters of pixel 0 and one
        // quarter of pixel 1.
        const float px = ox + (c + 0.5f) * step, py = oy + (r + 0.5f) * step;
        const float qx = std::clamp(std::clamp(px / W, 0.0f, 1.0f) * W - 0.5f, 0.0f, W - 1);
        const float qy = std::clamp(std::clamp(py / H, 0.0f, 1.0f) * H - 0.5f, 0.0f, H - 1);
        const auto x = static_cast<uint32_t>(std::floor(qx));
        const auto y = static_cast<uint32_t>(std::floor(qy));
        const float fx = qx - static_cast<float>(x), fy = qy - static_cast<float>(y);
        // At the last column or row the neighbour is the pixel itself, which keeps the reads
        // inside the picture.
        const uint32_t x2 = std::min(x + 1, image.width - 1),
                       y2 = std::min(y + 1, image.height - 1);
        for (int k = 0; k < 4; ++k) {
          d[k] = round_channel((1 - fx) * (1 - fy) * P(x, y, k) + (1 - fx) * fy * P(x, y2, k) +
                               fx * (1 - fy) * P(x2, y, k) + fx * fy * P(x2, y2, k));
        }
      }
    }
  }
  return out;
}

base::Result<std::string> produce_icon(const CropImage& image, float zoom, kiln::Point offset) {
  // This is the check icon_pixels depends on, as it indexes the buffer by width and height.
  if (image.width == 0 || image.height == 0 ||
      image.pixels.size() != size_t{image.width} * image.height * 4)
    return base::Error("the picture has no pixels");
  std::vector<uint8_t> pixels = icon_pixels(image, zoom, offset);
  png_image png;
  std::memset(&png, 0, sizeof png);
  png.version = PNG_IMAGE_VERSION;
  png.width = kIconSide;
  png.height = kIconSide;
  png.format = PNG_FORMAT_RGBA;
  // One pass: the buffer is sized for the worst case, so the encoder runs once.
  png_alloc_size_t size = PNG_IMAGE_PNG_SIZE_MAX(png);
  std::string file(size, '\0');
  if (!png_image_write_to_memory(&png, file.data(), &size, 0, pixels.data(), 0, nullptr))
    return base::Error(png.message);
  // The call has replaced size with the length actually written; the unused tail must go before
  // encoding.
  file.resize(size);
  return std::string(kIconPrefix) + base::base64_encode(file);
}

// Gives nullopt for anything that is not a well-formed icon, so callers need only one fallback.
// Only PNG is accepted, the one format produce_icon writes, and no side may exceed kIconSide.
std::optional<DisplayImage> decode_icon(std::string_view text) {
  if (text.size() < kIconPrefix.size() || text.size() > kMaxIconText ||
      text.substr(0, kIconPrefix.size()) != kIconPrefix)
    return std::nullopt;
  auto bytes = base::base64_decode(text.substr(kIconPrefix.size()));
  if (!bytes.ok() || sniff(*bytes) != Format::Png) return std::nullopt;
  auto decoded = decode_png(*bytes, Limits{kIconSide, kMaxIconDecoded});
  if (!decoded.ok()) return std::nullopt;
  return display_image(decoded->rgba.data(), decoded->width, decoded->height);
}

// Brings the cache in line with the given rooms: stale entries are dropped first, so in the second
// pass an existing entry is known to be current and is not decoded again.
void IconCache::sync(const std::vector<store::SavedRoom>& rooms) {
  // Holds pointers into rooms, valid only during this call. If an id occurs twice, the first room
  // is the one compared.
  std::unordered_map<std::string, const store::SavedRoom*> by_id;
  for (const auto& r : rooms) by_id.emplace(r.id, &r);
  std::erase_if(entries_, [&](const auto& entry) {
    auto it = by_id.find(entry.first);
    // The text is kept beside the picture for this comparison: a changed icon drops the entry here
    // and is decoded anew below, while a removed one just goes.
    return it == by_id.end() || !it->second->icon || *it->second->icon != entry.second.first;
  });
  for (const auto& r : rooms) {
    if (!r.icon || entries_.count(r.id)) continue;
    // Counts attempts, including those that fail and leave no entry.
    ++decodes_;
    if (auto image = decode_icon(*r.icon)) entries_.emplace(r.id, std::pair(*r.icon, *image));
  }
}

// Never decodes; a room has a picture only after a sync in which its icon could be read.
std::optional<DisplayImage> IconCache::get(const std::string& room_id) const {
  auto it = entries_.find(room_id);
  if (it == entries_.end()) return std::nullopt;
  return it->second.second;
}

}  // namespace fenla_desktop::room_settings
