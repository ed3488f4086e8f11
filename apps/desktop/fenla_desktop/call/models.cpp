/*
 * Tracks the speech models' state and runs their downloads. download() stores an entry in
 * downloads_ that owns the task; run_download() fetches the files one after another, writes
 * progress into that entry and finally has end_download() remove it. state() is worked out on each
 * call from downloads_, failures_ and the files on disk, so a finished download shows as installed
 * without being marked as such.
 */
#include "fenla_desktop/call/models.h"

#include "base/log.h"
#include "fenla_core/models.h"
#include "fenla_desktop/store/store.h"

namespace fenla_desktop::models {

namespace {

base::log::Logger& log() {
  static base::log::Logger l = base::log::get("fenla_desktop::models");
  return l;
}

struct GlobalModels {
  kiln::Entity<Models> models;
};

}  // namespace

const fenla_stt::catalog::Model& vad_model() { return fenla_stt::catalog::vad(); }

kiln::Entity<Models> Models::global(kiln::App& app) {
  if (auto* g = app.try_global<GlobalModels>()) return g->models;
  auto entity = app.new_entity(Models{});
  app.set_global(GlobalModels{entity});
  return entity;
}

ModelState Models::state(const fenla_stt::catalog::Model& model) const {
  // The order matters: a running download hides an old failure, and a failure hides what is on
  // disk until download() or remove() forgets it.
  if (auto it = downloads_.find(model.id); it != downloads_.end())
    return Downloading{it->second.done, it->second.total};
  if (auto it = failures_.find(model.id); it != failures_.end()) return Failed{it->second};
  const auto dir = store::models_dir();
  if (fenla_core::models::installed(model, dir) && fenla_core::models::installed(*vad_, dir))
    return Installed{};
  return NotDownloaded{};
}

bool Models::is_installed(const fenla_stt::catalog::Model& model) const {
  return std::holds_alternative<Installed>(state(model));
}

void Models::download(const fenla_stt::catalog::Model& model, kiln::Context<Models>& cx) {
  if (downloads_.contains(model.id)) return;
  if (is_installed(model)) return;
  failures_.erase(std::string(model.id));
  auto dir = store::models_dir();
  // The task keeps pointers, not copies, so the model passed in must outlive the download.
  std::vector<const fenla_stt::catalog::Model*> files{&model};
  if (!fenla_core::models::installed(*vad_, dir)) files.push_back(vad_);
  std::uint64_t total = 0;
  // The total covers every file fetched: a model of 100 bytes with a missing voice-activity model
  // of 20 gives 120.
  for (const auto* f : files) total += f->size;
  std::string id(model.id);
  auto task = cx.spawn([id, files, dir, downloader = downloader_](kiln::WeakEntity<Models> me,
                                                                   kiln::AsyncApp acx) {
    return run_download(std::move(me), std::move(acx), id, files, dir, downloader);
  });
  downloads_.insert_or_assign(id, Download{std::move(task), 0, total});
  cx.notify();
}

void Models::cancel(std::string_view id, kiln::Context<Models>& cx) {
  auto it = downloads_.find(id);
  if (it == downloads_.end()) return;
  // Dropping the task drops the service's handle, which raises its cancel flag.
  downloads_.erase(it);
  cx.notify();
}

void Models::remove(const fenla_stt::catalog::Model& model, kiln::Context<Models>& cx) {
  // Cancelled first, so that no download entry is left to hide the result of the deletion in
  // state().
  cancel(model.id, cx);
  failures_.erase(std::string(model.id));
  if (auto removed = fenla_core::models::remove(model, store::models_dir()); !removed.ok())
    log().warn("removing {}: {}", model.file, removed.error().to_string());
  cx.notify();
}

bool Models::end_download(kiln::WeakEntity<Models>& me, kiln::AsyncApp& cx,
                          const std::string& id, std::optional<std::string> failure) {
  auto done = me.update(cx, [&](Models& m, kiln::Context<Models>& mcx) {
    // Moved out first: the entry's task is the one running this.
    auto entry = m.downloads_.extract(id);
    // Without a message no failure is kept, and state() falls back to what is on disk.
    if (failure && !failure->empty()) m.failures_.insert_or_assign(id, std::move(*failure));
    mcx.notify();
  });
  return done.ok();
}

base::async::Task<base::async::Unit> Models::run_download(
    kiln::WeakEntity<Models> me, kiln::AsyncApp cx, std::string id,
    std::vector<const fenla_stt::catalog::Model*> files, std::filesystem::path dir,
    Downloader downloader) {
  namespace progress = fenla_core::models::progress;
  // Bytes of the files already completed, so progress does not start again at each file: after a
  // first file of 100 bytes, 5 received of the second show as 105.
  std::uint64_t base = 0;
  for (const auto* file : files) {
    auto download = downloader(*file, dir);
    // The service stops when this task ends early (cancelled, or the entity gone).
    struct CancelOnExit {
      std::shared_ptr<std::atomic<bool>> flag;
      ~CancelOnExit() { *flag = true; }
    } cancel_on_exit{download.cancel};
    bool file_done = false;
    while (!file_done) {
      auto message = co_await download.progress.recv();
      // The channel closed before Done or Failed arrived: the entry goes, the remaining files are
      // not fetched, and no failure is shown.
      if (!message) {
        end_download(me, cx, id, std::nullopt);
        co_return base::async::Unit{};
      }
      if (const auto* got = std::get_if<progress::Received>(&*message)) {
        auto updated = me.update(cx, [&](Models& m, kiln::Context<Models>& mcx) {
          auto it = m.downloads_.find(id);
          // The entry may have been cancelled while this task was waiting; progress must not bring
          // it back.
          if (it == m.downloads_.end()) return;
          it->second.done = base + got->bytes;
          mcx.notify();
        });
        if (!updated.ok()) co_return base::async::Unit{};
      } else if (std::holds_alternative<progress::Done>(*message)) {
        // Adds the catalogue size rather than the bytes received, which keeps done in step with
        // the total computed in download().
        base += file->size;
        file_done = true;
      } else if (const auto* failed = std::get_if<progress::Failed>(&*message)) {
        end_download(me, cx, id, failed->message);
        co_return base::async::Unit{};
      } else {
        end_download(me, cx, id, std::nullopt);
        co_return base::async::Unit{};
      }
    }
  }
  end_download(me, cx, id, std::nullopt);
  co_return base::async::Unit{};
}

}  // namespace fenla_desktop::models
