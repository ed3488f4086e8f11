/*
 * Runs the app's update cycle: changes queue effects, and a flush on the main thread works them
 * off first in, first out until none are left. Updates nest by a depth counter, and the flush
 * starts when the outermost one ends. Handles report their death through a mutex-guarded drop
 * queue, which the flush turns into releases that run listeners and then destroy the state.
 * Callbacks sit in one table keyed by entity and event type, and cancelling goes through a weak
 * pointer, so a subscription may outlive the app. The rest opens, finds, draws and closes windows,
 * routes menu actions and runs the quit hooks.
 */
#include "kiln/app.h"

#include <cstdio>
#include <cstdlib>

#include "base/log.h"
#include "kiln/focus.h"
#include "kiln/window.h"

namespace kiln {

void fatal(const std::string& message) {
  std::fprintf(stderr, "kiln: fatal: %s\n", message.c_str());
  // abort() runs no destructors and need not flush streams, so the message is pushed out first.
  std::fflush(stderr);
  std::abort();
}

namespace detail {
EntityRef::~EntityRef() {
  // Once ~App has reset drops_, the lock fails and a late handle dies without a report.
  auto q = drops.lock();
  if (!q) return;
  std::function<void()> notify;
  {
    std::lock_guard lock(q->m);
    q->dropped.push_back(id);
    // Copied under the lock, because ~App clears on_drop under the same mutex, and called after
    // it, so that posting never happens with m held.
    notify = q->on_drop;
  }
  if (notify) notify();
}
}  // namespace detail

std::shared_ptr<App> App::create(std::shared_ptr<Platform> platform,
                                 std::shared_ptr<MainThread> main) {
  if (!main) main = std::make_shared<DispatcherMainThread>(platform->dispatcher());
  auto app = std::shared_ptr<App>(new App(std::move(platform), std::move(main)));
  std::weak_ptr<App> weak = app;
  MainThread* m = app->main_.get();
  // Needs a shared_ptr to exist already, because it calls weak_from_this(); in the constructor
  // that pointer would still be empty.
  app->install_platform_callbacks();
  app->drops_->on_drop = [weak, m] {
    // Released state goes at the next flush; make sure one comes.
    m->post([weak] {
      if (auto a = weak.lock()) {
        a->flush_posted_ = false;
        // Inside an update nothing is needed here: the flush at the end of the outermost update
        // drains the drop queue as well.
        if (a->update_depth_ == 0) a->flush_effects();
      }
    });
  };
  return app;
}

App::App(std::shared_ptr<Platform> platform, std::shared_ptr<MainThread> main)
    : platform_(std::move(platform)),
      main_(std::move(main)),
      foreground_(std::make_unique<ForegroundExecutor>(main_)),
      background_(std::make_unique<BackgroundExecutor>()),
      drops_(std::make_shared<detail::DropQueue>()) {}

App::~App() {
  {
    std::lock_guard lock(drops_->m);
    // Views, callbacks and state destroyed below may drop handles; with no on_drop they post
    // nothing to the main thread.
    drops_->on_drop = nullptr;
  }
  foreground_->shutdown();
  background_->shutdown();
  // Windows go before the state their views hold.
  windows_.clear();
  callbacks_.clear();
  // State may hold handles of other state; those drops go nowhere now.
  drops_.reset();
  entities_.clear();
  globals_.clear();
}

// Call it once per id. The ref reports the id when its last owner goes, so a second ref for the
// same id would release the state while handles on the other one are still in use.
std::shared_ptr<detail::EntityRef> App::make_ref(EntityId id) {
  auto ref = std::make_shared<detail::EntityRef>();
  ref->id = id;
  ref->drops = drops_;
  return ref;
}

App::Slot& App::slot(EntityId id) {
  auto it = entities_.find(id);
  // Also hit by an entity that is reserved but not filled yet, such as reading its own handle
  // inside the `build` of new_entity_with().
  if (it == entities_.end()) fatal("entity " + std::to_string(id) + " has no state");
  return it->second;
}

// Marks the state as taken for one update, so no second reference to it can be handed out
// meanwhile. The pointer stays good if `fn` creates entities and the map rehashes, since the value
// has its own heap allocation.
void* App::lease(EntityId id) {
  auto& s = slot(id);
  if (s.leased) fatal("cannot update " + s.type + " while it is already being updated");
  s.leased = true;
  return s.value.get();
}

void App::unlease(EntityId id) {
  // Looks the id up itself instead of using slot(): it runs in a guard's destructor, and a missing
  // entry is no reason to abort there.
  auto it = entities_.find(id);
  if (it != entities_.end()) it->second.leased = false;
}

void App::defer(std::function<void(App&)> fn) {
  check_main_thread();
  push_effect({Effect::Defer, 0, typeid(void), nullptr, std::move(fn)});
  if (update_depth_ == 0) flush_effects();
}

Subscription App::add_callback(std::map<std::pair<EntityId, std::type_index>, Callbacks>& table,
                               std::pair<EntityId, std::type_index> key,
                               std::function<void(App&, const void*)> fn) {
  check_main_thread();
  uint64_t id = next_callback_++;
  table[key].emplace(id, std::move(fn));
  std::weak_ptr<App> weak = weak_from_this();
  // The cancel function searches callbacks_, so `table` must be that map. Removing the last
  // callback removes its key too.
  return Subscription([weak, key, id] {
    auto app = weak.lock();
    if (!app) return;
    auto it = app->callbacks_.find(key);
    if (it == app->callbacks_.end()) return;
    it->second.erase(id);
    if (it->second.empty()) app->callbacks_.erase(it);
  });
}

// Runs the callbacks in order of registration, as ids only grow. With ids 3, 5 and 8, if 3 drops 5
// and adds 9, then 3 and 8 run, and 9 waits for the next effect.
void App::run_callbacks(std::map<std::pair<EntityId, std::type_index>, Callbacks>& table,
                        std::pair<EntityId, std::type_index> key, const void* arg) {
  auto it = table.find(key);
  if (it == table.end()) return;
  // Callbacks may add or drop subscriptions as they run: walk a snapshot of the ids and skip
  // the ones gone meanwhile. Each runs from its own copy, so dropping it mid-call is safe.
  std::vector<uint64_t> ids;
  for (auto& [id, _] : it->second) ids.push_back(id);
  for (uint64_t id : ids) {
    auto t = table.find(key);
    if (t == table.end()) return;
    auto c = t->second.find(id);
    if (c == t->second.end()) continue;
    auto fn = c->second;
    begin_update();
    fn(*this, arg);
    // Lowered by hand, not by end_update(): the flush loop that led here picks up whatever the
    // callback queued.
    --update_depth_;
  }
}

void App::drain_drops() {
  std::vector<EntityId> ids;
  {
    std::lock_guard lock(drops_->m);
    ids.swap(drops_->dropped);
  }
  // Releases join the back of the queue, so notifies and events queued earlier still run before
  // them.
  for (EntityId id : ids) push_effect({Effect::Release, id});
}

void App::release(EntityId id) {
  auto it = entities_.find(id);
  if (it == entities_.end()) return;
  // Taken out of the table before the listeners run: they reach the state only through the pointer
  // they are given, and a lookup by id already fails.
  Slot s = std::move(it->second);
  entities_.erase(it);
  run_callbacks(callbacks_, {id, typeid(App)}, s.value.get());
  // Nothing can reach this entity any more: forget whoever listened to it.
  for (auto c = callbacks_.begin(); c != callbacks_.end();) {
    c = c->first.first == id ? callbacks_.erase(c) : std::next(c);
  }
  // The state goes last; its destructor may drop further handles.
  s.value.reset();
}

void App::flush_effects() {
  check_main_thread();
  // A flush asked for by a handler returns here; the loop below reaches its effects in their turn.
  if (flushing_) return;
  flushing_ = true;
  for (;;) {
    // Drained on every round, since the last effect may have dropped handles. If an observer drops
    // the last handle of an entity during a Notify, its Release follows in this same flush.
    drain_drops();
    if (effects_.empty()) break;
    // The local copy keeps the event alive until its last callback has returned.
    Effect e = std::move(effects_.front());
    effects_.pop_front();
    switch (e.kind) {
      case Effect::Notify:
        refresh_windows_of(e.id);
        run_callbacks(callbacks_, {e.id, typeid(void)}, nullptr);
        break;
      case Effect::Emit:
        run_callbacks(callbacks_, {e.id, e.event_type}, e.event.get());
        break;
      case Effect::Release:
        release(e.id);
        break;
      case Effect::Defer:
        begin_update();
        e.fn(*this);
        --update_depth_;
        break;
    }
  }
  flushing_ = false;
  // Windows ask the platform for a frame; the platform's request draws them.
  for (auto& [_, w] : windows_) {
    if (w->is_dirty() && !w->removed()) w->platform_window().schedule_frame();
  }
}

Subscription App::on_app_quit(std::function<base::async::Task<void>(App&)> hook) {
  uint64_t id = next_callback_++;
  quit_hooks_.emplace(id, std::move(hook));
  std::weak_ptr<App> weak = weak_from_this();
  return Subscription([weak, id] {
    if (auto app = weak.lock()) app->quit_hooks_.erase(id);
  });
}

void App::quit() {
  check_main_thread();
  if (quitting_) return;
  // Set before the hooks run: a nested quit() returns at once, new windows are refused, and
  // AsyncApp::update() fails from here on.
  quitting_ = true;
  std::vector<base::async::Task<void>> futures;
  // A hook may drop its own subscription while it runs, so the loop walks a copy. The copy also
  // outlives the wait below, which coroutine lambdas need because their captures live in the
  // function object.
  auto hooks = quit_hooks_;
  for (auto& [_, hook] : hooks) futures.push_back(hook(*this));
  if (!futures.empty()) {
    // An empty result means the time ran out; the quit goes on all the same.
    if (!block_with_timeout(quit_hook_limit(), base::async::join_all(std::move(futures)))) {
      base::log::get("kiln::app").warn("quit hooks did not finish within their limit");
    }
  }
  flush_effects();
  if (platform_) platform_->quit();
}

}  // namespace kiln

