/*
 * Reads pictures from a capture device through FFmpeg and hands them out as full-range NV12 pixel
 * buffers. Capture::open opens the input and a decoder for its video stream; each next() then asks
 * the decoder for a picture, feeds it packets while it wants more, and converts what comes out.
 * The converter and the buffer pool are kept from picture to picture and rebuilt only when the
 * picture's properties change. All of this state is used without a lock, so calls to next() on one
 * Capture must not overlap.
 */
#include "apple/device_camera.h"

#include <chrono>
#include <cstring>
#include <fstream>
#include <thread>
#include <utility>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavdevice/avdevice.h>
#include <libavformat/avformat.h>
#include <libavutil/frame.h>
#include <libavutil/opt.h>
#include <libswscale/swscale.h>
}

#include "base/lazy_link.h"

namespace apple::devicecam {

namespace {

std::string av_words(int err) {
  char buf[AV_ERROR_MAX_STRING_SIZE] = {};
  av_strerror(err, buf, sizeof buf);
  return buf;
}

// Ends a blocking read inside FFmpeg once the reader is told to stop.
int interrupted(void* stop) {
  auto* flag = static_cast<const std::atomic<bool>*>(stop);
  return flag && flag->load() ? 1 : 0;
}

}  // namespace

// The size and rate are a wish, which opening may drop: 1280, 720 and 30 become
// video_size=1280x720 and framerate=30.
Source v4l2(const std::string& device, int width, int height, int fps) {
  return Source{"v4l2", device,
                {{"video_size", std::to_string(width) + "x" + std::to_string(height)},
                 {"framerate", std::to_string(fps)}}};
}

// Picks the lowest number, compared as a number: video2 wins over video10, which would come first
// as text. A directory that cannot be read gives no device rather than an exception.
std::optional<std::filesystem::path> find_device(const std::filesystem::path& dir) {
  std::optional<std::filesystem::path> best;
  long best_n = -1;
  std::error_code ec;
  for (std::filesystem::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (!name.starts_with("video") || name.size() == 5) continue;
    const std::string digits = name.substr(5);
    // At most six digits, so std::stol cannot overflow and throw.
    if (digits.find_first_not_of("0123456789") != std::string::npos || digits.size() > 6) continue;
    const long n = std::stol(digits);
    if (!best || n < best_n) {
      best = it->path();
      best_n = n;
    }
  }
  return best;
}

// For /dev/video0 this reads /sys/class/video4linux/video0/name. A missing file or an empty first
// line falls back to the device's path.
std::string device_name(const std::filesystem::path& device) {
  std::ifstream f("/sys/class/video4linux/" + device.filename().string() + "/name");
  std::string name;
  if (f && std::getline(f, name) && !name.empty()) return name;
  return device.string();
}

struct Capture::Impl {
  base::lazy_link::Hold ffmpeg{"FFmpeg"};  // first: FFmpeg stays loaded until the rest is freed
  AVFormatContext* format = nullptr;
  AVCodecContext* decoder = nullptr;
  AVPacket* packet = nullptr;
  AVFrame* frame = nullptr;
  SwsContext* scaler = nullptr;
  // What the present scaler was built for; it means nothing while `scaler` is null.
  int scaler_key[4] = {};  // width, height, format, full range
  // The session's pictures, reused once every holder (encoder, preview) has let go of them;
  // made anew when the device's picture size changes.
  CVPixelBufferPoolRef pool = nullptr;
  int pool_size[2] = {};
  int stream = -1;
  // Turns false once the device had to be opened without the wished size and rate.
  bool took_ask = true;
  // Set when the input has ended and the decoder is only giving up the pictures it still holds;
  // nothing is read after that.
  bool draining = false;

  // Also cleans up after an open() that failed halfway: FFmpeg's free functions accept pointers
  // that are still null.
  ~Impl() {
    CVPixelBufferPoolRelease(pool);
    sws_freeContext(scaler);
    av_frame_free(&frame);
    av_packet_free(&packet);
    avcodec_free_context(&decoder);
    avformat_close_input(&format);
  }

  int open_input(const Source& source, bool with_ask) {
    const AVInputFormat* input = av_find_input_format(source.format.c_str());
    if (!input) return AVERROR_DEMUXER_NOT_FOUND;
    format = avformat_alloc_context();
    if (!format) return AVERROR(ENOMEM);
    // A device without a picture ready answers "again" instead of blocking, so a stop is seen.
    format->flags |= AVFMT_FLAG_NONBLOCK;
    format->interrupt_callback.callback = &interrupted;
    // Null until next() supplies a flag, so `interrupted` lets everything during opening go on.
    format->interrupt_callback.opaque = nullptr;
    AVDictionary* options = nullptr;
    if (with_ask) {
      for (const auto& [k, v] : source.ask) av_dict_set(&options, k.c_str(), v.c_str(), 0);
    }
    const int r = avformat_open_input(&format, source.url.c_str(), input, &options);
    // FFmpeg leaves the entries that nothing recognised in `options`; they are dropped here
    // without an error.
    av_dict_free(&options);
    return r;  // on failure FFmpeg has freed the context and nulled it
  }

