/*
 * Turns incoming video frames into full-range biplanar pixel buffers and hands them to the views.
 * on_frame keeps a native buffer of that format as it is and sends the other frames through
 * convert, which fills a pooled buffer. Both paths then keep the picture as latest_, present it,
 * count it and signal a re-render, in that order, so a woken view finds the new picture. Readers
 * take their own reference through latest(), and view_of ties that reference and a read lock to
 * the life of the view.
 */
#include "fenla_desktop/call/video_slot.h"

#include <algorithm>
#include <cmath>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "base/log.h"
#include "fenla_core/pixel_buffer.h"
#include "fenla_rtc/video_frame.h"
#include "livekit/types.h"

namespace fenla_desktop::video_mac {
namespace {

const base::log::Logger& log() {
  static const auto logger = base::log::get("fenla_desktop::video");
  return logger;
}

// One fifteenth of a second, rounded down to whole nanoseconds.
constexpr std::chrono::nanoseconds kLimitedInterval{66'666'666};

uint8_t clamp_byte(double v) { return uint8_t(std::clamp(v, 0.0, 255.0)); }

RangeTables make_tables() {
  RangeTables t;
  for (int v = 0; v < 256; ++v) {
    // Truncation toward zero, as the players we match do it: chroma below 128 moves a step
    // toward the middle.
    t.luma[size_t(v)] = clamp_byte(std::trunc((v - 16) * 255.0 / 219.0 + 0.5));
    // 127 gives -0.64, which truncates to 0 and lands on 128. 240 gives 128 + 128 = 256, which the
    // clamp brings to 255.
    t.chroma[size_t(v)] = clamp_byte(128.0 + std::trunc((v - 128) * 255.0 / 224.0 + 0.5));
  }
  return t;
}

}  // namespace

const RangeTables& range_tables() {
  // Built at the first call; the language makes this initialisation happen once even if several
  // threads arrive together.
  static const RangeTables tables = make_tables();
  return tables;
}

namespace {

#if defined(__SSE2__)
// The tables' mappings in integer arithmetic, 16 samples at a time: each one is the table's
// value for every input (the tests compare all 256).
//   luma    min(255, mulhi((v - 16) * 256 + 108, 9539) >> 5), 0 below 16;
//   chroma  128 + min(127, mulhi((v - 128) * 256 + 109, 583) >> 1) for v >= 128,
//           128 - min(128, mulhi((128 - v) * 256 - 116, 583) >> 1) below.
__m128i full_range_luma(__m128i v) {
  const __m128i zero = _mm_setzero_si128();
  // The saturating subtraction maps samples below 16 to 0, which the formula then keeps at 0.
  const __m128i x = _mm_subs_epu8(v, _mm_set1_epi8(16));
  auto half = [](__m128i x16) {
    // The largest x is 239, and 239 * 256 + 108 = 61292 fits 16 bits only as unsigned, hence the
    // unsigned multiply below. For a sample of 126, x is 110, the sum is 28268, its high product
    // 4114, and the shift by 5 gives 128.
    const __m128i a = _mm_add_epi16(_mm_slli_epi16(x16, 8), _mm_set1_epi16(108));
    return _mm_srli_epi16(_mm_mulhi_epu16(a, _mm_set1_epi16(short(9539))), 5);
  };
  // Packing saturates what lies above 255.
  return _mm_packus_epi16(half(_mm_unpacklo_epi8(x, zero)), half(_mm_unpackhi_epi8(x, zero)));
}

__m128i full_range_chroma(__m128i v) {
  const __m128i zero = _mm_setzero_si128();
  const __m128i mid = _mm_set1_epi8(char(0x80));
  // At most one of up and down is non-zero for a sample, and a zero side contributes nothing, so
  // one formula serves both directions without a branch.
  const __m128i up = _mm_subs_epu8(v, mid);    // v - 128, or 0 below the middle
  const __m128i down = _mm_subs_epu8(mid, v);  // 128 - v, or 0 from the middle up
  auto half = [](__m128i up16, __m128i down16) {
    const __m128i m = _mm_set1_epi16(583);
    const __m128i a = _mm_add_epi16(_mm_slli_epi16(up16, 8), _mm_set1_epi16(109));
    // Saturation matters at down = 0: a plain subtraction would wrap to 65420 and pull the sample
    // down by the full 128.
    const __m128i b = _mm_subs_epu16(_mm_slli_epi16(down16, 8), _mm_set1_epi16(116));
    // The caps keep the result within 0 to 255: 128 + 127 at the top and 128 - 128 at the bottom.
    const __m128i rise = _mm_min_epi16(_mm_srli_epi16(_mm_mulhi_epu16(a, m), 1), _mm_set1_epi16(127));
    const __m128i fall = _mm_min_epi16(_mm_srli_epi16(_mm_mulhi_epu16(b, m), 1), _mm_set1_epi16(128));
    return _mm_sub_epi16(_mm_add_epi16(_mm_set1_epi16(128), rise), fall);
  };
  return _mm_packus_epi16(half(_mm_unpacklo_epi8(up, zero), _mm_unpacklo_epi8(down, zero)),
                          half(_mm_unpackhi_epi8(up, zero), _mm_unpackhi_epi8(down, zero)));
}
#endif

}  // namespace

void i420_to_full_range_biplanar(const PlanarSource& src, uint32_t width, uint32_t height,
                                 uint8_t* luma, size_t luma_stride, uint8_t* chroma,
                                 size_t chroma_stride) {
  const auto& t = range_tables();
  for (uint32_t row = 0; row < height; ++row) {
    const uint8_t* in = src.y + row * src.stride_y;
    uint8_t* out = luma + row * luma_stride;
    uint32_t x = 0;
#if defined(__SSE2__)
    // Whole blocks of 16 go through the vector code and the rest through the table. A width of 35
    // takes two blocks and three lookups; both give the same values, so no seam shows.
    for (; x + 16 <= width; x += 16) {
      const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + x));
      _mm_storeu_si128(reinterpret_cast<__m128i*>(out + x), full_range_luma(v));
    }
#endif
    for (; x < width; ++x) out[x] = t.luma[in[x]];
  }
  // Odd sizes round up so that the last column and row have chroma: 5 × 3 luma samples need 3
  // pairs in 2 rows.
  const uint32_t rows = (height + 1) / 2;
  const uint32_t pairs = std::max(1u, (width + 1) / 2);
  for (uint32_t row = 0; row < rows; ++row) {
    const uint8_t* u = src.u + row * src.stride_u;
    const uint8_t* v = src.v + row * src.stride_v;
    uint8_t* out = chroma + row * chroma_stride;
    uint32_t x = 0;
#if defined(__SSE2__)
    for (; x + 16 <= pairs; x += 16) {
      const __m128i cb = full_range_chroma(_mm_loadu_si128(reinterpret_cast<const __m128i*>(u + x)));
      const __m128i cr = full_range_chroma(_mm_loadu_si128(reinterpret_cast<const __m128i*>(v + x)));
      // Interleaving the low and then the high eight samples writes 16 pairs, U first, into 32
      // bytes.
      _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 2 * x), _mm_unpacklo_epi8(cb, cr));
      _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 2 * x + 16), _mm_unpackhi_epi8(cb, cr));
    }
