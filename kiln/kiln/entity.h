// Entity handles: a strong `Entity<T>` keeps the state alive, a `WeakEntity<T>` does not.
// The state itself lives in the App; handles are cheap ids. Live on the main thread (weak
// handles may travel to other threads but are upgraded on the main thread only).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <typeindex>
#include <vector>

#include "base/error.h"

namespace kiln {

class App;
class AsyncApp;
template <class T>
class Context;

using EntityId = uint64_t;

// Named errors of the framework.
struct EntityReleased {
  std::string message() const { return "entity released"; }
};
struct WindowNotFound {
  std::string message() const { return "window not found"; }
};
struct AppQuitting {
  std::string message() const { return "app is quitting"; }
};
struct AppReleased {
  std::string message() const { return "app was released"; }
};
struct NoCurrentWindow {
  std::string message() const { return "entity has no current window"; }
};

// Marks an entity type that emits events of type E (`cx.emit(E{...})`).
template <class E>
struct EventEmitter {};

// Ends the programme: a broken framework invariant (a nested update, a missing global).
[[noreturn]] void fatal(const std::string& message);

namespace detail {

// Where dropped strong handles report, so the App releases the state on its next flush.
struct DropQueue {
  std::mutex m;
  std::vector<EntityId> dropped;
  std::function<void()> on_drop;  // set by the App: schedules a flush on the main thread
};

struct EntityRef {
  EntityId id;
  std::weak_ptr<DropQueue> drops;
  ~EntityRef();
};

}  // namespace detail

template <class T>
class WeakEntity;

template <class T>
class Entity {
 public:
  Entity() = default;
  EntityId entity_id() const { return ref_ ? ref_->id : 0; }
  explicit operator bool() const { return bool(ref_); }
  WeakEntity<T> downgrade() const;

  // Runs `fn(T&, Context<T>&)` with the state leased; the effects it queues flush when the
  // outermost update ends. Updating an entity that is already being updated is fatal.
  template <class F>
  auto update(App& app, F&& fn) const;
  // `fn(const T&, App&)`.
  template <class F>
  auto read(App& app, F&& fn) const;
  const T& read(App& app) const;

  friend bool operator==(const Entity& a, const Entity& b) {
    return a.entity_id() == b.entity_id();
  }

 private:
  template <class>
  friend class WeakEntity;
  friend class App;
  explicit Entity(std::shared_ptr<detail::EntityRef> ref) : ref_(std::move(ref)) {}
  std::shared_ptr<detail::EntityRef> ref_;
};

template <class T>
class WeakEntity {
 public:
  WeakEntity() = default;
  EntityId entity_id() const { return id_; }
  std::optional<Entity<T>> upgrade() const {
    if (auto r = ref_.lock()) return Entity<T>(std::move(r));
    return std::nullopt;
  }
  bool is_released() const { return ref_.expired(); }

  // Like Entity::update, or "entity released" when the state is gone.
  template <class F>
  auto update(App& app, F&& fn) const;
  template <class F>
  auto update(AsyncApp& cx, F&& fn) const;
  template <class F>
  auto read(App& app, F&& fn) const;
  // `fn(T&, Window&, Context<T>&)` with a window that shows this view; "entity has no current
  // window" when none does. Needs kiln/window.h.
  template <class F>
  auto update_in_window(App& app, F&& fn) const;

  friend bool operator==(const WeakEntity& a, const WeakEntity& b) { return a.id_ == b.id_; }

 private:
  template <class>
  friend class Entity;
  std::weak_ptr<detail::EntityRef> ref_;
  EntityId id_ = 0;
};

template <class T>
WeakEntity<T> Entity<T>::downgrade() const {
  WeakEntity<T> w;
  w.ref_ = ref_;
  w.id_ = entity_id();
  return w;
}

// An entity id reserved before its state exists (`App::reserve_entity`).
template <class T>
struct Reservation {
  EntityId id = 0;
};

// Keeps a callback registered; dropping it unregisters the callback.
class [[nodiscard]] Subscription {
 public:
  Subscription() = default;
  explicit Subscription(std::function<void()> unsubscribe) : unsubscribe_(std::move(unsubscribe)) {}
  Subscription(Subscription&& o) noexcept : unsubscribe_(std::exchange(o.unsubscribe_, nullptr)) {}
  Subscription& operator=(Subscription&& o) noexcept {
    if (this != &o) {
      reset();
      unsubscribe_ = std::exchange(o.unsubscribe_, nullptr);
    }
    return *this;
  }
  ~Subscription() { reset(); }
  // Keeps the callback for as long as its owner lives.
  void detach() { unsubscribe_ = nullptr; }

 private:
  void reset() {
    if (auto f = std::exchange(unsubscribe_, nullptr)) f();
  }
  std::function<void()> unsubscribe_;
};

}  // namespace kiln
