/*
 * Reads the audio of a media file back as float PCM sample buffers, with FFmpeg doing the
 * demuxing, decoding and resampling. The asset opens the file briefly to list its tracks and
 * duration; a reader opens the same path again and keeps its own context. Calls go in order:
 * create the reader, add one output, start reading, then pull buffers from the output until it
 * answers null. The reader's Impl holds the shared state, and its status decides whether a pull
 * may go on. A request for an early stop waits in a mutex-guarded global until a reader starts.
 */
#include "apple/av_asset_reader.h"

#include <any>
#include <mutex>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/channel_layout.h>
#include <libavutil/opt.h>
#include <libswresample/swresample.h>
}

#include "base/lazy_link.h"

namespace apple {

namespace {

std::mutex g_m;
// The outer optional says whether a stop is pending, the int is how many buffers to hand out
// first, and the inner optional is the error to report, if any.
std::optional<std::pair<int, std::optional<NSError>>> g_early;

// Accepts a value stored as NSNumber or as double. A missing key or a value of another type, such
// as a plain int, gives the fallback.
double setting(const NSDictionary& d, const char* key, double fallback) {
  auto it = d.find(key);
  if (it == d.end()) return fallback;
  if (const auto* n = std::any_cast<NSNumber>(&it->second)) return n->doubleValue();
  if (const auto* n = std::any_cast<double>(&it->second)) return *n;
  return fallback;
}

struct Opened {
  base::lazy_link::Hold ffmpeg{"FFmpeg"};  // first: FFmpeg stays loaded until the rest is freed
  AVFormatContext* fc = nullptr;
  ~Opened() {
    if (fc) avformat_close_input(&fc);
  }
};

// Returns a negative FFmpeg code on failure and leaves *fc null then, so the owner's destructor
// has nothing to close a second time. Success may be a positive number, hence the callers' tests
// for < 0.
int open_file(const std::string& path, AVFormatContext** fc) {
  int r = avformat_open_input(fc, path.c_str(), nullptr, nullptr);
  if (r < 0) return r;
  if ((r = avformat_find_stream_info(*fc, nullptr)) < 0) avformat_close_input(fc);
  return r;
}

}  // namespace

std::shared_ptr<AVURLAsset> AVURLAsset::URLAssetWithURL_options(const NSURL& url,
                                                               const NSDictionary*) {
  auto asset = std::make_shared<AVURLAsset>();
  asset->path_ = url.path().str();
  Opened o;
  if (open_file(asset->path_, &o.fc) < 0) return asset;
  for (unsigned i = 0; i < o.fc->nb_streams; ++i) {
    const auto kind = o.fc->streams[i]->codecpar->codec_type;
    if (kind != AVMEDIA_TYPE_AUDIO && kind != AVMEDIA_TYPE_VIDEO) continue;
    auto t = std::make_shared<AVAssetTrack>();
    t->type_ = kind == AVMEDIA_TYPE_AUDIO ? AVMediaTypeAudio : AVMediaTypeVideo;
    // This is the position in the container, not among the kept tracks: if stream 0 is subtitles
    // and stream 1 is audio, the audio track gets 1. startReading uses it to index the streams
    // directly.
    t->index_ = int(i);
    asset->tracks_.push_back(std::move(t));
  }
  // FFmpeg counts the duration in millionths of a second, so 2.5 s becomes 2500000/1000000. An
  // unknown duration keeps the indefinite default.
  if (o.fc->duration != AV_NOPTS_VALUE && o.fc->duration >= 0) {
    asset->duration_ = CMTimeMake(o.fc->duration, AV_TIME_BASE);
  }
  return asset;
}

std::vector<std::shared_ptr<AVAssetTrack>> AVURLAsset::tracksWithMediaType(AVMediaType type) const {
  std::vector<std::shared_ptr<AVAssetTrack>> out;
  for (const auto& t : tracks_) {
    if (t->mediaType() == type) out.push_back(t);
  }
  return out;
}

CMTime AVURLAsset::duration() const { return duration_; }

struct AVAssetReader::Impl {
  base::lazy_link::Hold ffmpeg{"FFmpeg"};  // first: FFmpeg stays loaded until the rest is freed
  std::shared_ptr<AVURLAsset> asset;
  std::shared_ptr<AVAssetReaderTrackOutput> output;
  AVAssetReaderStatus status = AVAssetReaderStatusUnknown;
  std::optional<NSError> error;
  AVFormatContext* fc = nullptr;
  AVCodecContext* dec = nullptr;
  SwrContext* swr = nullptr;
  AVPacket* pkt = nullptr;
  AVFrame* frame = nullptr;
  int stream = -1;
  int rate = 16000;
  int channels = 1;
  bool eof = false;     // no more packets
  bool drained = false; // decoder and resampler flushed
  int handed = 0;
  std::optional<std::pair<int, std::optional<NSError>>> early;
  CMAudioFormatDescriptionRef format = nullptr;
  // Output frames handed out so far, which is also the next buffer's start time in units of
  // 1/rate.
  int64_t out_pts = 0;