#endif
    for (; x < pairs; ++x) {
      out[2 * x] = t.chroma[u[x]];
      out[2 * x + 1] = t.chroma[v[x]];
    }
  }
}

VideoSink::VideoSink(std::string name, bool limited,
                     base::async::mpsc::Sender<base::async::Unit> ready)
    : ready_(std::move(ready)),
      name_(std::move(name)),
      interval_(limited ? kLimitedInterval : std::chrono::nanoseconds{0}),
      created_(base::async::clock::now()) {}

VideoSink::~VideoSink() {
  if (latest_) apple::CVPixelBufferRelease(latest_);
}

apple::CVPixelBufferRef VideoSink::latest() const {
  std::lock_guard lock(latest_mutex_);
  // The reference is taken under the lock; otherwise keep could swap the buffer out and release it
  // between the read and the retain.
  return latest_ ? apple::CVPixelBufferRetain(latest_) : nullptr;
}

apple::CVPixelBufferRef latest_frame(const VideoSink& sink) { return sink.latest(); }

namespace {

// Whether `pixels` is a kind the views draw; locks it for reading and describes its planes in
// `view` (no copy). The caller unlocks it.
bool lock_for_view(apple::CVPixelBufferRef pixels, kiln::PixelBuffer& view) {
  const auto format = apple::CVPixelBufferGetPixelFormatType(pixels);
  const bool biplanar = format == apple::kCVPixelFormatType_420YpCbCr8BiPlanarFullRange;
  // The format is tested before the lock is tried, so a false result leaves nothing to unlock.
  if ((!biplanar && format != apple::kCVPixelFormatType_32BGRA) ||
      apple::CVPixelBufferLockBaseAddress(pixels, apple::kCVPixelBufferLock_ReadOnly) !=
          apple::kCVReturnSuccess)
    return false;
  view.format =
      biplanar ? kiln::PixelBuffer::Format::Nv12FullRange : kiln::PixelBuffer::Format::Bgra;
  view.width = uint32_t(apple::CVPixelBufferGetWidth(pixels));
  view.height = uint32_t(apple::CVPixelBufferGetHeight(pixels));
  if (biplanar) {
    for (int p = 0; p < 2; ++p) {
      view.strides[p] = uint32_t(apple::CVPixelBufferGetBytesPerRowOfPlane(pixels, size_t(p)));
      view.external[p] = static_cast<const uint8_t*>(
          apple::CVPixelBufferGetBaseAddressOfPlane(pixels, size_t(p)));
      // Sizes count whole strides, including the padding at the end of each row.
      view.external_sizes[p] =
          size_t(view.strides[p]) * apple::CVPixelBufferGetHeightOfPlane(pixels, size_t(p));
    }
  } else {
    view.strides[0] = uint32_t(apple::CVPixelBufferGetBytesPerRow(pixels));
    view.external[0] = static_cast<const uint8_t*>(apple::CVPixelBufferGetBaseAddress(pixels));
    view.external_sizes[0] = size_t(view.strides[0]) * view.height;
  }
  return true;
}

// Consumes one reference to `pixels` on every path: it is released at once if the buffer can't be
// shown, or else by the view's owner.
OwnedPixelBuffer view_of(apple::CVPixelBufferRef pixels,
                         std::shared_ptr<kiln::VideoSurface> pictures) {
  if (!pixels) return {};
  kiln::PixelBuffer view;
  if (!lock_for_view(pixels, view)) {
    apple::CVPixelBufferRelease(pixels);
    return {};
  }
  view.pictures = std::move(pictures);
  // Runs when the last copy of the owner goes. The unlock comes first because the release may free
  // the buffer.
  view.owner = std::shared_ptr<const void>(pixels, [](const void* p) {
    auto* b = static_cast<apple::CVPixelBufferRef>(const_cast<void*>(p));
    apple::CVPixelBufferUnlockBaseAddress(b, apple::kCVPixelBufferLock_ReadOnly);
    apple::CVPixelBufferRelease(b);
  });
  return OwnedPixelBuffer(pixel_buffer_create(std::move(view)));
}

}  // namespace

