// The application: entities and their effect cycle, globals, executors, quit hooks, windows.
// Lives on the main thread; every operation but the executors' spawn checks it in debug builds.
#pragma once

#include <any>
#include <cassert>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <typeindex>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/async.h"
#include "kiln/action.h"
#include "kiln/entity.h"
#include "kiln/executor.h"
#include "kiln/keymap.h"
#include "kiln/platform.h"

// Outside every namespace, so the compiler spells T in full.
template <class T>
std::string kiln_type_name_of() {
  std::string_view f = __PRETTY_FUNCTION__;  // "... [with T = ns::Type; ...]"
  auto start = f.find("T = ") + 4;
  auto end = f.find_first_of(";]", start);
  return std::string(f.substr(start, end - start));
}

namespace kiln {

class Window;
template <class V>
class WindowHandle;
class FocusHandle;

// "ns::Type" for T, for messages.
template <class T>
std::string type_name() {
  return kiln_type_name_of<T>();
}

// The weak form of the App that foreground tasks hold across their awaits.
class AsyncApp {
 public:
  AsyncApp() = default;
  explicit AsyncApp(std::weak_ptr<App> app) : app_(std::move(app)) {}
  // Runs `fn(App&)` in an update of the app, or "app was released" / "app is quitting".
  template <class F>
  auto update(F&& fn) const
      -> base::Result<std::conditional_t<std::is_void_v<std::invoke_result_t<F&, App&>>,
                                         base::async::Unit, std::invoke_result_t<F&, App&>>>;
  std::shared_ptr<App> app() const { return app_.lock(); }
  // A sleep of `d` on the shared clock.
  base::async::Sleep timer(Duration d) const { return base::async::sleep(d); }

 private:
  std::weak_ptr<App> app_;
};

class App : public std::enable_shared_from_this<App> {
 public:
  // Creates the app over `platform` on the calling thread, which becomes its main thread.
  // Foreground work runs on `main` (by default a queue woken through the platform's dispatcher).
  static std::shared_ptr<App> create(std::shared_ptr<Platform> platform,
                                     std::shared_ptr<MainThread> main = nullptr);
  ~App();
  App(const App&) = delete;
  App& operator=(const App&) = delete;

  // --- entities
  template <class T>
  Entity<T> new_entity(T value);
  // `build(Context<T>&)` returns the state; the context already knows the entity.
  template <class T, class F>
  Entity<T> new_entity_with(F&& build);
  template <class T>
  Reservation<T> reserve_entity();
  template <class T>
  Entity<T> insert_entity(Reservation<T> r, T value);
  template <class T, class F>
  auto update_entity(const Entity<T>& e, F&& fn);
  template <class T>
  const T& read_entity(const Entity<T>& e);

  // `fn(Entity<T>, App&)` after every notify of `e`.
  template <class T, class F>
  Subscription observe(const Entity<T>& e, F fn);
  // `fn(Entity<T>, const E&, App&)` for every E that `e` emits.
  template <class E, class T, class F>
  Subscription subscribe(const Entity<T>& e, F fn);
  // `fn(T&, App&)` when `e`'s state is released (it is still readable then).
  template <class T, class F>
  Subscription observe_release(const Entity<T>& e, F fn);

  // Runs `fn(App&)` as one update: effects flush when the outermost update ends.
  template <class F>
  auto update(F&& fn);
  // Runs `fn(App&)` right after the current update (at once when none is running).
  void defer(std::function<void(App&)> fn);

  // --- globals
  template <class T>
  void set_global(T value) {
    globals_[std::type_index(typeid(T))] = std::make_shared<T>(std::move(value));
  }
  template <class T>
  T& global() {
    auto* v = try_global<T>();
    if (!v) fatal("no state of type " + type_name<T>() + " exists");
    return *v;
  }
  template <class T>
  T* try_global() {
    auto it = globals_.find(std::type_index(typeid(T)));
    return it == globals_.end() ? nullptr : static_cast<T*>(it->second.get());
  }
  template <class T>
  bool has_global() {
    return try_global<T>() != nullptr;
  }

