/*
 * Carries frames from a capture to a share or a recording, keeps still pictures alive, and
 * provides a synthetic screen as a source. A frame enters through FrameHandler, which stores a
 * reference in LastFrame and then passes the caller's reference to FrameTarget. For a share, a
 * second thread watches the same LastFrame and delivers its frame again when nothing newer has
 * come. Both threads end through a shared StopFlag, which has to know their sleepers before it can
 * wake them.
 */
#include "fenla_core/screen_mac.h"

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <system_error>

#include "apple/objc.h"
#include "apple/sleeper.h"
#include "base/log.h"
#include "fenla_core/internal/screen_log.h"
#include "fenla_core/pixel_buffer.h"
#include "fenla_rtc/video_frame.h"

namespace fenla_core::screen_mac {

base::log::Logger& detail::log() {
  static base::log::Logger l = base::log::get("fenla_core::screen_mac");
  return l;
}

namespace {

using namespace std::chrono_literals;

using detail::log;

}  // namespace

void FrameTarget::deliver(async::Instant started, apple::CVPixelBufferRef frame) const {
  if (const auto* r = std::get_if<Record>(&v_)) {
    if (r->sink) {
      r->sink->on_pixels(frame);
    } else {
      // The reference was handed over, so it must be released even when there is no sink to take
      // it.
      apple::CVPixelBufferRelease(frame);
    }
    return;
  }
  const auto& p = std::get<Publish>(v_);
  std::shared_ptr<const fenla_rtc::VideoFrameBuffer> native =
      fenla_rtc::new_native_buffer_from_platform_image_buffer(frame);
  livekit::VideoFrame video{livekit::VideoRotation::R0, video::micros_since(started), nullptr,
                            std::move(native)};
  if (p.source) p.source->capture_frame(video);
  if (p.preview) p.preview->on_frame(video);
}

// The flag is set under the same lock that watch() takes, so a sleeper is either in the list
// already or sees the flag when it registers. The wake-ups come after the lock is released.
void StopFlag::raise() {
  std::vector<std::shared_ptr<apple::ThreadSleeper>> sleepers;
  {
    std::lock_guard lock(m_);
    set_.store(true);
    for (auto& w : sleepers_) {
      if (auto s = w.lock()) sleepers.push_back(std::move(s));
    }
  }
  for (auto& s : sleepers) s->wake();
}

void StopFlag::watch(const std::shared_ptr<apple::ThreadSleeper>& sleeper) {
  std::lock_guard lock(m_);
  // A sleeper registered after raise() would otherwise miss its only wake-up.
  if (set_.load()) sleeper->wake();
  sleepers_.push_back(sleeper);
}

void FrameHandler::handle(apple::CVPixelBufferRef frame) {
  // deliver() gives the caller's reference away, so the stored frame needs one of its own.
  Thumbnail kept(apple::CVPixelBufferRetain(frame));
  const async::Instant now = async::clock::now();
  {
    std::lock_guard lock(last_frame->m);
    last_frame->frame.emplace(std::move(kept), now);
    last_frame->again = false;
  }
  // fetch_add returns the count before adding, so only the first frame logs. The size is read
  // before deliver(), after which this method no longer owns the frame.
  if (frames.fetch_add(1) == 0) {
    log().info("first screen frame width={} height={}", apple::CVPixelBufferGetWidth(frame),
               apple::CVPixelBufferGetHeight(frame));
  }
  target.deliver(started, frame);
}

void LastFrame::send_again() {
  std::shared_ptr<apple::ThreadSleeper> sleeper;
  {
    std::lock_guard lock(m);
    again = true;
    sleeper = keepalive.lock();
  }
  if (sleeper) sleeper->wake();
}

// A 2560 x 1602 source at scale 1 with limit 1280 gets factor 0.5, giving 1280 x 801, and the
// height becomes 800. Even sides suit 4:2:0 video, where each 2 x 2 block shares its colour. A
// width of 0 takes factor 1, which avoids the division, and comes out as 2.
std::pair<std::uint32_t, std::uint32_t> fit_size(double w, double h, double scale, double limit) {
  const double pw = w * scale, ph = h * scale;
  const double factor = pw > 0 ? std::min(limit / pw, 1.0) : 1.0;
  auto side = [](double v) -> std::uint32_t {
    const auto n = v <= 0 ? 0u : std::uint32_t(v);
    return n < 3 ? 2 : n & ~1u;
  };
  return {side(pw * factor), side(ph * factor)};
}

void spawn_keepalive(const FrameTarget& target, async::Instant started,
                     std::shared_ptr<LastFrame> last_frame, std::shared_ptr<StopFlag> stop) {
  // A recording's sink thus never gets calls from a second thread.
  if (target.is_record()) return;
  auto sleeper = std::make_shared<apple::ThreadSleeper>();
  stop->watch(sleeper);
  {
    std::lock_guard lock(last_frame->m);
    last_frame->keepalive = sleeper;
  }
  sleeper->busy_until_asleep();
  try {
    // Detached, so nobody waits for it: it shares ownership of all it uses and may briefly outlive
    // the capture.
    std::thread([target, started, last_frame = std::move(last_frame), stop = std::move(stop),
                 sleeper] {
      apple::set_thread_name("screen-keepalive");
      while (!stop->is_set()) {
        sleeper->sleep_until(async::clock::now() + 500ms);
        if (stop->is_set()) break;
        apple::CVPixelBufferRef again = nullptr;
        {
          std::lock_guard lock(last_frame->m);
          auto& f = last_frame->frame;
          const auto now = async::clock::now();
          // The age is checked about every 500 ms, so a still picture goes out when it is between
          // 1 and roughly 1.5 seconds old. A frame 0.9 seconds old at one check is sent at the
          // next, at 1.4.
          if (f && (last_frame->again || now - f->second >= 1s)) {
            // Restarts the second, so a picture that stays still is repeated about once a second
            // and not at every check.
            f->second = now;
            last_frame->again = false;
            // The stored frame keeps its reference and deliver() uses up this one, outside the
            // lock, so a new frame needn't wait for the delivery.
            again = f->first.retained();
          }
        }
        if (again) {
          apple::AutoreleasePool pool;
          target.deliver(started, again);
        }
      }
    }).detach();
  } catch (const std::system_error&) {
    // Without the keep-alive a still picture is only sent once; the share goes on.
  }
}

// "1281x721" gives 1280 x 720 and "+800x600" is accepted. "1280", "8x600" and "800x600x2" all give
// the default, the last because its height reads as "600x2".
std::pair<std::uint32_t, std::uint32_t> parse_synthetic_size(std::string_view value) {
  constexpr std::pair<std::uint32_t, std::uint32_t> kDefault{1920, 1200};
  auto number = [](std::string_view s) -> std::optional<std::uint32_t> {
    if (!s.empty() && s.front() == '+') s.remove_prefix(1);
    if (s.empty()) return std::nullopt;
    for (char c : s) {
      if (c < '0' || c > '9') return std::nullopt;
    }
    std::uint32_t v = 0;
    auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
    return v;
  };
  const auto x = value.find('x');
  if (x == std::string_view::npos) return kDefault;
  auto w = number(value.substr(0, x)), h = number(value.substr(x + 1));
  if (!w || !h || *w < 16 || *w > 8192 || *h < 16 || *h > 8192) return kDefault;
  return {*w & ~1u, *h & ~1u};
}

namespace {
// The variable's value when it is set and reads as UTF-8.
std::optional<std::string> utf8_env(const char* name) {
  const char* v = std::getenv(name);
  if (!v) return std::nullopt;
  std::string s(v);
  // A light UTF-8 check: lead bytes and their continuation bytes.
  for (std::size_t i = 0; i < s.size();) {
    const auto c = static_cast<unsigned char>(s[i]);
    // The top bits of the lead byte give the length: 0xC3 >> 5 is 6, so 2 bytes. A stray
    // continuation byte such as 0x80 matches nothing and gives 0, which rejects the value.
    std::size_t n = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
    if (n == 0 || i + n > s.size()) return std::nullopt;
    for (std::size_t k = 1; k < n; ++k) {
      if ((static_cast<unsigned char>(s[i + k]) >> 6) != 2) return std::nullopt;
    }
    i += n;
  }
  return s;
}
}  // namespace

std::optional<std::pair<std::uint32_t, std::uint32_t>> synthetic_size() {
  auto v = utf8_env("FENLA_FAKE_SCREEN");
  if (!v) v = utf8_env("LARKMOOT_FAKE_SCREEN");
  if (!v) return std::nullopt;
  // A value that isn't a size, such as "yes", still turns the synthetic screen on, at the default
  // size.
  return parse_synthetic_size(*v);
}

base::Result<std::unique_ptr<Synthetic>> Synthetic::start(std::uint32_t width,
                                                          std::uint32_t height, std::uint32_t fps,
                                                          FrameTarget target) {
  log().info("sharing the synthetic screen (FENLA_FAKE_SCREEN) width={} height={} fps={}", width,
             height, fps);
  auto pool = pixel_buffer::PixelBufferPool::with_format(
      width, height, apple::kCVPixelFormatType_420YpCbCr8BiPlanarFullRange);
  if (!pool) return base::Error("pixel buffer pool");
  const async::Instant started = async::clock::now();
  auto last_frame = std::make_shared<LastFrame>();
  auto stop = std::make_shared<StopFlag>();
  // Takes its own copy of the target, so it must come before the target is moved into the handler.
  // Both use the same `started`, which keeps their timestamps on one clock.
  spawn_keepalive(target, started, last_frame, stop);
  auto sleeper = std::make_shared<apple::ThreadSleeper>();
  stop->watch(sleeper);
  sleeper->busy_until_asleep();
  auto handler = std::make_shared<FrameHandler>(std::move(target), std::move(last_frame), started);
  try {
    std::thread thread([pool = std::move(*pool), handler, stop, sleeper, fps]() mutable {
      apple::set_thread_name("fake-screen");
      // 30 fps gives 33,333,333 ns. 0 and 1 both mean one frame a second, which also avoids
      // dividing by zero.
      const async::Duration period =
          fps >= 2 ? async::Duration(std::chrono::nanoseconds(1'000'000'000 / fps))
                   : async::Duration(1s);
      async::Instant deadline = async::clock::now();
      for (std::uint64_t n = 0; !stop->is_set(); ++n) {
        if (apple::CVPixelBufferRef b = pool.create_pixel_buffer()) {
          pixel_buffer::fill_test_pattern(b, n, pixel_buffer::kScreenChroma);
          apple::AutoreleasePool ap;
          handler->handle(b);
        }
        // Counted from the previous deadline, not from now, so the time spent drawing doesn't slow
        // the rate.
        deadline += period;
        sleeper->sleep_until(deadline);
      }
    });
    return std::make_unique<Synthetic>(std::move(stop), std::move(thread), handler->last_frame);
  } catch (const std::system_error& e) {
    // The keep-alive thread may already be running, and only the flag ends it.
    stop->raise();
    return base::Error(e.what());
  }
}

Synthetic::~Synthetic() {
  // Must come before the join: the thread's loop ends only when the flag is set.
  stop_->raise();
  if (thread_.joinable()) thread_.join();
}

}  // namespace fenla_core::screen_mac
