/*
 * Turns audio and video frames into binary media messages and back. The two encoders share head()
 * for the common prefix, then append their own fields through a Writer; decode_media and
 * peek_media walk the same layout with a Reader, so a change of field order has to be made on both
 * sides. Two helpers beside them measure the level of samples and shrink an image. Nothing is kept
 * between calls.
 */
#include "livekit/internal/wire.h"

#include <libyuv/scale.h>

#include <cmath>
#include <cstring>

namespace livekit::wire {
namespace {

class Writer {
 public:
  explicit Writer(size_t reserve) { out_.reserve(reserve); }
  void u8(uint8_t v) { out_.push_back(static_cast<char>(v)); }
  void u16(uint16_t v) { put(&v, 2); }
  void u32(uint32_t v) { put(&v, 4); }
  void i64(int64_t v) { put(&v, 8); }
  void bytes(const void* p, size_t n) { out_.append(static_cast<const char*>(p), n); }
  std::string take() { return std::move(out_); }

 private:
  // Little-endian hosts only (x86-64, arm64): the value's bytes are its wire bytes.
  void put(const void* p, size_t n) { out_.append(static_cast<const char*>(p), n); }
  std::string out_;
};

// Reads fields in order from bytes it does not own. pos_ never passes the end of the input, so the
// subtractions of it cannot wrap, and a read that fails leaves both the position and the output as
// they were.
class Reader {
 public:
  explicit Reader(std::string_view in) : in_(in) {}
  bool u8(uint8_t& v) { return get(&v, 1); }
  bool u16(uint16_t& v) { return get(&v, 2); }
  bool u32(uint32_t& v) { return get(&v, 4); }
  bool i64(int64_t& v) { return get(&v, 8); }
  // The view points into the input and is good only as long as those bytes are.
  bool view(size_t n, std::string_view& out) {
    if (in_.size() - pos_ < n) return false;
    out = in_.substr(pos_, n);
    pos_ += n;
    return true;
  }
  size_t left() const { return in_.size() - pos_; }