  base::Result<void> open(const Source& source) {
    // Again after FFmpeg was unloaded and loaded again: its list of devices is its own state.
    avdevice_register_all();
    int r = open_input(source, true);
    // A device may refuse the wished size or rate, so it is tried once more with its own defaults.
    // If that fails too, the second error is the one reported. Without wishes a retry would only
    // repeat the same call.
    if (r < 0 && !source.ask.empty()) {
      took_ask = false;
      r = open_input(source, false);
    }
    if (r < 0) return base::Error(av_words(r));
    if ((r = avformat_find_stream_info(format, nullptr)) < 0) return base::Error(av_words(r));
    stream = av_find_best_stream(format, AVMEDIA_TYPE_VIDEO, -1, -1, nullptr, 0);
    if (stream < 0) return base::Error("no video stream");
    const AVCodecParameters* par = format->streams[stream]->codecpar;
    const AVCodec* codec = avcodec_find_decoder(par->codec_id);
    if (!codec) return base::Error("no decoder for the device's pictures");
    decoder = avcodec_alloc_context3(codec);
    packet = av_packet_alloc();
    frame = av_frame_alloc();
    if (!decoder || !packet || !frame) return base::Error(av_words(AVERROR(ENOMEM)));
    if ((r = avcodec_parameters_to_context(decoder, par)) < 0) return base::Error(av_words(r));
    if ((r = avcodec_open2(decoder, codec, nullptr)) < 0) return base::Error(av_words(r));
    return {};
  }

  // The converter for pictures like the current one, made anew when they change.
  bool converter_for(int w, int h, int fmt, bool full_range) {
    if (scaler && w == scaler_key[0] && h == scaler_key[1] && fmt == scaler_key[2] &&
        int(full_range) == scaler_key[3]) {
      return true;
    }
    sws_freeContext(scaler);
    scaler = sws_alloc_context();
    if (!scaler) return false;
    // The ranges are set before the converter is made: set afterwards, a plain copy between two
    // 4:2:0 layouts ignores them.
    av_opt_set_int(scaler, "srcw", w, 0);
    av_opt_set_int(scaler, "srch", h, 0);
    // Source and destination sizes are equal: only the layout and the range change, never the
    // size.
    av_opt_set_int(scaler, "dstw", w, 0);
    av_opt_set_int(scaler, "dsth", h, 0);
    av_opt_set_int(scaler, "src_format", fmt, 0);
    av_opt_set_int(scaler, "dst_format", AV_PIX_FMT_NV12, 0);
    // For a limited-range source the values are stretched, luma 16 becoming 0 and 235 becoming
    // 255; a full-range source keeps its range.
    av_opt_set_int(scaler, "src_range", full_range ? 1 : 0, 0);
    av_opt_set_int(scaler, "dst_range", 1, 0);  // the session's pictures are full range
    av_opt_set_int(scaler, "sws_flags", SWS_BILINEAR, 0);
    if (sws_init_context(scaler, nullptr, nullptr) < 0) {
      sws_freeContext(scaler);
      scaler = nullptr;
      return false;
    }
    // Written only once the converter works. After a failure `scaler` is null, so the next picture
    // tries again whatever the key says.
    scaler_key[0] = w;
    scaler_key[1] = h;
    scaler_key[2] = fmt;
    scaler_key[3] = int(full_range);
    return true;
  }