OwnedPixelBuffer view_frame(const VideoSink& sink) {
  return view_of(sink.latest(), sink.pictures());
}

OwnedPixelBuffer view_pixels(apple::CVPixelBufferRef pixels) { return view_of(pixels, nullptr); }

// Borrows the buffer without touching its reference count, so a reference held elsewhere must
// outlast the call.
void VideoSink::present(apple::CVPixelBufferRef buffer) {
  kiln::PixelBuffer view;
  if (!lock_for_view(buffer, view)) return;
  pictures_->present(view);
  apple::CVPixelBufferUnlockBaseAddress(buffer, apple::kCVPixelBufferLock_ReadOnly);
}

void VideoSink::keep(apple::CVPixelBufferRef buffer) {
  apple::CVPixelBufferRef old;
  {
    std::lock_guard lock(latest_mutex_);
    // Only the swap is under the lock; the old buffer is released after it, so readers don't wait
    // for that.
    old = std::exchange(latest_, buffer);
  }
  if (old) apple::CVPixelBufferRelease(old);
}

void VideoSink::count_first(const char* how, uint32_t width, uint32_t height) {
  // Counts each kept picture, though only the first is logged.
  if (frames_.fetch_add(1) == 0)
    log().info("first frame ({}) track={} width={} height={}", how, name_, width, height);
}