 private:
  // Copied with memcpy because fields fall at odd offsets: after a 5-byte sid the timestamp starts
  // at byte 7.
  bool get(void* p, size_t n) {
    if (in_.size() - pos_ < n) return false;
    std::memcpy(p, in_.data() + pos_, n);
    pos_ += n;
    return true;
  }
  std::string_view in_;
  size_t pos_ = 0;
};

// The sid may be at most 255 bytes long, as its length is written in one byte. A 4-byte sid makes
// a prefix of 1 + 1 + 4 + 8 = 14 bytes.
void head(Writer& w, char kind, std::string_view sid, int64_t ts) {
  w.u8(static_cast<uint8_t>(kind));
  w.u8(static_cast<uint8_t>(sid.size()));
  w.bytes(sid.data(), sid.size());
  w.i64(ts);
}

base::Error malformed(std::string_view what) {
  return base::Error("malformed media message: " + std::string(what));
}

}  // namespace

// The samples written come from f.data, the counts from the frame's fields, and decode_media
// refuses the message unless they agree: 480 samples per channel in stereo need 960 values, or
// 1920 bytes.
std::string encode_audio(std::string_view sid, const AudioFrame& f) {
  Writer w(2 + sid.size() + 8 + 10 + f.data.size() * 2);
  head(w, kAudio, sid, f.timestamp_us);
  w.u32(f.sample_rate);
  w.u16(static_cast<uint16_t>(f.num_channels));
  w.u32(f.samples_per_channel);
  w.bytes(f.data.data(), f.data.size() * sizeof(int16_t));
  return w.take();
}

// Needs a buffer. The planes go out with no row padding and no lengths of their own; the decoder
// finds their borders from width and height alone.
std::string encode_video(std::string_view sid, const VideoFrame& f) {
  const I420Buffer& b = *f.buffer;
  Writer w(2 + sid.size() + 8 + 10 + b.y.size() + b.u.size() + b.v.size());
  head(w, kVideo, sid, f.timestamp_us);
  w.u32(b.width);
  w.u32(b.height);
  w.u16(static_cast<uint16_t>(f.rotation));
  w.bytes(b.y.data(), b.y.size());
  w.bytes(b.u.data(), b.u.size());
  w.bytes(b.v.data(), b.v.size());
  return w.take();
}

// The sid returned points into `bytes`. Only the kind and the sid are checked, so decode_media can
// still refuse a message that passes here.
std::optional<MediaHead> peek_media(std::string_view bytes) {
  Reader r(bytes);
  uint8_t kind, len;
  std::string_view sid;
  if (!r.u8(kind) || !r.u8(len) || !r.view(len, sid)) return std::nullopt;
  if (kind != kAudio && kind != kVideo) return std::nullopt;
  return MediaHead{static_cast<char>(kind), sid};
}

base::Result<Media> decode_media(std::string_view bytes) {
  Reader r(bytes);
  uint8_t kind, len;
  std::string_view sid;
  int64_t ts;
  if (!r.u8(kind) || !r.u8(len) || !r.view(len, sid) || !r.i64(ts)) return malformed("header");
  Media m;
  m.kind = static_cast<char>(kind);
  m.track_sid = std::string(sid);
  if (m.kind == kAudio) {
    uint32_t rate, samples;
    uint16_t channels;
    if (!r.u32(rate) || !r.u16(channels) || !r.u32(samples)) return malformed("audio header");
    // Widened before multiplying, so the product is not cut to 32 bits. The size must match
    // exactly before anything is allocated, and zero channels are refused apart, since 480 samples
    // of 0 channels would otherwise match an empty body.
    size_t count = size_t(samples) * channels;
    if (channels == 0 || r.left() != count * sizeof(int16_t)) return malformed("audio samples");
    std::string_view raw;
    (void)r.view(r.left(), raw);
    m.audio.data.resize(count);
    // An empty frame has no buffer to copy into: memcpy wants real pointers even for no bytes.
    if (count != 0) std::memcpy(m.audio.data.data(), raw.data(), raw.size());
    m.audio.sample_rate = rate;
    m.audio.num_channels = channels;
    m.audio.samples_per_channel = samples;
    m.audio.timestamp_us = ts;
    return m;
  }
  if (m.kind == kVideo) {
    uint32_t width, height;
    uint16_t rotation;
    if (!r.u32(width) || !r.u32(height) || !r.u16(rotation)) return malformed("video header");
    if (width == 0 || height == 0 || width > 16384 || height > 16384) return malformed("video size");
    if (rotation != 0 && rotation != 90 && rotation != 180 && rotation != 270) {
      return malformed("video rotation");
    }
    auto buf = std::make_shared<I420Buffer>();
    buf->width = width;
    buf->height = height;
    size_t luma = size_t(width) * height;
    // For 640 by 480 the luma is 307200 bytes and each chroma plane 320 * 240 = 76800, so exactly
    // 460800 bytes must be left.
    size_t chroma = size_t(buf->chroma_width()) * buf->chroma_height();
    if (r.left() != luma + 2 * chroma) return malformed("video planes");
    std::string_view y, u, v;
    (void)r.view(luma, y);
    (void)r.view(chroma, u);
    (void)r.view(chroma, v);
    buf->y.assign(y.begin(), y.end());
    buf->u.assign(u.begin(), u.end());
    buf->v.assign(v.begin(), v.end());
    m.video.rotation = static_cast<VideoRotation>(rotation);
    m.video.timestamp_us = ts;
    m.video.buffer = std::move(buf);
    return m;
  }
  return malformed("kind");
}

// Summed in double, where the squares of a long block cannot overflow. For 3 and -4 the sum is 25,
// the mean 12.5 and the result about 3.54.
double rms(std::span<const int16_t> samples) {
  if (samples.empty()) return 0;
  double sum = 0;
  for (int16_t s : samples) sum += double(s) * s;
  return std::sqrt(sum / samples.size());
}

// A factor of 0 or 1 gives a plain copy, which also keeps zero out of the divisions. Sides round
// down but never below 1: 1281 by 3 with factor 4 becomes 320 by 1.
std::shared_ptr<I420Buffer> decimate(const I420Buffer& in, uint32_t factor) {
  if (factor <= 1) return std::make_shared<I420Buffer>(in);
  uint32_t w = std::max<uint32_t>(1, in.width / factor);
  uint32_t h = std::max<uint32_t>(1, in.height / factor);
  auto out = I420Buffer::create(w, h);
  // Each output pixel is the mean of the input pixels it covers.
  libyuv::I420Scale(in.y.data(), int(in.width), in.u.data(), int(in.chroma_width()), in.v.data(),
                    int(in.chroma_width()), int(in.width), int(in.height), out->y.data(), int(w),
                    out->u.data(), int(out->chroma_width()), out->v.data(),
                    int(out->chroma_width()), int(w), int(h), libyuv::kFilterBox);
  return out;
}

}  // namespace livekit::wire