  // --- executors and tasks
  const ForegroundExecutor& foreground_executor() const { return *foreground_; }
  const BackgroundExecutor& background_executor() const { return *background_; }
  // Runs `fn(AsyncApp)` (a coroutine) on the main thread.
  template <class F>
  auto spawn(F fn);
  AsyncApp to_async() { return AsyncApp(weak_from_this()); }
  // Blocks the main thread until `fut` ends or `limit` has passed on the shared clock; with a
  // paused clock the clock is moved forward meanwhile. Nothing when the limit passed first.
  template <base::async::Pollable F>
  std::optional<base::async::PollOutput<F>> block_with_timeout(Duration limit, F fut);

  // --- quitting
  // `hook(App&)` runs when the app quits; the quit waits for the futures the hooks return, for
  // at most quit_hook_limit() together.
  Subscription on_app_quit(std::function<base::async::Task<void>(App&)> hook);
  static constexpr Duration quit_hook_limit() { return std::chrono::milliseconds(100); }
  void quit();
  bool is_quitting() const { return quitting_; }

  // --- windows
  // Opens a window whose root view `build(Window&, App&)` returns (an Entity<V>), and draws
  // its first frame. Fails with the platform's error, or "app is quitting".
  template <class V, class F>
  base::Result<WindowHandle<V>> open_window(WindowOptions options, F&& build);
  // The open window with `id`, or null.
  Window* window(WindowId id);
  // An open window that drew the view `id` in its last frame (its root first), or null.
  Window* window_showing(EntityId id);
  std::vector<WindowId> windows() const;
  std::optional<WindowId> active_window() const;
  // `fn(WindowId, App&)` after a window has closed.
  Subscription on_window_closed(std::function<void(WindowId, App&)> fn);
  // Asks the windows that drew `id` for a new frame (what a notify does).
  void refresh_windows_of(EntityId id);
  // Draws every window that wants a frame (the platform's frame requests do the same).
  void draw_dirty_windows();

  // --- platform services
  Platform& platform() { return *platform_; }
  std::shared_ptr<PlatformDisplay> primary_display() { return platform_->primary_display(); }
  std::vector<std::shared_ptr<PlatformDisplay>> displays() { return platform_->displays(); }
  std::shared_ptr<PlatformDisplay> find_display(DisplayId id);
  void activate(bool ignoring_other_apps) { platform_->activate(ignoring_other_apps); }

  // --- actions and keys
  Keymap& keymap() { return keymap_; }
  void bind_keys(std::vector<KeyBinding> bindings) { keymap_.add_bindings(std::move(bindings)); }
  // An app-wide handler of actions of type A, reached after the focus path: `fn(const A&, App&)`.
  template <class A, class F>
  void on_action(F fn) {
    app_actions_[std::type_index(typeid(A))].push_back(
        [fn = std::move(fn)](const Action& a, App& app) mutable {
          fn(static_cast<const A&>(a), app);
        });
  }
  // Runs the app-wide handlers of `action`; true when one exists.
  bool dispatch_app_action(const Action& action);
  bool has_app_action_handler(const Action& action) const;
  // During event and action dispatch: ends the dispatch after the current handler.
  void stop_propagation() { propagate_ = false; }
  void propagate() { propagate_ = true; }
  bool propagating() const { return propagate_; }

  bool is_main_thread() const { return main_->is_main_thread(); }
  void check_main_thread() const {
    assert(main_->is_main_thread() && "kiln: App used off the main thread");
  }
  // Flushes pending effects (released entities included); the test driver calls it.
  void flush_effects();

 private:
  template <class T>
  friend class Context;
  friend struct detail::EntityRef;
  friend class Window;
  App(std::shared_ptr<Platform> platform, std::shared_ptr<MainThread> main);
  base::Result<WindowId> open_platform_window(const WindowOptions& options);
  void install_platform_callbacks();
  // The window menu commands go to: the active one, else none.
  Window* command_window();
  void close_window(WindowId id);

  struct Slot {
    std::shared_ptr<void> value;
    std::string type;
    bool leased = false;
  };
  struct Effect {
    enum Kind { Notify, Emit, Release, Defer } kind;
    EntityId id = 0;
    std::type_index event_type = typeid(void);
    std::shared_ptr<void> event;
    std::function<void(App&)> fn;
  };
  using Callbacks = std::map<uint64_t, std::function<void(App&, const void*)>>;