  // The decoded picture as a new '420f' buffer; null when it cannot be converted.
  CVPixelBufferRef convert() {
    // Only a frame marked as full range counts as such; one that leaves its range unspecified is
    // taken as limited.
    if (!converter_for(frame->width, frame->height, frame->format,
                       frame->color_range == AVCOL_RANGE_JPEG)) {
      return nullptr;
    }
    if (!pool || pool_size[0] != frame->width || pool_size[1] != frame->height) {
      // Nulled as it is released, so that if making the new pool fails, the destructor does not
      // release the old one again.
      CVPixelBufferPoolRelease(std::exchange(pool, nullptr));
      NSDictionary attributes{
          {kCVPixelBufferPixelFormatTypeKey,
           std::int32_t(kCVPixelFormatType_420YpCbCr8BiPlanarFullRange)},
          {kCVPixelBufferWidthKey, std::int32_t(frame->width)},
          {kCVPixelBufferHeightKey, std::int32_t(frame->height)},
      };
      if (CVPixelBufferPoolCreate(nullptr, nullptr, &attributes, &pool) != kCVReturnSuccess) {
        return nullptr;
      }
      pool_size[0] = frame->width;
      pool_size[1] = frame->height;
    }
    CVPixelBufferRef out = nullptr;
    if (CVPixelBufferPoolCreatePixelBuffer(nullptr, pool, &out) != kCVReturnSuccess) return nullptr;
    std::uint8_t* planes[4] = {static_cast<std::uint8_t*>(CVPixelBufferGetBaseAddressOfPlane(out, 0)),
                               static_cast<std::uint8_t*>(CVPixelBufferGetBaseAddressOfPlane(out, 1)),
                               nullptr, nullptr};
    // Row lengths are asked of the buffer, not derived from the width, because rows may be padded.
    // Plane 0 is luma and plane 1 the interleaved chroma; NV12 has no others.
    int strides[4] = {int(CVPixelBufferGetBytesPerRowOfPlane(out, 0)),
                      int(CVPixelBufferGetBytesPerRowOfPlane(out, 1)), 0, 0};
    // sws_scale answers the number of rows written, so zero is a failure as well; the buffer then
    // goes back here, since no caller will get it.
    if (sws_scale(scaler, frame->data, frame->linesize, 0, frame->height, planes, strides) <= 0) {
      CVPixelBufferRelease(out);
      return nullptr;
    }
    return out;
  }

  // Blocks until there is something to answer: a picture, which the caller then owns; a null
  // picture with words, for an error or the end of the stream; or an entirely empty Frame, when a
  // stop was asked for.
  Frame next(const std::atomic<bool>& stop_flag) {
    format->interrupt_callback.opaque = const_cast<std::atomic<bool>*>(&stop_flag);
    for (;;) {
      if (stop_flag.load()) return {};
      // The decoder is asked before anything is read, since one packet may yield several pictures
      // and those must be taken out before the next is sent.
      int r = avcodec_receive_frame(decoder, frame);
      if (r >= 0) {
        CVPixelBufferRef picture = convert();
        av_frame_unref(frame);
        if (picture) return {picture, {}};
        continue;  // a picture that cannot be converted is skipped
      }
      if (r == AVERROR_EOF) return {nullptr, "end of stream"};
      if (r != AVERROR(EAGAIN)) return {nullptr, av_words(r)};
      // The decoder wants more but the input is finished; without this the loop would go back to
      // reading it.
      if (draining) return {nullptr, "end of stream"};
      r = av_read_frame(format, packet);
      if (r == AVERROR(EAGAIN)) {
        // Nothing from the device yet: look again shortly (a stop is seen within this pause).
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
        continue;
      }
      if (r < 0) {
        // A read broken off by `interrupted` also comes back as an error, so the flag is looked at
        // first to report a stop and not a failure.
        if (stop_flag.load()) return {};
        if (r != AVERROR_EOF) return {nullptr, av_words(r)};
        draining = true;
        // The null packet tells the decoder that no more will come, so it releases the pictures it
        // held back; the end is reported only after those.
        avcodec_send_packet(decoder, nullptr);
        continue;
      }
      if (packet->stream_index == stream) {
        r = avcodec_send_packet(decoder, packet);
        // A damaged packet costs only its own picture and the stream goes on; other decoder errors
        // end it. Packets of other streams are dropped unsent.
        if (r < 0 && r != AVERROR(EAGAIN) && r != AVERROR_INVALIDDATA) {
          av_packet_unref(packet);
          return {nullptr, av_words(r)};
        }
      }
      av_packet_unref(packet);
    }
  }
};

Capture::Capture(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Capture::~Capture() = default;

base::Result<std::unique_ptr<Capture>> Capture::open(const Source& source) {
  auto impl = std::make_unique<Impl>();
  // On failure the half-opened Impl is freed on return, so a Capture exists only with an open
  // decoder, which width() and height() rely on.
  if (auto opened = impl->open(source); !opened) return opened.error();
  return std::unique_ptr<Capture>(new Capture(std::move(impl)));
}

// The size the decoder reports, which differs from the wished one when the device chose its own.
int Capture::width() const { return impl_->decoder->width; }
int Capture::height() const { return impl_->decoder->height; }
bool Capture::took_ask() const { return impl_->took_ask; }

Capture::Frame Capture::next(const std::atomic<bool>& stop) { return impl_->next(stop); }

}  // namespace apple::devicecam