namespace kiln {

base::Result<WindowId> App::open_platform_window(const WindowOptions& options) {
  check_main_thread();
  if (quitting_) return AppQuitting{};
  WindowId id{next_window_++};
  // The window enters windows_ only after this returns, so window(id) is null during the call. A
  // failed open still uses up its id.
  auto pw = platform_->open_window(id, options);
  if (!pw.ok()) return std::move(pw).error().context("open window");
  windows_[id] = std::make_unique<Window>(*this, id, std::move(*pw), options);
  return id;
}

void App::install_platform_callbacks() {
  if (!platform_) return;
  std::weak_ptr<App> weak = weak_from_this();
  // Termination asked for outside the app (the Dock, the system) runs the quit hooks too.
  platform_->on_quit([weak] {
    if (auto app = weak.lock()) app->quit();
  });
  // Menu commands go along the active window's focus path, then to app-wide handlers.
  platform_->on_app_menu_action([weak](const Action& action) {
    auto app = weak.lock();
    if (!app) return;
    if (Window* w = app->command_window()) {
      w->dispatch_action(action);
    } else {
      app->dispatch_app_action(action);
    }
    app->draw_dirty_windows();
  });
  platform_->on_validate_app_menu_command([weak](const Action& action) {
    auto app = weak.lock();
    if (!app) return false;
    Window* w = app->command_window();
    return (w && w->is_action_available(action)) || app->has_app_action_handler(action);
  });
}

Window* App::command_window() {
  auto id = active_window();
  return id ? window(*id) : nullptr;
}

// Roots are tried across all windows first: a view embedded in one window and root of another
// resolves to the one where it is root.
Window* App::window_showing(EntityId id) {
  for (auto& [_, w] : windows_) {
    if (!w->removed() && w->root().id == id) return w.get();
  }
  for (auto& [_, w] : windows_) {
    if (!w->removed() && w->rendered_view(id)) return w.get();
  }
  return nullptr;
}

Window* App::window(WindowId id) {
  auto it = windows_.find(id);
  return it == windows_.end() ? nullptr : it->second.get();
}

std::vector<WindowId> App::windows() const {
  std::vector<WindowId> out;
  for (auto& [id, w] : windows_) {
    if (!w->removed()) out.push_back(id);
  }
  return out;
}

std::optional<WindowId> App::active_window() const {
  auto id = platform_->active_window();
  // The platform may name a window that has already left the table; that counts as none.
  if (id && windows_.count(*id)) return id;
  return std::nullopt;
}

Subscription App::on_window_closed(std::function<void(WindowId, App&)> fn) {
  uint64_t id = next_callback_++;
  window_closed_observers_.emplace(id, std::move(fn));
  std::weak_ptr<App> weak = weak_from_this();
  return Subscription([weak, id] {
    if (auto app = weak.lock()) app->window_closed_observers_.erase(id);
  });
}

void App::close_window(WindowId id) {
  auto it = windows_.find(id);
  if (it == windows_.end()) return;
  // Out of the table first, so observers see the window gone; the platform window closes as
  // its owner goes.
  auto w = std::move(it->second);
  windows_.erase(it);
  if (input_depth_ > 0) {
    // Closed from its own input (a click on "Close"): the window's dispatch and the platform's
    // callback are still on the stack.
    std::shared_ptr<Window> doomed(std::move(w));
    main_->post([doomed]() mutable { doomed.reset(); });
  } else {
    w.reset();
  }
  auto observers = window_closed_observers_;
  // One update around all observers, so their effects flush together after the last has run.
  update([&](App& app) {
    for (auto& [_, fn] : observers) fn(id, app);
  });
}

void App::refresh_windows_of(EntityId id) {
  for (auto& [_, w] : windows_) {
    if (w->rendered_view(id)) w->refresh();
  }
}

void App::draw_dirty_windows() {
  // Drawing may open or close windows, so the ids are collected first and each is looked up again.
  std::vector<WindowId> ids;
  for (auto& [id, w] : windows_) {
    if (w->is_dirty() && !w->removed()) ids.push_back(id);
  }
  for (auto id : ids) {
    if (auto* w = window(id)) w->draw();
  }
}

std::shared_ptr<PlatformDisplay> App::find_display(DisplayId id) {
  for (auto& d : platform_->displays()) {
    if (d->id() == id) return d;
  }
  return nullptr;
}

bool App::has_app_action_handler(const Action& action) const {
  auto it = app_actions_.find(std::type_index(action.type()));
  return it != app_actions_.end() && !it->second.empty();
}

bool App::dispatch_app_action(const Action& action) {
  auto it = app_actions_.find(std::type_index(action.type()));
  if (it == app_actions_.end() || it->second.empty()) return false;
  // Copied because a handler may call on_action() and grow the vector being walked.
  auto handlers = it->second;
  update([&](App& app) {
    for (auto& h : handlers) {
      h(action, app);
      if (!propagate_) break;
    }
  });
  // Restored for the next dispatch. If the second of three handlers stops propagation, the third
  // is skipped and the result is still true.
  propagate_ = true;
  return true;
}

}  // namespace kiln
