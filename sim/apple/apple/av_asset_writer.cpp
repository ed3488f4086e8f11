/*
 * Encodes sound and pictures through FFmpeg into an MP4 or M4A file. The owner creates a writer,
 * adds inputs, starts writing, appends while an input reports ready, then asks for the finish.
 * Appending only puts a job on one shared queue; the writer's thread takes the jobs in order,
 * feeds the encoders and hands their packets to the muxer. A finish job flushes the encoders,
 * writes the trailer and ends the thread. One mutex covers the queue, status and flags, while the
 * FFmpeg objects have no lock: they belong to the thread from its start until it has been joined.
 */
#include "apple/av_asset_writer.h"

#include <pthread.h>
#include <sys/stat.h>

#include <algorithm>
#include <any>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <thread>
#include <variant>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/channel_layout.h>
#include <libavutil/opt.h>
}

#include "base/lazy_link.h"

namespace apple {

const AVFileType AVFileTypeMPEG4 = "public.mpeg-4";
const AVFileType AVFileTypeAppleM4A = "com.apple.m4a-audio";
const char* const AVVideoCodecKey = "AVVideoCodecKey";
const char* const AVVideoCodecTypeH264 = "avc1";
const char* const AVVideoWidthKey = "AVVideoWidthKey";
const char* const AVVideoHeightKey = "AVVideoHeightKey";
const char* const AVVideoCompressionPropertiesKey = "AVVideoCompressionPropertiesKey";
const char* const AVVideoAverageBitRateKey = "AverageBitRate";
const char* const AVVideoExpectedSourceFrameRateKey = "ExpectedFrameRate";
const char* const AVVideoMaxKeyFrameIntervalDurationKey = "MaxKeyFrameIntervalDuration";
const char* const AVVideoProfileLevelKey = "ProfileLevel";
const char* const AVVideoProfileLevelH264HighAutoLevel = "H264_High_AutoLevel";

namespace {

// Waiting jobs at which inputs stop reporting ready. Audio and video share the one queue, and the
// job being encoded is not counted. The append methods don't check the limit themselves, so it
// holds only when the owner asks isReadyForMoreMediaData first.
constexpr std::size_t kQueueCapacity = 24;

// Reads a number kept as NSNumber (or a plain arithmetic value) in a settings dictionary.
std::optional<double> setting_number(const NSDictionary& d, const char* key) {
  // any_cast matches the exact type, so a value stored as, say, a float or a long gives nullopt
  // just like a missing key, and the caller's default applies.
  auto it = d.find(key);
  if (it == d.end()) return std::nullopt;
  const std::any& v = it->second;
  if (const auto* n = std::any_cast<NSNumber>(&v)) return n->doubleValue();
  if (const auto* n = std::any_cast<double>(&v)) return *n;
  if (const auto* n = std::any_cast<int>(&v)) return double(*n);
  if (const auto* n = std::any_cast<unsigned>(&v)) return double(*n);
  return std::nullopt;
}

// x264's slices for a picture of this size: a second one from 720p up, where one core's share
// of a busy machine can fall behind 30 frames a second.
int encoder_threads(int width, int height) {
  // hardware_concurrency may return 0 when the count is unknown, hence the floor of one. On 8
  // cores 1920x1200 gets 2 and 640x480 gets 1; a single core gets 1 at any size.
  const int cores = int(std::max(1u, std::thread::hardware_concurrency()));
  return std::min(cores, width * height >= 1280 * 720 ? 2 : 1);
}

std::string av_text(int err) {
  char buf[AV_ERROR_MAX_STRING_SIZE] = {};
  av_strerror(err, buf, sizeof buf);
  return buf;
}

// Wraps an FFmpeg error code in the generic AVFoundation error. The step that failed and FFmpeg's
// own text go into the underlying error, so "video" with AVERROR(EINVAL) reads as "video: " plus
// that text, and the number is repeated in the failure reason.
AVError unknown_error(std::string what, int averr) {
  AVError e;
  e.error = NSError::errorWithDomain_code(AVFoundationErrorDomain, -11800,
                                          "The operation could not be completed");
  e.userInfo[NSUnderlyingErrorKey] =
      NSError::errorWithDomain_code(NSOSStatusErrorDomain, averr, what + ": " + av_text(averr));
  e.localizedFailureReason = NSString("An unknown error occurred (" + std::to_string(averr) + ")");
  return e;
}

struct AudioJob {
  std::vector<float> interleaved;
  int channels = 1;
  int64_t pts = 0;  // in samples
};
struct VideoJob {
  std::shared_ptr<__CVBuffer> buffer;  // released with the job, encoded or not
  int64_t pts_us = 0;
};
struct FinishJob {
  std::function<void()> handler;
};
using Job = std::variant<AudioJob, VideoJob, FinishJob>;

// Guards g_registry, which holds weak pointers in order of creation: listing the writers never
// prolongs a life by itself, and expired entries go when the next writer is made.
std::mutex g_registry_m;
std::vector<std::weak_ptr<AVAssetWriter>> g_registry;

}  // namespace

struct AVAssetWriterInput::Impl {
  // Weak, so an input the owner still holds doesn't keep a released writer's state alive; once
  // that is gone, lock() fails and appends return false.
  std::weak_ptr<AVAssetWriter::Impl> writer;
  bool finished = false;
  int index = 0;  // 0 audio, 1 video
};

// All state of a writer, kept apart so that inputs can point at it. The thread uses it through a
// raw pointer, so the thread must be joined before the last owning reference goes.
struct AVAssetWriter::Impl {
  base::lazy_link::Hold ffmpeg{"FFmpeg"};  // first: FFmpeg stays loaded until the rest is freed
  std::string path;
  bool mpeg4 = false;
  std::vector<std::shared_ptr<AVAssetWriterInput>> inputs;
  CMTime fragment = CMTimeMake(5, 1);
  std::optional<CMTime> session_end;