  ~Impl() {
    if (format) CFRelease(format);
    if (frame) av_frame_free(&frame);
    if (pkt) av_packet_free(&pkt);
    if (swr) swr_free(&swr);
    if (dec) avcodec_free_context(&dec);
    if (fc) avformat_close_input(&fc);
  }

  // Sets status and error together. next() returns an empty vector both on failure and at the end,
  // so its caller tells them apart by this status.
  void fail(int averr) {
    status = AVAssetReaderStatusFailed;
    char buf[AV_ERROR_MAX_STRING_SIZE] = {};
    av_strerror(averr, buf, sizeof buf);
    error = NSError::errorWithDomain_code(AVFoundationErrorDomain, -11800,
                                          std::string("The operation could not be completed (") +
                                              buf + ")");
  }

  // Converted samples of the next decoded frame; empty at the end.
  std::vector<float> next();
};

// Asks the decoder for a frame first and feeds it a packet only when it wants more, looping until
// there are samples, the end or an error. Samples are interleaved, so the vector's size is frames
// times channels.
std::vector<float> AVAssetReader::Impl::next() {
  std::vector<float> out;
  for (;;) {
    int r = avcodec_receive_frame(dec, frame);
    if (r == 0) {
      // An upper bound that includes samples the resampler still holds. With two channels, a bound
      // of 400 reserves 800 floats; if 341 frames come out, the vector is cut to 682.
      const int cap = swr_get_out_samples(swr, frame->nb_samples);
      out.resize(std::size_t(std::max(cap, 0)) * channels);
      auto* dst = reinterpret_cast<uint8_t*>(out.data());
      int got = swr_convert(swr, &dst, cap, const_cast<const uint8_t**>(frame->extended_data),
                            frame->nb_samples);
      av_frame_unref(frame);
      if (got < 0) return fail(got), std::vector<float>{};
      out.resize(std::size_t(got) * channels);
      // The resampler may keep all of a short frame's input for itself. Returning the empty vector
      // here would be taken as the end of the track.
      if (!out.empty()) return out;
      continue;
    }
    if (r == AVERROR_EOF) {
      if (drained) return out;
      // The resampler's held-back tail goes out as one last buffer. The call after that meets the
      // decoder's EOF again and returns empty.
      drained = true;
      const int cap = swr_get_out_samples(swr, 0);
      out.resize(std::size_t(std::max(cap, 0)) * channels);
      auto* dst = reinterpret_cast<uint8_t*>(out.data());
      int got = cap > 0 ? swr_convert(swr, &dst, cap, nullptr, 0) : 0;
      out.resize(std::size_t(std::max(got, 0)) * channels);
      return out;
    }
    if (r != AVERROR(EAGAIN)) return fail(r), std::vector<float>{};
    if (eof) {
      // A null packet starts the decoder's drain: it gives up its delayed frames, then reports
      // EOF.
      avcodec_send_packet(dec, nullptr);
      continue;
    }
    r = av_read_frame(fc, pkt);
    if (r == AVERROR_EOF) {
      eof = true;
      continue;
    }
    if (r < 0) return fail(r), std::vector<float>{};
    // Packets of other streams are read and dropped, since the demuxer delivers the streams mixed.
    if (pkt->stream_index == stream) {
      r = avcodec_send_packet(dec, pkt);
      if (r < 0 && r != AVERROR(EAGAIN)) {
        av_packet_unref(pkt);
        return fail(r), std::vector<float>{};
      }
    }
    av_packet_unref(pkt);
  }
}

std::shared_ptr<AVAssetReaderTrackOutput>
AVAssetReaderTrackOutput::assetReaderTrackOutputWithTrack_outputSettings(
    std::shared_ptr<AVAssetTrack> track, NSDictionary settings) {
  auto o = std::make_shared<AVAssetReaderTrackOutput>();
  o->track_ = std::move(track);
  o->settings_ = std::move(settings);
  return o;
}

struct AVAssetReaderTrackOutput::Impl {
  // Weak because the reader's Impl owns the output, and a strong pointer back would keep both
  // alive for good. Once the reader is gone, copyNextSampleBuffer returns null.
  std::weak_ptr<AVAssetReader::Impl> reader;
};

CMSampleBufferRef AVAssetReaderTrackOutput::copyNextSampleBuffer() {
  auto r = impl_ ? impl_->reader.lock() : nullptr;
  if (!r || r->status != AVAssetReaderStatusReading) return nullptr;
  // With a count of 2, two buffers go out and the third call fails; with 0 the first call does.
  if (r->early && r->handed >= r->early->first) {
    r->status = AVAssetReaderStatusFailed;
    r->error = r->early->second;
    return nullptr;
  }
  std::vector<float> samples = r->next();
  if (r->status != AVAssetReaderStatusReading) return nullptr;
  if (samples.empty()) {
    r->status = AVAssetReaderStatusCompleted;
    return nullptr;
  }
  const std::size_t bytes = samples.size() * sizeof(float);
  CMBlockBufferRef block = nullptr;
  if (CMBlockBufferCreateWithMemoryBlock(nullptr, nullptr, bytes, nullptr, nullptr, 0, bytes,
                                         kCMBlockBufferAssureMemoryNowFlag, &block) != 0) {
    return nullptr;
  }
  CMBlockBufferReplaceDataBytes(samples.data(), block, 0, bytes);
  // Counts frames, not floats: 682 floats in stereo are 341.
  const CMItemCount n = CMItemCount(samples.size() / std::size_t(r->channels));
  CMSampleBufferRef out = nullptr;
  CMAudioSampleBufferCreateReadyWithPacketDescriptions(
      nullptr, block, r->format, n, CMTimeMake(r->out_pts, r->rate), nullptr, &out);
  CFRelease(block);
  // Times follow from the frames handed out, not from the file's timestamps: at 16000 Hz, the
  // buffer after 32000 frames starts at 2 s.
  r->out_pts += n;
  ++r->handed;
  return out;
}

std::shared_ptr<AVAssetReader> AVAssetReader::assetReaderWithAsset_error(
    std::shared_ptr<AVURLAsset> asset, NSError* error) {
  auto reader = std::make_shared<AVAssetReader>();
  reader->impl_ = std::make_shared<Impl>();
  int r = open_file(asset->path(), &reader->impl_->fc);
  if (r < 0) {
    if (error) {
      *error = NSError::errorWithDomain_code(AVFoundationErrorDomain, -11828, "Cannot Open");
    }
    return nullptr;
  }
  reader->impl_->asset = std::move(asset);
  return reader;
}

AVAssetReader::~AVAssetReader() = default;

// Takes a single audio output, and only before reading starts. The format key must be present, as
// its fallback of 0 doesn't match; the other keys checked may be left out because their fallbacks
// pass. Rate and channel count are not checked here.
bool AVAssetReader::canAddOutput(const std::shared_ptr<AVAssetReaderTrackOutput>& output) const {
  if (!output || impl_->output || impl_->status != AVAssetReaderStatusUnknown) return false;
  if (!output->track_ || output->track_->mediaType() != AVMediaTypeAudio) return false;
  const auto& s = output->settings_;
  return setting(s, "AVFormatIDKey", 0) == double(kAudioFormatLinearPCMID) &&
         setting(s, "AVLinearPCMBitDepthKey", 32) == 32 &&
         setting(s, "AVLinearPCMIsFloatKey", 1) != 0 &&
         setting(s, "AVLinearPCMIsBigEndianKey", 0) == 0 &&
         setting(s, "AVLinearPCMIsNonInterleaved", 0) == 0;
}

void AVAssetReader::addOutput(std::shared_ptr<AVAssetReaderTrackOutput> output) {
  output->impl_ = std::make_shared<AVAssetReaderTrackOutput::Impl>();
  output->impl_->reader = impl_;
  impl_->output = std::move(output);
}

bool AVAssetReader::startReading() {
  auto& im = *impl_;
  // A reader starts at most once: after completion, failure or cancelling, the status is no longer
  // unknown.
  if (im.status != AVAssetReaderStatusUnknown || !im.output) return false;
  im.stream = im.output->track_->trackID();
  im.rate = int(setting(im.output->settings_, "AVSampleRateKey", 48000));
  im.channels = int(setting(im.output->settings_, "AVNumberOfChannelsKey", 1));
  AVStream* st = im.fc->streams[im.stream];
  const AVCodec* codec = avcodec_find_decoder(st->codecpar->codec_id);
  int r = codec ? 0 : AVERROR_DECODER_NOT_FOUND;
  if (r == 0) {
    im.dec = avcodec_alloc_context3(codec);
    r = avcodec_parameters_to_context(im.dec, st->codecpar);
  }
  if (r == 0) r = avcodec_open2(im.dec, codec, nullptr);
  if (r == 0) {
    AVChannelLayout out_layout;
    av_channel_layout_default(&out_layout, im.channels);
    // The input side comes from the decoder, so this has to follow avcodec_open2. The packed float
    // format puts all channels in one plane, which is why next() passes a single destination
    // pointer.
    r = swr_alloc_set_opts2(&im.swr, &out_layout, AV_SAMPLE_FMT_FLT, im.rate, &im.dec->ch_layout,
                            im.dec->sample_fmt, im.dec->sample_rate, 0, nullptr);
    if (r == 0) r = swr_init(im.swr);
  }
  if (r < 0) {
    im.fail(r);
    return false;
  }
  AudioStreamBasicDescription asbd;
  asbd.mSampleRate = im.rate;
  asbd.mFormatID = kAudioFormatLinearPCMID;
  asbd.mFormatFlags = kAudioFormatFlagIsFloat | kAudioFormatFlagIsPacked;
  // A frame is one 4-byte float per channel, 8 bytes in stereo, and a packet is one frame.
  asbd.mBytesPerPacket = asbd.mBytesPerFrame = 4 * std::uint32_t(im.channels);
  asbd.mFramesPerPacket = 1;
  asbd.mChannelsPerFrame = std::uint32_t(im.channels);
  asbd.mBitsPerChannel = 32;
  CMAudioFormatDescriptionCreate(nullptr, &asbd, 0, nullptr, 0, nullptr, nullptr, &im.format);
  im.pkt = av_packet_alloc();
  im.frame = av_frame_alloc();
  {
    std::lock_guard lock(g_m);
    // Taking the request also clears it, so it affects one reader only. A start that failed above
    // leaves it pending for the next.
    im.early = std::exchange(g_early, std::nullopt);
  }
  im.status = AVAssetReaderStatusReading;
  return true;
}

void AVAssetReader::cancelReading() {
  // Only a reader in progress can be cancelled, so a completed or failed status is kept.
  if (impl_->status == AVAssetReaderStatusReading) impl_->status = AVAssetReaderStatusCancelled;
}

AVAssetReaderStatus AVAssetReader::status() const { return impl_->status; }
std::optional<NSError> AVAssetReader::error() const { return impl_->error; }

namespace control {
void end_next_reader_early(int buffers, std::optional<NSError> error) {
  std::lock_guard lock(g_m);
  // Replaces a request that is still pending.
  g_early.emplace(buffers, std::move(error));
}
void reset_readers() {
  std::lock_guard lock(g_m);
  // Drops only a pending request; a reader already started has its own copy and still stops early.
  g_early.reset();
}
}  // namespace control

}  // namespace apple