  std::shared_ptr<detail::EntityRef> make_ref(EntityId id);
  Slot& slot(EntityId id);
  void* lease(EntityId id);
  void unlease(EntityId id);
  void begin_update() { ++update_depth_; }
  void end_update() {
    if (--update_depth_ == 0) flush_effects();
  }
  void push_effect(Effect e) { effects_.push_back(std::move(e)); }
  Subscription add_callback(std::map<std::pair<EntityId, std::type_index>, Callbacks>& table,
                            std::pair<EntityId, std::type_index> key,
                            std::function<void(App&, const void*)> fn);
  void run_callbacks(std::map<std::pair<EntityId, std::type_index>, Callbacks>& table,
                     std::pair<EntityId, std::type_index> key, const void* arg);
  void release(EntityId id);
  void drain_drops();

  std::shared_ptr<Platform> platform_;
  std::shared_ptr<MainThread> main_;
  std::unique_ptr<ForegroundExecutor> foreground_;
  std::unique_ptr<BackgroundExecutor> background_;
  std::shared_ptr<detail::DropQueue> drops_;
  std::unordered_map<EntityId, Slot> entities_;
  EntityId next_id_ = 1;
  uint64_t next_callback_ = 1;
  int update_depth_ = 0;
  // Platform input being dispatched to a window: a window closed meanwhile is destroyed on a
  // later turn, never under the handler (or the platform callback) that closed it.
  int input_depth_ = 0;
  bool flushing_ = false;
  bool flush_posted_ = false;
  std::deque<Effect> effects_;
  // Keyed by (entity, event type); observers use typeid(void), releases typeid(App).
  std::map<std::pair<EntityId, std::type_index>, Callbacks> callbacks_;
  std::unordered_map<std::type_index, std::shared_ptr<void>> globals_;
  std::map<uint64_t, std::function<base::async::Task<void>(App&)>> quit_hooks_;
  bool quitting_ = false;
  std::map<WindowId, std::unique_ptr<Window>> windows_;
  uint64_t next_window_ = 1;
  std::map<uint64_t, std::function<void(WindowId, App&)>> window_closed_observers_;
  Keymap keymap_;
  std::unordered_map<std::type_index, std::vector<std::function<void(const Action&, App&)>>>
      app_actions_;
  bool propagate_ = true;
};

// What an update of an entity of type T gets besides the state: the app and the entity itself.
template <class T>
class Context {
 public:
  Context(App& app, WeakEntity<T> self) : app_(app), self_(std::move(self)) {}
  App& app() { return app_; }
  operator App&() { return app_; }  // NOLINT: a context is usable wherever the app is
  EntityId entity_id() const { return self_.entity_id(); }
  WeakEntity<T> weak_entity() const { return self_; }
  Entity<T> entity() const { return *self_.upgrade(); }

  // Tells observers (and the windows that drew this entity) that it changed.
  void notify() { app_.push_effect({App::Effect::Notify, entity_id()}); }
  template <class E>
  void emit(E event) {
    static_assert(std::is_base_of_v<EventEmitter<E>, T>, "the entity does not emit this event");
    app_.push_effect({App::Effect::Emit, entity_id(), std::type_index(typeid(E)),
                      std::make_shared<E>(std::move(event))});
  }
  // `fn(T&, Entity<U>, Context<T>&)` after every notify of `other`, while this entity lives.
  template <class U, class F>
  Subscription observe(const Entity<U>& other, F fn) {
    auto me = self_;
    return app_.observe(other, [me, fn = std::move(fn)](Entity<U> e, App& app) mutable {
      (void)me.update(app, [&](T& v, Context<T>& cx) { fn(v, e, cx); });
    });
  }
  // `fn(T&, Entity<U>, const E&, Context<T>&)` for every E that `other` emits.
  template <class E, class U, class F>
  Subscription subscribe(const Entity<U>& other, F fn) {
    auto me = self_;
    return app_.template subscribe<E>(
        other, [me, fn = std::move(fn)](Entity<U> e, const E& ev, App& app) mutable {
          (void)me.update(app, [&](T& v, Context<T>& cx) { fn(v, e, ev, cx); });
        });
  }
  // `fn(T&, App&)` when this entity is released.
  template <class F>
  Subscription on_release(F fn) {
    return app_.observe_release(entity(), std::move(fn));
  }
  // `fn(T&, Context<T>&)` right after the current update, if this entity still lives.
  template <class F>
  void defer(F fn) {
    auto me = self_;
    app_.defer([me, fn = std::move(fn)](App& app) mutable {
      (void)me.update(app, [&](T& v, Context<T>& cx) { fn(v, cx); });
    });
  }
  // Runs `fn(WeakEntity<T>, AsyncApp)` (a coroutine) on the main thread.
  template <class F>
  auto spawn(F fn);

