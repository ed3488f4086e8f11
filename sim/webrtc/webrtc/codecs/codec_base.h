// What the video encoders and decoders share: a pool of encoded images (pictures are pooled by
// yuv_buffers.h's pools), a guard that catches two threads in one codec, and
// base classes that do the interface's bookkeeping around each library's own calls.
//
// Threads: as the codecs': one thread at a time; the buffers handed out may travel anywhere.
#pragma once

#include <algorithm>
#include <atomic>
#include <cassert>
#include <cstdint>
#include <span>
#include <thread>
#include <vector>

#include "webrtc/codecs/video.h"
#include "webrtc/encoded_image.h"
#include "webrtc/video_codec.h"
#include "webrtc/yuv_buffers.h"

namespace webrtc::codecs {

// Byte buffers for encoded images; their capacity grows to the largest frame and stays.
class EncodedPool {
 public:
  explicit EncodedPool(std::size_t capacity = 8) : pool_(capacity) {}
  scoped_refptr<EncodedImageBuffer> Take(std::size_t size) {
    auto b = pool_.Take([] { return new RefCountedObject<EncodedImageBuffer>(0); },
                        [](const EncodedImageBuffer&) { return true; });
    b->Realloc(size);
    return b;
  }

 private:
  RefPool<EncodedImageBuffer> pool_;
};

// Marks a codec busy for one call; two threads inside at once is a caller's fault. The same
// thread may come back in (an encoder's callback may set its rates).
class UseGuard {
 public:
  explicit UseGuard(std::atomic<std::thread::id>& owner) : owner_(owner) {
    std::thread::id none;
    if (owner_.compare_exchange_strong(none, std::this_thread::get_id())) {
      entered_ = true;
    } else {
      assert(none == std::this_thread::get_id() && "codec used by two threads at once");
    }
  }
  ~UseGuard() {
    if (entered_) owner_.store(std::thread::id());
  }
  UseGuard(const UseGuard&) = delete;
  UseGuard& operator=(const UseGuard&) = delete;

 private:
  std::atomic<std::thread::id>& owner_;
  bool entered_ = false;
};

// Whether the frame types ask for a key frame, or hold only kEmptyFrame (skip the frame).
inline bool WantsKeyFrame(const std::vector<VideoFrameType>* types) {
  return types && std::find(types->begin(), types->end(), VideoFrameType::kVideoFrameKey) !=
                      types->end();
}
inline bool SkipFrame(const std::vector<VideoFrameType>* types) {
  return types && !types->empty() &&
         std::all_of(types->begin(), types->end(),
                     [](VideoFrameType t) { return t == VideoFrameType::kEmptyFrame; });
}

// The encoders' common part: settings, callback, rates, the frame checks before encoding and
// the encoded image after. A subclass opens its library for a size and encodes one picture.
class EncoderBase : public VideoEncoder {
 public:
  ~EncoderBase() override = default;
  int InitEncode(const VideoCodec* codec, const Settings& settings) final;
  int RegisterEncodeCompleteCallback(EncodedImageCallback* callback) final;
  int Release() final;
  int Encode(const VideoFrame& frame, const std::vector<VideoFrameType>* types) final;
  void SetRates(const RateControlParameters& parameters) final;
  EncoderInfo GetEncoderInfo() const final;

 protected:
  EncoderBase(VideoCodecType type, VideoCodecOptions options)
      : type_(type), options_(std::move(options)) {}
  // Opens the library for pictures of this size (closing what was open); false on failure.
  virtual bool Open(int width, int height) = 0;
  virtual void Close() = 0;
  // The rates changed (bitrate_bps(), fps()); called only while open.
  virtual void OnRates() = 0;
  // Encodes the picture and calls Deliver or Dropped; a video codec code.
  virtual int EncodePicture(const VideoFrame& frame, const I420BufferInterface& picture,
                            bool key) = 0;

  int Deliver(const VideoFrame& frame, std::span<const std::uint8_t> bytes, bool key, int qp);
  int Dropped(const VideoFrame& frame);

  std::uint32_t bitrate_bps() const { return bitrate_bps_; }
  double fps() const { return fps_; }
  int cores() const { return cores_; }
  bool frame_drop_enabled() const { return frame_drop_; }
  int width() const { return width_; }
  int height() const { return height_; }

 private:
  VideoCodecType type_;
  VideoCodecOptions options_;
  std::atomic<std::thread::id> busy_{};
  EncodedImageCallback* callback_ = nullptr;
  bool initialized_ = false;
  bool open_ = false;
  bool first_ = true;
  int cores_ = 1;
  bool frame_drop_ = false;
  int width_ = 0, height_ = 0;
  std::uint32_t bitrate_bps_ = 300000;
  double fps_ = 30;
  EncodedPool pool_;
};

// The planes of a decoded picture as a library hands them out.
struct DecodedPlanes {
  enum class Layout { kI420, kI422, kI444, kI010 } layout = Layout::kI420;
  const std::uint8_t* data[3] = {};
  int stride[3] = {};  // in bytes
  int width = 0, height = 0;
};

// The decoded frame of an encoded image: its timestamps and rotation over `picture`.
VideoFrame DecodedFrame(scoped_refptr<VideoFrameBuffer> picture, const EncodedImage& image);

// The decoders' common part: callback, key-frame bookkeeping, and the decoded frame out.
class DecoderBase : public VideoDecoder {
 public:
  std::int32_t RegisterDecodeCompleteCallback(DecodedImageCallback* callback) final {
    callback_ = callback;
    return WEBRTC_VIDEO_CODEC_OK;
  }
  std::string ImplementationName() const final { return options_.implementation_name; }

 protected:
  explicit DecoderBase(VideoCodecOptions options) : options_(std::move(options)) {}
  DecodedImageCallback* callback() const { return callback_; }
  // Copies the planes into a pooled I420 picture and hands it on as the frame of `image`.
  std::int32_t Deliver(const DecodedPlanes& planes, const EncodedImage& image);
  // Hands on a picture the decoder made as the frame of `image`, without a copy.
  std::int32_t Deliver(scoped_refptr<VideoFrameBuffer> picture, const EncodedImage& image) {
    VideoFrame frame = DecodedFrame(std::move(picture), image);
    callback_->Decoded(frame);
    return WEBRTC_VIDEO_CODEC_OK;
  }

  // Whether a unit may go to the library: a key frame always; a delta frame only after a key
  // frame and with nothing lost since (a loss waits for the next key frame).
  bool Admit(bool key, bool missing_frames) {
    if (key) return key_seen_ = true;
    if (missing_frames) key_seen_ = false;
    return key_seen_;
  }

  std::atomic<std::thread::id> busy_{};
  bool key_seen_ = false;

 private:
  VideoCodecOptions options_;
  DecodedImageCallback* callback_ = nullptr;
  I420BufferPool pictures_;
};


}  // namespace webrtc::codecs