  mutable std::mutex m;
  std::condition_variable cv;       // jobs, stop
  std::condition_variable idle_cv;  // queue drained
  std::deque<Job> jobs;
  // Set from taking a job until the thread returns for the next one. An empty queue alone doesn't
  // mean idle, because the last job is still being encoded after it has left the queue.
  bool busy = false;
  bool stop = false;
  bool hold = false;
  bool never_finish = false;
  bool jobs_held = false;  // a test's pause: the thread takes no job meanwhile
  std::function<void()> kept_handler;
  AVAssetWriterStatus status = AVAssetWriterStatusUnknown;
  std::optional<AVError> error;
  std::thread thread;
  std::int64_t written = 0;

  // FFmpeg state: set up by startWriting, then used only on the writer's thread.
  AVFormatContext* oc = nullptr;
  AVCodecContext* aenc = nullptr;
  AVStream* ast = nullptr;
  AVCodecContext* venc = nullptr;
  AVStream* vst = nullptr;
  AVFrame* aframe = nullptr;
  AVFrame* vframe = nullptr;
  AVPacket* pkt = nullptr;
  // Video therefore runs one packet behind the encoder, and finish_file must write the last one.
  AVPacket* held_video = nullptr;  // written once the next one (or the end) gives its duration
  std::vector<float> fifo;         // planar mono or interleaved, see channels
  int channels = 1;
  // The time of the first sample in fifo, counted in samples per channel; next_pts is the time
  // just after its last one. Both start at 0, so sound that begins later gets silence in front.
  int64_t fifo_pts = 0;
  int64_t next_pts = 0;  // the sample the queue expects next
  int width = 0, height = 0;
  bool header = false;
  bool has_video = false;  // set before the thread starts: venc itself goes with the encoders

  ~Impl() { close_all(); }

  // Drops the queued work but answers every finish among it: its owner waits for the answer.
  void fail(AVError e) {
    std::vector<std::function<void()>> handlers;
    {
      std::lock_guard lock(m);
      // Only an undecided writer can fail: the first error stays, and a completed or cancelled
      // writer keeps its status.
      if (status == AVAssetWriterStatusWriting || status == AVAssetWriterStatusUnknown) {
        status = AVAssetWriterStatusFailed;
        error = std::move(e);
      }
      handlers = drop_jobs();
      idle_cv.notify_all();
    }
    // Called after the lock is released, since a handler may well ask for status(), which takes
    // the same non-recursive mutex.
    for (auto& h : handlers) h();
  }

  // Empties the queue (with `m` held), handing back the handlers of the finishes in it.
  std::vector<std::function<void()>> drop_jobs() {
    std::vector<std::function<void()>> handlers;
    for (auto& job : jobs) {
      // Handlers are moved out before the queue is cleared, which would destroy them. Finishes
      // without a handler need no answer.
      if (auto* f = std::get_if<FinishJob>(&job); f && f->handler) {
        handlers.push_back(std::move(f->handler));
      }
    }
    jobs.clear();
    return handlers;
  }

  // May run more than once, because each free also nulls its pointer: the thread calls it after a
  // finish, then cancelWriting or the destructor may call it again. The streams belong to oc and
  // go with it. Another thread may call it only when the writer's thread isn't running.
  void close_all() {
    if (held_video) av_packet_free(&held_video);
    if (pkt) av_packet_free(&pkt);
    if (aframe) av_frame_free(&aframe);
    if (vframe) av_frame_free(&vframe);
    if (aenc) avcodec_free_context(&aenc);
    if (venc) avcodec_free_context(&venc);
    if (oc) {
      if (oc->pb) avio_closep(&oc->pb);
      avformat_free_context(oc);
      oc = nullptr;
    }
  }

  // Ends the writer's thread; queued work is dropped unwritten.
  void stop_thread() {
    {
      std::lock_guard lock(m);
      // Set under the mutex, so the thread can't miss it between testing its wait condition and
      // going to sleep.
      stop = true;
      cv.notify_all();
      idle_cv.notify_all();
    }
    // Waits for the job in hand to end. The thread isn't joinable if startWriting never succeeded
    // or it was joined before. A thread can't join itself, so a finish handler must not cancel the
    // writer or release its last reference.
    if (thread.joinable()) thread.join();
    jobs.clear();
  }