  const ForegroundExecutor& foreground_executor() const { return app_.foreground_executor(); }
  const BackgroundExecutor& background_executor() const { return app_.background_executor(); }

  // A handler that updates this entity: `fn(T&, const Event&, Window&, Context<T>&)`. It does
  // nothing once the entity is gone.
  template <class F>
  auto listener(F fn) {
    auto me = self_;
    return [me, fn = std::move(fn)](const auto& event, Window& window, App& app) mutable {
      (void)me.update(app, [&](T& v, Context<T>& cx) { fn(v, event, window, cx); });
    };
  }
  FocusHandle focus_handle();
  void stop_propagation() { app_.stop_propagation(); }

 private:
  App& app_;
  WeakEntity<T> self_;
};

// ---------------------------------------------------------------------------------------------
// Templates

template <class T>
Entity<T> App::new_entity(T value) {
  return insert_entity(reserve_entity<T>(), std::move(value));
}

template <class T, class F>
Entity<T> App::new_entity_with(F&& build) {
  check_main_thread();
  auto r = reserve_entity<T>();
  auto ref = make_ref(r.id);
  Entity<T> handle(ref);
  Context<T> cx(*this, handle.downgrade());
  begin_update();
  entities_[r.id] = Slot{std::make_shared<T>(build(cx)), type_name<T>(), false};
  end_update();
  return handle;
}

template <class T>
Reservation<T> App::reserve_entity() {
  return Reservation<T>{next_id_++};
}

template <class T>
Entity<T> App::insert_entity(Reservation<T> r, T value) {
  check_main_thread();
  entities_[r.id] = Slot{std::make_shared<T>(std::move(value)), type_name<T>(), false};
  return Entity<T>(make_ref(r.id));
}

template <class T, class F>
auto App::update_entity(const Entity<T>& e, F&& fn) {
  check_main_thread();
  EntityId id = e.entity_id();
  T* value = static_cast<T*>(lease(id));
  struct Guard {
    App* app;
    EntityId id;
    ~Guard() {
      app->unlease(id);
      app->end_update();
    }
  } guard{this, id};
  begin_update();
  Context<T> cx(*this, e.downgrade());
  return fn(*value, cx);
}

template <class T>
const T& App::read_entity(const Entity<T>& e) {
  check_main_thread();
  auto& s = slot(e.entity_id());
  if (s.leased) fatal("cannot read " + s.type + " while it is being updated");
  return *static_cast<const T*>(s.value.get());
}

template <class T, class F>
Subscription App::observe(const Entity<T>& e, F fn) {
  WeakEntity<T> w = e.downgrade();
  return add_callback(callbacks_, {e.entity_id(), typeid(void)},
                      [w, fn = std::move(fn)](App& app, const void*) mutable {
                        if (auto strong = w.upgrade()) fn(*strong, app);
                      });
}

template <class E, class T, class F>
Subscription App::subscribe(const Entity<T>& e, F fn) {
  WeakEntity<T> w = e.downgrade();
  return add_callback(callbacks_, {e.entity_id(), typeid(E)},
                      [w, fn = std::move(fn)](App& app, const void* ev) mutable {
                        if (auto strong = w.upgrade()) fn(*strong, *static_cast<const E*>(ev), app);
                      });
}

template <class T, class F>
Subscription App::observe_release(const Entity<T>& e, F fn) {
  return add_callback(callbacks_, {e.entity_id(), typeid(App)},
                      [fn = std::move(fn)](App& app, const void* value) mutable {
                        fn(*static_cast<T*>(const_cast<void*>(value)), app);
                      });
}

template <class F>
auto App::update(F&& fn) {
  check_main_thread();
  struct Guard {
    App* app;
    ~Guard() { app->end_update(); }
  } guard{this};
  begin_update();
  return fn(*this);
}

namespace detail {
// Keeps the callable alive in the task's own frame: a coroutine lambda's captures live in the
// lambda object, not in the frame it creates.
template <class R, class F, class... Args>
base::async::Task<R> run_owned(F fn, Args... args) {
  auto inner = fn(args...);
  co_return co_await std::move(inner);
}
}  // namespace detail

template <class F>
auto App::spawn(F fn) {
  using Inner = std::invoke_result_t<F&, AsyncApp>;
  using R = base::async::PollOutput<Inner>;
  return foreground_->spawn(detail::run_owned<R>(std::move(fn), to_async()));
}

template <class T>
template <class F>
auto Context<T>::spawn(F fn) {
  using Inner = std::invoke_result_t<F&, WeakEntity<T>, AsyncApp>;
  using R = base::async::PollOutput<Inner>;
  return app_.foreground_executor().spawn(
      detail::run_owned<R>(std::move(fn), self_, app_.to_async()));
}

template <base::async::Pollable F>
std::optional<base::async::PollOutput<F>> App::block_with_timeout(Duration limit, F fut) {
  using Out = base::async::PollOutput<F>;
  auto result = std::make_shared<std::optional<Out>>();
  auto task =
      foreground_->spawn([](F f, std::shared_ptr<std::optional<Out>> r) -> base::async::Task<void> {
        auto v = co_await std::move(f);
        r->emplace(std::move(v));
      }(std::move(fut), result));
  main_->run_until([&] { return result->has_value(); }, limit);
  return std::move(*result);
}

template <class F>
auto AsyncApp::update(F&& fn) const
    -> base::Result<std::conditional_t<std::is_void_v<std::invoke_result_t<F&, App&>>,
                                       base::async::Unit, std::invoke_result_t<F&, App&>>> {
  auto app = app_.lock();
  if (!app) return AppReleased{};
  if (app->is_quitting()) return AppQuitting{};
  if constexpr (std::is_void_v<std::invoke_result_t<F&, App&>>) {
    app->update(fn);
    return base::async::Unit{};
  } else {
    return app->update(fn);
  }
}

template <class T>
template <class F>
auto Entity<T>::update(App& app, F&& fn) const {
  return app.update_entity(*this, std::forward<F>(fn));
}

template <class T>
template <class F>
auto Entity<T>::read(App& app, F&& fn) const {
  return fn(app.read_entity(*this), app);
}

template <class T>
const T& Entity<T>::read(App& app) const {
  return app.read_entity(*this);
}

namespace detail {
template <class R>
using ResultOf = base::Result<std::conditional_t<std::is_void_v<R>, base::async::Unit, R>>;
}

template <class T>
template <class F>
auto WeakEntity<T>::update(App& app, F&& fn) const {
  using R = std::invoke_result_t<F&, T&, Context<T>&>;
  auto strong = upgrade();
  if (!strong) return detail::ResultOf<R>(EntityReleased{});
  if constexpr (std::is_void_v<R>) {
    strong->update(app, std::forward<F>(fn));
    return detail::ResultOf<R>(base::async::Unit{});
  } else {
    return detail::ResultOf<R>(strong->update(app, std::forward<F>(fn)));
  }
}

template <class T>
template <class F>
auto WeakEntity<T>::update(AsyncApp& cx, F&& fn) const {
  using R = std::invoke_result_t<F&, T&, Context<T>&>;
  auto app = cx.app();
  if (!app) return detail::ResultOf<R>(AppReleased{});
  return update(*app, std::forward<F>(fn));
}

template <class T>
template <class F>
auto WeakEntity<T>::read(App& app, F&& fn) const {
  using R = std::invoke_result_t<F&, const T&, App&>;
  auto strong = upgrade();
  if (!strong) return detail::ResultOf<R>(EntityReleased{});
  if constexpr (std::is_void_v<R>) {
    fn(app.read_entity(*strong), app);
    return detail::ResultOf<R>(base::async::Unit{});
  } else {
    return detail::ResultOf<R>(fn(app.read_entity(*strong), app));
  }
}

}  // namespace kiln
