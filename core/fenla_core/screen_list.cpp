// What can be shared: the displays and windows ScreenCaptureKit lists, and their thumbnails.
#include <unistd.h>

#include <array>
#include <deque>

#include "apple/objc.h"
#include "apple/screen_capture_kit.h"
#include "base/log.h"
#include "fenla_core/engine.h"
#include "fenla_core/screen_mac.h"
#include "fenla_core/tasks.h"

namespace fenla_core::screen_mac {

namespace {

using namespace std::chrono_literals;

base::log::Logger& log() {
  static base::log::Logger l = base::log::get("fenla_core::screen_mac");
  return l;
}

bool blank(const std::string& s) {
  return s.find_first_not_of(" \t\n\v\f\r") == std::string::npos;
}

using Filters = std::vector<std::pair<screen::SourceId, apple::Ref<apple::SCContentFilter>>>;

}  // namespace

// The count goes up under the lock, but the wake-up comes after it is released, so the woken
// waiter doesn't run straight into a mutex this thread still holds.
ThumbnailBudget::Permit::~Permit() {
  {
    std::lock_guard lock(budget_->m_);
    ++budget_->permits_;
  }
  budget_->freed_.notify_one();
}

// A wake-up is only a hint that a permit came back. Another caller may take it first, so each pass
// reads the count again under the lock and waits once more if it finds 0.
async::Task<std::shared_ptr<ThumbnailBudget::Permit>> ThumbnailBudget::acquire() {
  for (;;) {
    // Created before the count is read, so that a permit returned between a failed check and the
    // co_await finds this wait already in place.
    auto freed = freed_.notified();
    {
      std::lock_guard lock(m_);
      if (permits_ > 0) {
        --permits_;
        co_return std::make_shared<Permit>(this);
      }
    }
    co_await std::move(freed);
  }
}

int ThumbnailBudget::available() const {
  std::lock_guard lock(m_);
  return permits_;
}

ThumbnailBudget& THUMBNAIL_BUDGET() {
  // Allocated once and never deleted: a Permit keeps a plain pointer to the budget, and one held
  // by a late screenshot may be dropped while the process is exiting.
  static ThumbnailBudget* budget = new ThumbnailBudget(4);
  return *budget;
}

std::string describe(const apple::NSError* error) {
  return error ? error->localizedDescription.str() : "unknown error";
}

// Matches on the process id, not on a name. The result is empty when this process isn't listed,
// and list_sources then excludes no application from its display filters.
apple::Ref<apple::SCRunningApplication> own_app(const apple::SCShareableContent& content) {
  for (const auto& app : content.applications()) {
    if (app->processID() == getpid()) return app;
  }
  return {};
}

async::Task<base::Result<Shared<apple::SCShareableContent>>> shareable_content() {
  if (!apple::os_version_at_least({14, 0, 0})) {
    co_return base::Error("screen sharing needs macOS 14 or later");
  }
  using Answer = std::variant<apple::Ref<apple::SCShareableContent>, NoPermission, std::string>;
  auto [tx, rx] = async::oneshot::channel<Answer>();
  // Copies of the completion handler share this one sender, which goes away with the last of them.
  auto sender = std::make_shared<async::oneshot::Sender<Answer>>(std::move(tx));
  apple::SCShareableContent::getShareableContentExcludingDesktopWindows_onScreenWindowsOnly_completionHandler(
      true, true, [sender](apple::SCShareableContent* content, const apple::NSError* error) {
        if (content) {
          sender->send(apple::Ref<apple::SCShareableContent>(content));
        } else if (error && error->code == apple::SCStreamErrorUserDeclined) {
          sender->send(NoPermission{});
        } else {
          sender->send(describe(error));
        }
      });
  // Without this the suspended coroutine would itself keep the sender alive, and a handler
  // destroyed without running would leave the wait below hanging instead of ending it with an
  // empty answer.
  sender.reset();
  std::optional<Answer> answer = co_await std::move(rx);
  if (!answer) co_return base::Error("screen capture didn't answer");
  if (auto* content = std::get_if<0>(&*answer)) {
    co_return Shared<apple::SCShareableContent>{std::move(*content)};
  }
  if (std::holds_alternative<NoPermission>(*answer)) co_return NoPermission{};
  co_return base::Error(std::get<2>(*answer));
}

void thumbnail(apple::SCContentFilter* filter, std::uint32_t max_width,
               std::function<void(apple::CVPixelBufferRef)> reply) {
  // contentRect is in points, and fit_size turns it into pixels. 1280 x 800 points at scale 2 are
  // 2560 x 1600 pixels; with a max_width of 320 the factor is 0.125 and the screenshot is 320 x
  // 200.
  const apple::CGRect rect = filter->contentRect();
  const auto [w, h] = fit_size(rect.size.width, rect.size.height, filter->pointPixelScale(),
                               double(max_width));
  auto config = apple::Ref<apple::SCStreamConfiguration>::adopt(new apple::SCStreamConfiguration());
  config->setWidth(w);
  config->setHeight(h);
  config->setPixelFormat(apple::kCVPixelFormatType_420YpCbCr8BiPlanarFullRange);
  config->setShowsCursor(false);
  // The reply runs at most once; a handler destroyed unrun drops it (and its permit).
  struct Holder {
    std::mutex m;
    std::function<void(apple::CVPixelBufferRef)> reply;
  };
  auto holder = std::make_shared<Holder>();
  holder->reply = std::move(reply);
  apple::SCScreenshotManager::captureSampleBufferWithFilter_configuration_completionHandler(
      filter, config.get(), [holder](apple::CMSampleBufferRef sample, const apple::NSError*) {
        apple::CVPixelBufferRef image = sample ? apple::CMSampleBufferGetImageBuffer(sample) : nullptr;
        // The image belongs to the sample buffer, which is only sure to last for this call. The
        // extra reference is the one the reply takes over.
        if (image) apple::CVPixelBufferRetain(image);
        std::lock_guard lock(holder->m);
        // Emptying the slot under the lock is what limits the reply to one run: a second call
        // would find nothing there and release its own reference. The reply runs with the lock
        // held, so it must not call back into this handler.
        auto run = std::exchange(holder->reply, nullptr);
        if (run) {
          run(image);
        } else {
          apple::CVPixelBufferRelease(image);
        }
      });
}

namespace {

// One screenshot: the permit is held until the screenshot has answered (or its reply is gone).
async::Task<std::shared_ptr<Thumbnail>> fetch(apple::Ref<apple::SCContentFilter> filter,
                                              std::uint32_t width, async::Handle rt) {
  // Time spent waiting for a permit counts against the 3 seconds that thumbnail_job allows.
  auto permit = co_await THUMBNAIL_BUDGET().acquire();
  auto [tx, rx] = async::oneshot::channel<std::shared_ptr<Thumbnail>>();
  // Sender and permit live and die together. After a timeout the receiver is gone, but the permit
  // stays taken until the framework lets go of its handler, so the budget counts screenshots
  // really in flight, not those still waited for.
  struct Reply {
    async::oneshot::Sender<std::shared_ptr<Thumbnail>> tx;
    std::shared_ptr<ThumbnailBudget::Permit> permit;
  };
  auto reply = std::make_shared<Reply>(Reply{std::move(tx), std::move(permit)});
  auto job = [reply, filter, width]() mutable {
    // The wait may have timed out while the job was queued. Returning here skips a screenshot
    // nobody would receive, and the permit goes back with the job.
    if (reply->tx.is_closed()) return;
    apple::AutoreleasePool pool;
    thumbnail(filter.get(), width, [reply](apple::CVPixelBufferRef image) {
      reply->tx.send(image ? std::make_shared<Thumbnail>(image) : nullptr);
    });
    // From here on only the screenshot's handler holds the reply, so its end alone decides when
    // the permit returns.
    reply.reset();
  };
  // The coroutine must not hold the sender while it waits for it: a reply dropped unrun would then
  // never close the channel.
  reply.reset();
  (void)rt.spawn_blocking(std::move(job));
  std::optional<std::shared_ptr<Thumbnail>> answer = co_await std::move(rx);
  co_return answer ? std::move(*answer) : nullptr;
}

async::Task<std::optional<PreviewStream::Item>> thumbnail_job(
    screen::SourceId id, apple::Ref<apple::SCContentFilter> filter, std::uint32_t width,
    async::Handle rt) {
  auto got = co_await async::timeout(3s, fetch(std::move(filter), width, rt));
  // An empty `got` is a timeout and a null inside it a failed screenshot. Both become nullopt,
  // which poll() passes over, so that source simply gets no thumbnail.
  if (!got || !*got) co_return std::nullopt;
  co_return PreviewStream::Item{id, std::move(*got)};
}

}  // namespace

struct PreviewStream::Impl {
  std::deque<std::pair<screen::SourceId, apple::Ref<apple::SCContentFilter>>> pending;
  std::vector<async::Task<std::optional<Item>>> running;
  std::uint32_t width = 0;
  async::Handle rt;
};

PreviewStream::PreviewStream(Filters sources, std::uint32_t thumbnail_width, async::Handle rt)
    : impl_(std::make_unique<Impl>()) {
  impl_->pending.assign(std::make_move_iterator(sources.begin()),
                        std::make_move_iterator(sources.end()));
  impl_->width = thumbnail_width;
  impl_->rt = std::move(rt);
}
PreviewStream::~PreviewStream() = default;
PreviewStream::PreviewStream(PreviewStream&&) noexcept = default;

// The two optionals tell three cases apart: an empty outer one means nothing is ready yet, an
// empty inner one means the stream has ended, and a filled inner one is a thumbnail.
std::optional<std::optional<PreviewStream::Item>> PreviewStream::poll(async::Context& cx) {
  for (;;) {
    // The limit of 4 here is per stream, while the budget is shared by the process. With two
    // listings at once, 8 jobs may be running, of which 4 hold permits and the rest wait in
    // acquire().
    while (impl_->running.size() < 4 && !impl_->pending.empty()) {
      auto [id, filter] = std::move(impl_->pending.front());
      impl_->pending.pop_front();
      impl_->running.push_back(thumbnail_job(id, std::move(filter), impl_->width, impl_->rt));
    }
    if (impl_->running.empty()) return std::optional<Item>();
    bool finished = false;
    for (auto it = impl_->running.begin(); it != impl_->running.end(); ++it) {
      if (auto r = it->poll(cx)) {
        // This invalidates the iterator, so both ways on from here leave the loop.
        impl_->running.erase(it);
        if (*r) return std::optional<Item>(std::move(**r));
        finished = true;
        break;
      }
    }
    // A job that ended without a picture freed a slot. Going round again starts the next source
    // and polls it; returning "not ready" instead could leave pending sources with nothing to wake
    // the stream.
    if (!finished) return std::nullopt;
  }
}

PreviewStream preview_stream(Filters sources, std::uint32_t thumbnail_width, async::Handle rt) {
  return PreviewStream(std::move(sources), thumbnail_width, std::move(rt));
}

async::Task<base::Result<void>> list_sources(UpdateSender tx, std::uint32_t thumbnail_width,
                                             async::Handle rt) {
  if (!apple::CGPreflightScreenCaptureAccess()) co_return NoPermission{};
  // shareable_content() has no time limit of its own, so this is what ends a request the system
  // never answers.
  auto got = co_await async::timeout(10s, shareable_content());
  if (!got) co_return base::Error("macOS took too long to list screens and windows; try again");
  if (!*got) co_return std::move(*got).error();
  apple::Ref<apple::SCShareableContent> content = std::move((*got)->object);
  auto own = own_app(*content);
  Filters filters;
  std::vector<ShareSource> list;
  const auto displays = content->displays();
  int position = 0;
  for (const auto& d : displays) {
    ++position;
    std::vector<apple::Ref<apple::SCRunningApplication>> excluded;
    // Keeps this program's own windows out of a shared display.
    if (own) excluded.push_back(own);
    const auto id = screen::SourceId::Display(d->displayID());
    filters.emplace_back(id, apple::Ref<apple::SCContentFilter>::adopt(
                                 new apple::SCContentFilter(d.get(), std::move(excluded), {})));
    // A single display is "Entire screen"; two are "Screen 1" and "Screen 2", numbered in the
    // order the system lists them.
    list.push_back({displays.size() < 2 ? "Entire screen" : "Screen " + std::to_string(position),
                    std::nullopt, id, nullptr});
  }
  static constexpr std::array<std::string_view, 6> kSystem = {
      "Dock", "Wallpaper", "Window Server", "Control Center", "SystemUIServer",
      "Notification Center"};
  for (const auto& w : content->windows()) {
    // Layer 0 is where ordinary application windows live; menus, panels and overlays sit on other
    // layers.
    if (w->windowLayer() != 0 || !w->isOnScreen()) continue;
    // Sizes are in points and the limits are inclusive: a 120 x 80 window is listed, a 119 x 300
    // one is not.
    if (w->frame().size.width < 120 || w->frame().size.height < 80) continue;
    auto* app = w->owningApplication();
    if (!app || app->processID() == getpid()) continue;
    if (std::find(kSystem.begin(), kSystem.end(), app->applicationName()) != kSystem.end()) continue;
    const auto& title = w->title();
    // A missing title and one made only of whitespace both fall back to the application's name, so
    // the entry isn't shown as an empty row.
    std::string name = title && !blank(*title) ? *title : app->applicationName();
    const auto id = screen::SourceId::Window(w->windowID());
    filters.emplace_back(id, apple::Ref<apple::SCContentFilter>::adopt(new apple::SCContentFilter(w.get())));
    list.push_back({std::move(name), app->applicationName(), id, nullptr});
  }
  log().debug("screen share choices ready count={}", list.size());
  ShareSourceUpdate sources{ShareSourceUpdate::Sources{std::move(list)}};
  // The list goes out before the first screenshot is requested, so the picker can show names at
  // once and match the thumbnails by id later. A failed send means the receiver is gone, which
  // counts as a normal end.
  if (!co_await tx.send_async(base::Result<ShareSourceUpdate>(std::move(sources)))) {
    co_return base::Result<void>();
  }
  auto stream = preview_stream(std::move(filters), thumbnail_width, std::move(rt));
  for (;;) {
    std::optional<PreviewStream::Item> item = co_await stream;
    if (!item) break;
    ShareSourceUpdate update{ShareSourceUpdate::Thumbnail{item->first, std::move(item->second)}};
    if (!co_await tx.send_async(base::Result<ShareSourceUpdate>(std::move(update)))) break;
  }
  co_return base::Result<void>();
}

void run_listing(UpdateSender tx, std::uint32_t thumbnail_width, const tasks::Tasks& tasks,
                 async::Handle rt) {
  apple::AutoreleasePool pool;
  // Either event ends the listing early: the receiver being dropped or the registry being
  // cancelled.
  auto stopped = async::select(tx.closed(), tasks.wait_cancelled());
  auto done = async::block_on(
      async::select(std::move(stopped), list_sources(tx, thumbnail_width, std::move(rt))));
  // Index 0 means the stop came first; there is no outcome to report then. Index 1 holds the
  // result of list_sources.
  if (done.index() != 1) return;
  auto& outcome = std::get<1>(done);
  if (!outcome) (void)async::block_on(tx.send_async(std::move(outcome).error()));
}

}  // namespace fenla_core::screen_mac

namespace fenla_core {

// Returns at once while the listing runs as a blocking job. The channel holds 8 updates, so a slow
// reader makes the listing wait rather than pile up images.
async::mpsc::Receiver<base::Result<screen_mac::ShareSourceUpdate>> Engine::screen_sources(
    uint32_t thumbnail_width) {
  auto [tx, rx] = async::mpsc::bounded<base::Result<screen_mac::ShareSourceUpdate>>(8);
  async::Handle rt = runtime();
  // The job owns the sender, so the receiver sees the end of the channel once the listing is over.
  auto job = [tx = std::move(tx), thumbnail_width, tasks = tasks_, rt] {
    screen_mac::run_listing(tx, thumbnail_width, tasks, rt);
  };
  (void)rt.spawn_blocking(std::move(job));
  return std::move(rx);
}

}  // namespace fenla_core