void VideoSink::on_frame(const livekit::VideoFrame& frame) {
  std::unique_ptr<fenla_rtc::I420Buffer> native_planes;
  if (frame.native) {
    apple::CVPixelBufferRef pixels = fenla_rtc::native_buffer_to_platform_image_buffer(*frame.native);
    // Only this format can be kept as it is. Other native buffers go on to the planar conversion
    // below.
    if (pixels && apple::CVPixelBufferGetPixelFormatType(pixels) ==
                      apple::kCVPixelFormatType_420YpCbCr8BiPlanarFullRange) {
      // keep takes over a reference, so one is added for it here.
      apple::CVPixelBufferRetain(pixels);
      const auto w = uint32_t(apple::CVPixelBufferGetWidth(pixels));
      const auto h = uint32_t(apple::CVPixelBufferGetHeight(pixels));
      note_size(w, h);
      keep(pixels);
      present(pixels);
      // Counted once kept: a view that read the count before the picture has that one or newer.
      count_first("zero-copy", w, h);
      notify_frame();
      return;
    }
    native_planes = frame.native->to_i420();
    if (!native_planes) return;  // no planar form: nothing to show
    // Negative sizes become 0 and are dropped below instead of wrapping to huge unsigned values.
    const auto w = uint32_t(std::max(0, native_planes->width()));
    const auto h = uint32_t(std::max(0, native_planes->height()));
    if (w == 0 || h == 0) return;
    convert({native_planes->data_y(), size_t(native_planes->stride_y()), native_planes->data_u(),
             size_t(native_planes->stride_u()), native_planes->data_v(),
             size_t(native_planes->stride_v())},
            w, h);
    return;
  }
  if (!frame.buffer) return;
  const auto& b = *frame.buffer;
  if (b.width == 0 || b.height == 0) return;
  // A short plane would be read past its end.
  const size_t cw = b.chroma_width(), ch = b.chroma_height();
  if (b.y.size() < size_t(b.width) * b.height || b.u.size() < cw * ch || b.v.size() < cw * ch)
    return;
  // These planes have no row padding, so each stride equals the plane's width.
  convert({b.y.data(), b.width, b.u.data(), cw, b.v.data(), cw}, b.width, b.height);
}

void VideoSink::convert(const PlanarSource& src, uint32_t width, uint32_t height) {
  note_size(width, height);
  apple::CVPixelBufferRef buffer = nullptr;
  {
    std::lock_guard lock(pool_mutex_);
    // The pool makes buffers of one size, so a new frame size replaces it. If that fails, pool_
    // stays null, this frame is dropped and the next one tries again.
    if (!pool_ || pool_->width() != width || pool_->height() != height) {
      pool_.reset();
      auto made = fenla_core::pixel_buffer::PixelBufferPool::with_format(
          width, height, apple::kCVPixelFormatType_420YpCbCr8BiPlanarFullRange);
      if (made)
        pool_ = std::make_unique<fenla_core::pixel_buffer::PixelBufferPool>(std::move(*made));
    }
    if (!pool_) return;
    buffer = pool_->create_pixel_buffer();
  }
  if (!buffer) return;
  if (apple::CVPixelBufferLockBaseAddress(buffer, 0) != apple::kCVReturnSuccess) {
    apple::CVPixelBufferRelease(buffer);
    return;
  }
  i420_to_full_range_biplanar(
      src, width, height, static_cast<uint8_t*>(apple::CVPixelBufferGetBaseAddressOfPlane(buffer, 0)),
      apple::CVPixelBufferGetBytesPerRowOfPlane(buffer, 0),
      static_cast<uint8_t*>(apple::CVPixelBufferGetBaseAddressOfPlane(buffer, 1)),
      apple::CVPixelBufferGetBytesPerRowOfPlane(buffer, 1));
  // Written and unlocked before keep, since from then on other threads can get the buffer through
  // latest().
  apple::CVPixelBufferUnlockBaseAddress(buffer, 0);
  keep(buffer);
  // latest_ now owns the buffer. It stays alive during this call because frames arrive on one
  // thread at a time, so no other keep can replace it.
  present(buffer);
  count_first("converted on CPU", width, height);
  notify_frame();
}

void VideoSink::notify_frame() {
  if (interval_.count() != 0) {
    const auto since = base::async::clock::now() - created_;
    const uint64_t e =
        since.count() < 0
            ? 0
            : uint64_t(std::chrono::duration_cast<std::chrono::microseconds>(since).count());
    const uint64_t last = last_notify_us_.load();
    const auto interval_us =
        uint64_t(std::chrono::duration_cast<std::chrono::microseconds>(interval_).count());
    // 0 means no signal has been sent yet. After a signal at 100,000 µs, a frame at 133,333 is
    // held back and one at 166,666 passes, as the interval is 66,666 µs. A held-back frame is
    // still kept as the newest picture.
    if (last != 0 && (e > last ? e - last : 0) < interval_us) return;
    // At least 1, so that a signal in the first microsecond is not mistaken for none.
    last_notify_us_.store(std::max<uint64_t>(e, 1));
  }
  base::async::Unit signal{};
  (void)ready_.try_send(signal);  // full: the pending one covers this frame too
}

void VideoSink::note_size(uint32_t width, uint32_t height) {
  // Both numbers share one atomic, width in the upper half, so size() can't pair the width of one
  // frame with the height of another.
  const uint64_t packed = (uint64_t(width) << 32) | height;
  const uint64_t before = size_.exchange(packed);
  if (before != packed && log().enabled(base::log::Level::debug))
    log().debug("video size track={} width={} height={}", name_, width, height);
}

}  // namespace fenla_desktop::video_mac