  int open(const NSDictionary* audio, const NSDictionary* video, std::string* what);
  int write_packet(AVPacket* p, AVCodecContext* enc, AVStream* st);
  int drain(AVCodecContext* enc, AVStream* st);
  int encode_audio(bool flush);
  int encode_video(const VideoJob& job);
  int finish_file();
  void run();
};

// Builds the muxer, the encoders and the file header. Returns 0, or a negative AVERROR with the
// failed step named in `what`; whatever was allocated by then stays for the caller to free with
// close_all.
int AVAssetWriter::Impl::open(const NSDictionary* audio, const NSDictionary* video,
                              std::string* what) {
  int r = avformat_alloc_output_context2(&oc, nullptr, mpeg4 ? "mp4" : "ipod", path.c_str());
  // The comma expression stores the step's name and then yields the error code as the return
  // value; the later checks use the same form.
  if (r < 0 || !oc) return *what = "output", r < 0 ? r : AVERROR(ENOMEM);
  // In microseconds: with two streams the muxer holds packets back to interleave them, and after
  // one second it stops waiting for a stream that has gone quiet.
  oc->max_interleave_delta = 1000000;
  pkt = av_packet_alloc();
  if (audio) {
    const AVCodec* codec = avcodec_find_encoder_by_name("aac");
    if (!codec) return *what = "aac encoder", AVERROR_ENCODER_NOT_FOUND;
    aenc = avcodec_alloc_context3(codec);
    const int rate = int(setting_number(*audio, "AVSampleRateKey").value_or(48000));
    channels = int(setting_number(*audio, "AVNumberOfChannelsKey").value_or(1));
    aenc->sample_rate = rate;
    aenc->sample_fmt = AV_SAMPLE_FMT_FLTP;
    av_channel_layout_default(&aenc->ch_layout, channels);
    aenc->bit_rate = int64_t(setting_number(*audio, "AVEncoderBitRateKey").value_or(64000));
    aenc->time_base = AVRational{1, rate};
    // MP4 keeps the codec's setup data in the file header instead of the packets. The flag has to
    // be set before the encoder is opened to take effect.
    if (oc->oformat->flags & AVFMT_GLOBALHEADER) aenc->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
    if ((r = avcodec_open2(aenc, codec, nullptr)) < 0) return *what = "aac encoder", r;
    ast = avformat_new_stream(oc, nullptr);
    // Only a request: avformat_write_header may choose another time base, which is why
    // write_packet rescales each packet.
    ast->time_base = aenc->time_base;
    // Copied after avcodec_open2, because the encoder produces its setup data only when opened.
    avcodec_parameters_from_context(ast->codecpar, aenc);
    aframe = av_frame_alloc();
  }
  if (video) {
    const AVCodec* codec = avcodec_find_encoder_by_name("libx264");
    if (!codec) return *what = "H.264 encoder", AVERROR_ENCODER_NOT_FOUND;
    venc = avcodec_alloc_context3(codec);
    width = int(setting_number(*video, AVVideoWidthKey).value_or(0));
    height = int(setting_number(*video, AVVideoHeightKey).value_or(0));
    // Stays empty when the settings carry no compression properties, so each lookup below falls
    // back to its default.
    NSDictionary props;
    if (auto it = video->find(AVVideoCompressionPropertiesKey); it != video->end()) {
      if (const auto* d = std::any_cast<NSDictionary>(&it->second)) props = *d;
    }
    const int fps =
        std::max(1, int(setting_number(props, AVVideoExpectedSourceFrameRateKey).value_or(30)));
    const double key_secs =
        setting_number(props, AVVideoMaxKeyFrameIntervalDurationKey).value_or(2.0);
    venc->width = width;
    venc->height = height;
    venc->pix_fmt = AV_PIX_FMT_NV12;
    venc->color_range = AVCOL_RANGE_JPEG;
    // Microseconds, the unit of VideoJob::pts_us, so picture times reach the encoder unconverted.
    venc->time_base = AVRational{1, 1000000};
    venc->framerate = AVRational{fps, 1};
    // Counted in pictures, not time: 2.0 seconds at 30 frames a second gives 60. If pictures
    // arrive more slowly than the expected rate, key frames lie further apart in time.
    venc->gop_size = std::max(1, int(key_secs * fps));
    venc->bit_rate = int64_t(setting_number(props, AVVideoAverageBitRateKey).value_or(2000000));
    // Without B-frames packets leave the encoder in display order, and drain relies on that when
    // it takes the difference of two neighbouring times as a duration.
    venc->max_b_frames = 0;
    if (oc->oformat->flags & AVFMT_GLOBALHEADER) venc->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
    AVDictionary* opts = nullptr;
    av_dict_set(&opts, "preset", "veryfast", 0);
    av_dict_set(&opts, "tune", "zerolatency", 0);
    av_dict_set(&opts, "profile", "high", 0);
    // FFmpeg's default gives x264 as many slices as the machine has cores, each with a
    // lookahead thread of its own (17 threads on 8 cores): for a screen a recording writes
    // beside a call, one or two slices keep up at less CPU and memory.
    av_dict_set_int(&opts, "threads", encoder_threads(width, height), 0);
    // Whole-pixel motion only: a screen moves by whole pixels (scrolls, windows dragged), and
    // the half-pixel planes cost 16 MB at 1920x1200 for no measurable gain in its pictures.
    av_dict_set(&opts, "x264-params", "sliced-threads=1:lookahead-threads=1:subme=0", 0);
    r = avcodec_open2(venc, codec, &opts);
    // avcodec_open2 leaves the options it didn't use in the dictionary, so it is freed before the
    // result is checked, on success and failure alike.
    av_dict_free(&opts);
    if (r < 0) return *what = "H.264 encoder", r;
    vst = avformat_new_stream(oc, nullptr);
    vst->time_base = venc->time_base;
    avcodec_parameters_from_context(vst->codecpar, venc);
    vframe = av_frame_alloc();
  }
  if ((r = avio_open(&oc->pb, path.c_str(), AVIO_FLAG_WRITE)) < 0) return *what = "opening", r;
  AVDictionary* mux = nullptr;
  av_dict_set(&mux, "movflags", "delay_moov+default_base_moof", 0);
  const double frag = CMTimeGetSeconds(fragment);
  // FFmpeg takes the interval in microseconds, so 5 seconds becomes 5000000. An interval of zero
  // or less falls back to 5 seconds.
  av_dict_set_int(&mux, "frag_duration", int64_t((frag > 0 ? frag : 5.0) * 1e6), 0);
  r = avformat_write_header(oc, &mux);
  av_dict_free(&mux);
  if (r < 0) return *what = "header", r;
  avio_flush(oc->pb);
  header = true;
  return 0;
}

// Converts the packet's times and duration from the encoder's units to the stream's, so the
// duration must be set before the call. The muxer takes over the packet's data, leaving it blank
// for the caller to free or reuse.
int AVAssetWriter::Impl::write_packet(AVPacket* p, AVCodecContext* enc, AVStream* st) {
  av_packet_rescale_ts(p, enc->time_base, st->time_base);
  p->stream_index = st->index;
  int r = av_interleaved_write_frame(oc, p);
  // Pushes the muxer's bytes out to the file after each packet, so that finished fragments don't
  // sit in this process's buffer.
  avio_flush(oc->pb);
  return r;
}

// Collects the packets the encoder has ready. EAGAIN means it needs more input and EOF that it is
// fully flushed; both are a normal end and return 0.
int AVAssetWriter::Impl::drain(AVCodecContext* enc, AVStream* st) {
  for (;;) {
    int r = avcodec_receive_packet(enc, pkt);
    if (r == AVERROR(EAGAIN) || r == AVERROR_EOF) return 0;
    if (r < 0) return r;
    if (enc == venc) {
      // Each picture lasts until the next one; the last until the session's end.
      if (held_video) {
        // With pictures at 0 and 33333 microseconds the first lasts 33333. The minimum of 1 covers
        // two pictures with the same time.
        held_video->duration = std::max<int64_t>(1, pkt->pts - held_video->pts);
        r = write_packet(held_video, venc, vst);
        av_packet_free(&held_video);
        if (r < 0) return r;
      }
      // The clone holds its own reference to the data, so pkt can be emptied and used for the next
      // receive.
      held_video = av_packet_clone(pkt);
      av_packet_unref(pkt);
      continue;
    }
    r = write_packet(pkt, enc, st);
    av_packet_unref(pkt);
    if (r < 0) return r;
  }
}

// Sends the queued samples in frames of the encoder's size and keeps the rest for the next chunk.
// With mono frames of 1024, 2500 samples give two frames and leave 452; `flush` sends those too,
// padded with zeros to 1024 if the encoder takes no short last frame.
int AVAssetWriter::Impl::encode_audio(bool flush) {
  const int fs = aenc->frame_size > 0 ? aenc->frame_size : 1024;
  // Counts floats over all channels, as fifo.size() does: a stereo frame of 1024 samples needs
  // 2048.
  const std::size_t per = std::size_t(fs) * channels;
  while (fifo.size() >= per || (flush && !fifo.empty())) {
    const int n = int(std::min(fifo.size(), per) / channels);
    const bool small_ok = aenc->codec->capabilities & AV_CODEC_CAP_SMALL_LAST_FRAME;
    const int frame_n = (n < fs && !small_ok) ? fs : n;
    // The encoder may still hold the previous frame's samples, so each round drops our reference
    // and allocates a new buffer instead of writing over the old one.
    av_frame_unref(aframe);
    aframe->nb_samples = frame_n;
    aframe->format = AV_SAMPLE_FMT_FLTP;
    aframe->sample_rate = aenc->sample_rate;
    av_channel_layout_copy(&aframe->ch_layout, &aenc->ch_layout);
    int r = av_frame_get_buffer(aframe, 0);
    if (r < 0) return r;
    for (int c = 0; c < channels; ++c) {
      auto* dst = reinterpret_cast<float*>(aframe->data[c]);
      // Splits interleaved sound into one plane per channel: in stereo, sample 3 of channel 1
      // comes from index 3 * 2 + 1 = 7. Beyond the real samples comes silence.
      for (int i = 0; i < frame_n; ++i) dst[i] = i < n ? fifo[std::size_t(i) * channels + c] : 0.f;
    }
    aframe->pts = fifo_pts;
    fifo.erase(fifo.begin(), fifo.begin() + std::ptrdiff_t(n) * channels);
    // Advances by the real samples only; padding doesn't count.
    fifo_pts += n;
    if ((r = avcodec_send_frame(aenc, aframe)) < 0) return r;
    if ((r = drain(aenc, ast)) < 0) return r;
  }
  return 0;
}

int AVAssetWriter::Impl::encode_video(const VideoJob& job) {
  CVPixelBufferRef b = job.buffer.get();
  // A picture of the wrong size or plane count isn't skipped: the error goes back to run(), which
  // fails the whole writer.
  if (int(CVPixelBufferGetWidth(b)) != width || int(CVPixelBufferGetHeight(b)) != height ||
      CVPixelBufferGetPlaneCount(b) != 2) {
    return AVERROR(EINVAL);
  }
  // The frame is the buffer's own planes, held until the encoder lets go: x264 copies each
  // picture into its own frames anyway, and a copy of ours cost 3.5 MB at 1920x1200.
  if (CVPixelBufferLockBaseAddress(b, kCVPixelBufferLock_ReadOnly) != kCVReturnSuccess) {
    return AVERROR(EINVAL);
  }
  // A reference on the heap that travels with the frame's buffer as its opaque pointer. When
  // FFmpeg drops its last reference, the callback unlocks the pixels and releases this one, on
  // whichever thread that happens.
  auto* held = new std::shared_ptr<__CVBuffer>(job.buffer);
  // The one reference-counted buffer stands for the lifetime of both planes. With buf[0] set,
  // FFmpeg can take a reference to the frame instead of copying its pixels.
  vframe->buf[0] = av_buffer_create(
      static_cast<uint8_t*>(CVPixelBufferGetBaseAddressOfPlane(b, 0)),
      CVPixelBufferGetBytesPerRowOfPlane(b, 0) * CVPixelBufferGetHeightOfPlane(b, 0),
      [](void* opaque, uint8_t*) {
        auto* buffer = static_cast<std::shared_ptr<__CVBuffer>*>(opaque);
        CVPixelBufferUnlockBaseAddress(buffer->get(), kCVPixelBufferLock_ReadOnly);
        delete buffer;
      },
      held, AV_BUFFER_FLAG_READONLY);
  // On failure av_buffer_create doesn't run the callback, so the lock and the extra reference are
  // undone by hand.
  if (!vframe->buf[0]) {
    CVPixelBufferUnlockBaseAddress(b, kCVPixelBufferLock_ReadOnly);
    delete held;
    return AVERROR(ENOMEM);
  }
  // Filled in anew for each picture, since av_frame_unref resets all the frame's fields.
  vframe->format = AV_PIX_FMT_NV12;
  vframe->width = width;
  vframe->height = height;
  vframe->color_range = AVCOL_RANGE_JPEG;
  for (int plane = 0; plane < 2; ++plane) {
    vframe->data[plane] = static_cast<uint8_t*>(CVPixelBufferGetBaseAddressOfPlane(b, plane));
    // Taken from the buffer, because its rows may be padded beyond the picture's width.
    vframe->linesize[plane] = int(CVPixelBufferGetBytesPerRowOfPlane(b, plane));
  }
  vframe->pts = job.pts_us;
  // The encoder has taken the picture by now: the buffer goes back to its producer at once.
  const int r = avcodec_send_frame(venc, vframe);
  av_frame_unref(vframe);
  if (r < 0) return r;
  return drain(venc, vst);
}

// Flushes audio, then video, then writes the trailer; the order matters, because the trailer ends
// the file and no packet can follow it. Returns 0 or the first negative AVERROR, leaving the
// cleanup to run().
int AVAssetWriter::Impl::finish_file() {
  int r = 0;
  if (aenc) {
    if ((r = encode_audio(true)) < 0) return r;
    // A null frame tells the encoder that no more input comes; drain then empties it until EOF.
    avcodec_send_frame(aenc, nullptr);
    if ((r = drain(aenc, ast)) < 0) return r;
  }
  if (venc) {
    avcodec_send_frame(venc, nullptr);
    if ((r = drain(venc, vst)) < 0) return r;
    if (held_video) {
      int64_t end_us = -1;
      if (session_end) {
        // A session end of 90 at timescale 30 becomes 3000000 microseconds, so a last picture at
        // 2900000 lasts 100000.
        end_us = av_rescale(session_end->value, 1000000, std::max(1, session_end->timescale));
      }
      held_video->duration = std::max<int64_t>(1, end_us - held_video->pts);
      // Without a session end the last picture lasts one frame at the expected rate: 33333
      // microseconds at 30 frames a second.
      if (end_us < 0) held_video->duration = 1000000 / std::max(1, venc->framerate.num);
      r = write_packet(held_video, venc, vst);
      av_packet_free(&held_video);
      if (r < 0) return r;
    }
  }
  // Also writes the packets still held for interleaving and the last fragment.
  if ((r = av_write_trailer(oc)) < 0) return r;
  // The file is closed before run() reports completion, so a handler can open it at once. The
  // pointer becomes null, and close_all skips it.
  avio_closep(&oc->pb);
  return 0;
}

// The writer's thread: takes one job at a time and works on it with the mutex free, so appends
// don't wait for the encoders. It ends on stop or after a finish; after an error it drops the
// queue and waits to be stopped.
void AVAssetWriter::Impl::run() {
  pthread_setname_np(pthread_self(), "avassetwriter");
  for (;;) {
    Job job;
    {
      std::unique_lock lock(m);
      busy = false;
      if (jobs.empty()) idle_cv.notify_all();
      cv.wait(lock, [&] { return stop || (!jobs.empty() && !jobs_held); });
      // Stop is tested before the queue, so jobs still waiting are left for stop_thread to drop.
      if (stop) return;
      job = std::move(jobs.front());
      jobs.pop_front();
      busy = true;
    }
    int r = 0;
    std::string what;
    // Samples appended after the finish was asked for find the file closed: they are dropped.
    if (!oc && !std::holds_alternative<FinishJob>(job)) continue;
    if (auto* a = std::get_if<AudioJob>(&job)) {
      // A chunk the owner skipped leaves silence of its length; an overlap is cut.
      std::size_t skip = 0;
      // With next_pts at 1024, a chunk at 1500 gets 476 samples of silence in front, while a chunk
      // at 1000 loses its first 24. A chunk that lies wholly in the past is cut to nothing.
      if (a->pts > next_pts) {
        fifo.insert(fifo.end(), std::size_t(a->pts - next_pts) * channels, 0.f);
        next_pts = a->pts;
      } else if (a->pts < next_pts) {
        skip =
            std::min<std::size_t>(a->interleaved.size(), std::size_t(next_pts - a->pts) * channels);
      }
      fifo.insert(fifo.end(), a->interleaved.begin() + std::ptrdiff_t(skip), a->interleaved.end());
      next_pts += int64_t(a->interleaved.size() - skip) / channels;
      r = encode_audio(false);
      what = "audio";
    } else if (auto* v = std::get_if<VideoJob>(&job)) {
      r = encode_video(*v);
      what = "video";
    } else if (auto* f = std::get_if<FinishJob>(&job)) {
      {
        std::lock_guard lock(m);
        if (never_finish) {
          // The handler is kept uncalled and the thread goes on waiting, with the file open and
          // the status still writing.
          kept_handler = std::move(f->handler);
          continue;
        }
      }
      r = oc ? finish_file() : 0;  // a second finish finds the file complete
      if (r >= 0) {
        std::lock_guard lock(m);
        // Only a status of writing becomes completed, so a failure or cancellation that arrived
        // during the last flush isn't overwritten.
        if (status == AVAssetWriterStatusWriting) status = AVAssetWriterStatusCompleted;
      } else {
        fail(unknown_error("finishing", r));
      }
      // The encoders' threads and frames go now, not when the owner lets go of the writer.
      close_all();
      // The mutex is free and the status already final here, so the handler can ask the writer how
      // it went.
      if (f->handler) f->handler();
      // And so does this thread: the status is no longer writing, so nothing more is queued.
      // What was queued after the finish is dropped; a second finish's handler runs.
      std::vector<std::function<void()>> handlers;
      {
        std::lock_guard lock(m);
        handlers = drop_jobs();
        // The thread leaves without reaching the top of the loop again, so it has to clear the
        // flag itself or control_wait_idle would block for good.
        busy = false;
        idle_cv.notify_all();
      }
      for (auto& h : handlers) h();
      return;
    }
    if (r < 0) {
      fail(unknown_error(what, r));
    } else {
      std::lock_guard lock(m);
      // Counts jobs, not samples: three sound chunks and two pictures make 5. A sound chunk counts
      // even while its samples still wait in fifo for a full frame.
      ++written;
    }
  }
}

// ---------------------------------------------------------------------------------------------
// Inputs

std::shared_ptr<AVAssetWriterInput>
AVAssetWriterInput::assetWriterInputWithMediaType_outputSettings(AVMediaType type,
                                                                 NSDictionary settings) {
  // Until addInput connects it to a writer, the input reports not ready and refuses samples.
  auto in = std::make_shared<AVAssetWriterInput>();
  in->type_ = type;
  in->settings_ = std::move(settings);
  in->impl_ = std::make_shared<Impl>();
  in->impl_->index = type == AVMediaTypeAudio ? 0 : 1;
  return in;
}

bool AVAssetWriterInput::isReadyForMoreMediaData() const {
  auto w = impl_->writer.lock();
  if (!w || impl_->finished) return false;
  std::lock_guard lock(w->m);
  return w->status == AVAssetWriterStatusWriting && !w->hold && w->jobs.size() < kQueueCapacity;
}

// Takes 32-bit float PCM only and returns false for other formats, short data or a writer that
// isn't writing. The samples are copied before the mutex is taken, which keeps the lock short and
// leaves the caller free to reuse its buffer.
bool AVAssetWriterInput::appendSampleBuffer(CMSampleBufferRef buffer) {
  auto w = impl_->writer.lock();
  if (!w || impl_->finished || type_ != AVMediaTypeAudio || !buffer) return false;
  const auto* asbd =
      CMAudioFormatDescriptionGetStreamBasicDescription(CMSampleBufferGetFormatDescription(buffer));
  if (!asbd || asbd->mFormatID != kAudioFormatLinearPCMID ||
      !(asbd->mFormatFlags & kAudioFormatFlagIsFloat) || asbd->mBitsPerChannel != 32) {
    return false;
  }
  AudioJob job;
  job.channels = int(std::max<std::uint32_t>(1, asbd->mChannelsPerFrame));
  const CMItemCount n = CMSampleBufferGetNumSamples(buffer);
  job.interleaved.resize(std::size_t(n) * job.channels);
  CMBlockBufferRef data = CMSampleBufferGetDataBuffer(buffer);
  if (CMBlockBufferGetDataLength(data) < job.interleaved.size() * sizeof(float)) return false;
  if (CMBlockBufferCopyDataBytes(data, 0, job.interleaved.size() * sizeof(float),
                                 job.interleaved.data()) != kCMBlockBufferNoErr) {
    return false;
  }
  const CMTime pts = CMSampleBufferGetPresentationTimeStamp(buffer);
  const double rate = asbd->mSampleRate > 0 ? asbd->mSampleRate : 48000;
  // Turns the time into a sample count: 1500 at timescale 1000 and a rate of 48000 gives 72000. A
  // time without a valid timescale counts as 0.
  job.pts = pts.timescale > 0 ? av_rescale(pts.value, int64_t(rate), pts.timescale) : 0;
  std::lock_guard lock(w->m);
  // Checked under the mutex, because the writer's thread may have failed meanwhile, and a job
  // queued after that would find nobody to encode it.
  if (w->status != AVAssetWriterStatusWriting) return false;
  w->jobs.emplace_back(std::move(job));
  w->cv.notify_one();
  return true;
}

// Closes this input only; the file ends with finishWritingWithCompletionHandler.
void AVAssetWriterInput::markAsFinished() { impl_->finished = true; }

std::shared_ptr<AVAssetWriterInputPixelBufferAdaptor> AVAssetWriterInputPixelBufferAdaptor::
    assetWriterInputPixelBufferAdaptorWithAssetWriterInput_sourcePixelBufferAttributes(
        std::shared_ptr<AVAssetWriterInput> input, const NSDictionary*) {
  auto a = std::make_shared<AVAssetWriterInputPixelBufferAdaptor>();
  a->input_ = std::move(input);
  return a;
}

bool AVAssetWriterInputPixelBufferAdaptor::appendPixelBuffer_withPresentationTime(
    CVPixelBufferRef buffer, CMTime time) {
  auto w = input_->impl_->writer.lock();
  if (!w || input_->impl_->finished || !buffer || time.timescale <= 0) return false;
  VideoJob job;
  job.pts_us = av_rescale(time.value, 1000000, time.timescale);
  std::lock_guard lock(w->m);
  if (w->status != AVAssetWriterStatusWriting || !w->has_video) return false;
  // Retains the pixels without copying them, so the producer must not write to the buffer until
  // the writer has released it.
  job.buffer.reset(CVPixelBufferRetain(buffer), CVPixelBufferRelease);
  // The size isn't checked until encode_video, so a wrong one still returns true here and shows
  // later as a failed writer.
  w->jobs.emplace_back(job);
  w->cv.notify_one();
  return true;
}

// ---------------------------------------------------------------------------------------------
// The writer

std::shared_ptr<AVAssetWriter> AVAssetWriter::assetWriterWithURL_fileType_error(const NSURL& url,
                                                                                AVFileType type,
                                                                                NSError* error) {
  auto refuse = [&](NSInteger code, const char* text) -> std::shared_ptr<AVAssetWriter> {
    if (error) *error = NSError::errorWithDomain_code(AVFoundationErrorDomain, code, text);
    return nullptr;
  };
  if (!url.isFileURL()) return refuse(-11838, "Operation Stopped");
  // Compares addresses, not text: callers must pass the exported constants, and an equal string
  // stored elsewhere may be refused.
  if (type != AVFileTypeMPEG4 && type != AVFileTypeAppleM4A) {
    return refuse(-11828, "Cannot Open");
  }
  std::string path = url.path().str();
  struct stat st;
  // An existing file is refused rather than overwritten. The new file itself is created only by
  // startWriting.
  if (::stat(path.c_str(), &st) == 0) return refuse(-11823, "Cannot Save");
  auto w = std::make_shared<AVAssetWriter>();
  w->impl_ = std::make_shared<Impl>();
  // The encoders' own statistics are noise in a program's output (set with FFmpeg held: an
  // unloaded FFmpeg forgets it).
  av_log_set_level(AV_LOG_ERROR);
  w->impl_->path = std::move(path);
  w->impl_->mpeg4 = type == AVFileTypeMPEG4;
  std::lock_guard lock(g_registry_m);
  std::erase_if(g_registry, [](const auto& weak) { return weak.expired(); });
  g_registry.push_back(w);
  return w;
}

// The thread works on impl_ through a raw pointer, so it must end before the member is released.
// Work still queued is dropped, and an unfinished file gets no trailer.
AVAssetWriter::~AVAssetWriter() { impl_->stop_thread(); }

void AVAssetWriter::setMovieFragmentInterval(CMTime interval) { impl_->fragment = interval; }

bool AVAssetWriter::canAddInput(const std::shared_ptr<AVAssetWriterInput>& input) const {
  if (!input || impl_->status != AVAssetWriterStatusUnknown) return false;
  // One input per media type, since startWriting passes a single audio and a single video setting
  // to open.
  for (const auto& in : impl_->inputs) {
    if (in->mediaType() == input->mediaType()) return false;
  }
  if (input->mediaType() == AVMediaTypeVideo) {
    if (!impl_->mpeg4) return false;
    const auto w = setting_number(input->outputSettings(), AVVideoWidthKey).value_or(0);
    const auto h = setting_number(input->outputSettings(), AVVideoHeightKey).value_or(0);
    // 4:2:0 pictures store colour at half the width and height, so both must be even: 1280x720
    // passes, 1279x720 doesn't.
    if (w < 2 || h < 2 || int(w) % 2 || int(h) % 2) return false;
  }
  return true;
}

// Does no checks of its own, so ask canAddInput first: of two inputs with the same type,
// startWriting would use only the later one's settings.
void AVAssetWriter::addInput(std::shared_ptr<AVAssetWriterInput> input) {
  input->impl_->writer = impl_;
  impl_->inputs.push_back(std::move(input));
}

bool AVAssetWriter::startWriting() {
  auto& im = *impl_;
  if (im.status != AVAssetWriterStatusUnknown) return false;
  const NSDictionary* audio = nullptr;
  const NSDictionary* video = nullptr;
  for (const auto& in : im.inputs) {
    (in->mediaType() == AVMediaTypeAudio ? audio : video) = &in->outputSettings();
  }
  std::string what;
  int r = im.open(audio, video, &what);
  if (r < 0) {
    // open may have failed halfway, so the parts it did build are freed here.
    im.close_all();
    std::lock_guard lock(im.m);
    im.status = AVAssetWriterStatusFailed;
    im.error = unknown_error(what, r);
    return false;
  }
  // The status and has_video are set before the thread starts, so it sees both from its first job
  // without a lock.
  im.status = AVAssetWriterStatusWriting;
  im.has_video = im.venc != nullptr;
  im.thread = std::thread([impl = impl_.get()] { impl->run(); });
  return true;
}

// The time isn't used: the file's timeline starts at zero. Sound first stamped at 2 seconds gets
// 96000 samples of silence in front at 48000 Hz.
void AVAssetWriter::startSessionAtSourceTime(CMTime) {}

// Read by finish_file on the writer's thread, so call it before asking for the finish; the mutex
// taken there to queue the job makes the value visible to the thread.
void AVAssetWriter::endSessionAtSourceTime(CMTime time) { impl_->session_end = time; }

// The finish queues behind the samples appended so far, so they are encoded first. If the writer
// isn't writing, the handler runs at once on the caller's thread, after the mutex is released.
void AVAssetWriter::finishWritingWithCompletionHandler(std::function<void()> handler) {
  std::unique_lock lock(impl_->m);
  if (impl_->status != AVAssetWriterStatusWriting) {
    lock.unlock();
    if (handler) handler();
    return;
  }
  impl_->jobs.emplace_back(FinishJob{std::move(handler)});
  impl_->cv.notify_one();
}

void AVAssetWriter::cancelWriting() {
  {
    std::lock_guard lock(impl_->m);
    // Set before the thread is stopped, so a finish in progress can't turn the status into
    // completed.
    if (impl_->status == AVAssetWriterStatusWriting) impl_->status = AVAssetWriterStatusCancelled;
  }
  impl_->stop_thread();
  // Allowed on the caller's thread only because stop_thread has joined the writer's. The partial
  // file stays on disk.
  impl_->close_all();
}

AVAssetWriterStatus AVAssetWriter::status() const {
  std::lock_guard lock(impl_->m);
  return impl_->status;
}

std::optional<AVError> AVAssetWriter::error() const {
  std::lock_guard lock(impl_->m);
  return impl_->error;
}

NSURL AVAssetWriter::outputURL() const { return NSURL::fileURLWithPath(impl_->path); }

void AVAssetWriter::control_hold_ready(bool held) {
  std::lock_guard lock(impl_->m);
  impl_->hold = held;
}

void AVAssetWriter::control_fail(NSString domain, NSInteger code, std::optional<NSError> underlying,
                                 std::optional<NSString> reason) {
  AVError e;
  e.error = NSError::errorWithDomain_code(std::move(domain), code, "The operation failed");
  if (underlying) e.userInfo[NSUnderlyingErrorKey] = *underlying;
  e.localizedFailureReason = std::move(reason);
  impl_->fail(std::move(e));
}

void AVAssetWriter::control_hold_jobs(bool held) {
  std::lock_guard lock(impl_->m);
  impl_->jobs_held = held;
  // Wakes the thread on release, since its wait condition also depends on jobs_held.
  impl_->cv.notify_all();
}

void AVAssetWriter::control_never_finish() {
  std::lock_guard lock(impl_->m);
  // Has effect only if set before the thread takes the finish job.
  impl_->never_finish = true;
}

void AVAssetWriter::control_wait_idle() {
  std::unique_lock lock(impl_->m);
  // Also returns on stop or failure, when the queue may never drain normally. Idle covers the jobs
  // only: samples short of a full frame and the latest picture still wait for the finish.
  impl_->idle_cv.wait(lock, [&] {
    return (impl_->jobs.empty() && !impl_->busy) || impl_->stop ||
           impl_->status == AVAssetWriterStatusFailed;
  });
}

std::int64_t AVAssetWriter::control_frames_written() const {
  std::lock_guard lock(impl_->m);
  return impl_->written;
}

namespace control {

std::vector<std::shared_ptr<AVAssetWriter>> asset_writers() {
  std::lock_guard lock(g_registry_m);
  std::vector<std::shared_ptr<AVAssetWriter>> out;
  for (const auto& weak : g_registry) {
    // Writers being destroyed fail to lock and are left out; those returned stay alive as long as
    // the caller holds the list.
    if (auto w = weak.lock()) out.push_back(std::move(w));
  }
  return out;
}

std::shared_ptr<AVAssetWriter> last_asset_writer() {
  auto all = asset_writers();
  return all.empty() ? nullptr : all.back();
}

}  // namespace control

}  // namespace apple
