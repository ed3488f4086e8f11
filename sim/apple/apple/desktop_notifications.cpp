/*
 * Speaks the org.freedesktop.Notifications protocol through GDBus. Service::connect builds an Impl
 * step by step and answers null at the first step that fails; the thread that runs the Impl's main
 * loop starts last, once the service's name is known to have an owner. Clicks arrive on that
 * thread, while notify() blocks its caller until the service has answered and close() only sends.
 * notify_failure() needs no Service and makes its one call over the shared session connection.
 */
#include "apple/desktop_notifications.h"

#include <gio/gio.h>

#include <future>
#include <thread>

#include "apple/session_bus.h"

namespace apple::desktop_notifications {
namespace {

constexpr const char* kName = "org.freedesktop.Notifications";
constexpr const char* kPath = "/org/freedesktop/Notifications";
constexpr int kCallTimeoutMs = 3000;

// Takes ownership: the error is freed here, so a caller must not use it afterwards. A null error
// still gives words to show.
std::string take_message(GError* error) {
  std::string m = error ? error->message : "unknown error";
  if (error) g_error_free(error);
  return m;
}

// Blocks for up to kCallTimeoutMs and answers the number the service gave the notification, which
// is what a later `replaces` or close() refers to.
base::Result<std::uint32_t> call_notify(
    GDBusConnection* bus, const std::string& title, const std::string& body,
    const std::vector<std::pair<std::string, std::string>>& actions, std::uint32_t replaces) {
  GVariantBuilder list;
  g_variant_builder_init(&list, G_VARIANT_TYPE("as"));
  // The protocol wants one flat list in which keys and labels alternate: (default, Open) and
  // (mute, Mute) become default, Open, mute, Mute.
  for (auto& [key, label] : actions) {
    g_variant_builder_add(&list, "s", key.c_str());
    g_variant_builder_add(&list, "s", label.c_str());
  }
  GVariantBuilder hints;
  g_variant_builder_init(&hints, G_VARIANT_TYPE("a{sv}"));
  GError* error = nullptr;
  // g_variant_new consumes both builders and the call consumes the tuple, so nothing is freed here
  // even on failure. The -1 leaves the time on screen to the service. A reply of another type than
  // (u) comes back as an error, so the read below cannot mismatch.
  GVariant* reply = g_dbus_connection_call_sync(
      bus, kName, kPath, kName, "Notify",
      g_variant_new("(susssasa{sv}i)", "Fenla", replaces, "", title.c_str(), body.c_str(), &list,
                    &hints, -1),
      G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, kCallTimeoutMs, nullptr, &error);
  if (!reply) return base::Error("the notification service refused: " + take_message(error));
  std::uint32_t id = 0;
  g_variant_get(reply, "(u)", &id);
  g_variant_unref(reply);
  return id;
}

}  // namespace

// The signal subscription and the thread hold this object's bare address, so it stays in one place
// on the heap from connect() until the Service goes.
struct Service::Impl {
  GMainContext* context = g_main_context_new();
  GMainLoop* loop = g_main_loop_new(context, FALSE);
  GDBusConnection* bus = nullptr;
  guint subscription = 0;
  OnAction on_action;
  std::thread thread;

  // The thread is joined first, so no callback can be using `on_action` or the bus while they are
  // taken down. An Impl that connect() gave up on has no thread and perhaps no bus, hence the
  // checks.
  ~Impl() {
    if (thread.joinable()) {
      g_main_loop_quit(loop);
      thread.join();
    }
    if (bus) {
      if (subscription) g_dbus_connection_signal_unsubscribe(bus, subscription);
      g_object_unref(bus);
    }
    g_main_loop_unref(loop);
    g_main_context_unref(context);
  }

  // Runs on the "notifications" thread. An action callback must not destroy its Service, since the
  // destructor would then join the thread it is running on.
  static void action_invoked(GDBusConnection*, const gchar*, const gchar*, const gchar*,
                             const gchar*, GVariant* parameters, gpointer self) {
    std::uint32_t id = 0;
    const gchar* key = nullptr;
    // The & borrows the key from `parameters` instead of copying it, so it is not freed here and
    // is valid only during this call.
    g_variant_get(parameters, "(u&s)", &id, &key);
    auto* impl = static_cast<Impl*>(self);
    if (impl->on_action) impl->on_action(id, key ? key : "");
  }
};

Service::Service(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Service::~Service() = default;

std::unique_ptr<Service> Service::connect(OnAction on_action) {
  auto impl = std::make_unique<Impl>();
  impl->on_action = std::move(on_action);
  if (!session_bus_known()) return nullptr;
  GError* error = nullptr;
  gchar* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  if (!address) {
    g_clear_error(&error);
    return nullptr;
  }
  // A connection of its own, so that its signals come to this object's thread.
  g_main_context_push_thread_default(impl->context);
  impl->bus = g_dbus_connection_new_for_address_sync(
      address,
      static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, &error);
  g_free(address);
  if (impl->bus) {
    // GDBus delivers a subscription's signals to the context that is the thread's default at the
    // time of subscribing, so this has to stay between the push and the pop.
    impl->subscription = g_dbus_connection_signal_subscribe(
        impl->bus, kName, kName, "ActionInvoked", kPath, nullptr, G_DBUS_SIGNAL_FLAGS_NONE,
        &Impl::action_invoked, impl.get(), nullptr);
  }
  g_main_context_pop_thread_default(impl->context);
  if (!impl->bus) {
    g_clear_error(&error);
    return nullptr;
  }
  // Someone must own the name: a bus without a notification service gives the in-app path.
  GVariant* owner = g_dbus_connection_call_sync(
      impl->bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
      "NameHasOwner", g_variant_new("(s)", kName), G_VARIANT_TYPE("(b)"), G_DBUS_CALL_FLAGS_NONE,
      kCallTimeoutMs, nullptr, nullptr);
  gboolean has = FALSE;
  // A call that failed or timed out leaves `has` false and so counts as no service.
  if (owner) {
    g_variant_get(owner, "(b)", &has);
    g_variant_unref(owner);
  }
  if (!has) return nullptr;
  Impl* raw = impl.get();
  std::promise<void> running;
  auto started = running.get_future();
  impl->thread = std::thread([raw, &running] {
    pthread_setname_np(pthread_self(), "notifications");
    g_main_context_push_thread_default(raw->context);
    g_main_context_invoke(raw->context, [](gpointer p) -> gboolean {
      static_cast<std::promise<void>*>(p)->set_value();
      return G_SOURCE_REMOVE;
    }, &running);
    g_main_loop_run(raw->loop);
    g_main_context_pop_thread_default(raw->context);
  });
  // The thread borrows `running` from this stack frame, so the frame must not be left before the
  // promise is set.
  started.wait();
  return std::unique_ptr<Service>(new Service(std::move(impl)));
}

base::Result<std::uint32_t> Service::notify(
    const std::string& title, const std::string& body,
    const std::vector<std::pair<std::string, std::string>>& actions, std::uint32_t replaces) {
  return call_notify(impl_->bus, title, body, actions, replaces);
}

// Returns without waiting; with no callback given, a refusal or a timeout goes unnoticed.
void Service::close(std::uint32_t id) {
  g_dbus_connection_call(impl_->bus, kName, kPath, kName, "CloseNotification",
                         g_variant_new("(u)", id), nullptr, G_DBUS_CALL_FLAGS_NONE,
                         kCallTimeoutMs, nullptr, nullptr, nullptr);
}

base::Result<void> notify_failure(const std::string& title, const std::string& body) {
  if (!session_bus_known()) return base::Error("no session bus");
  GError* error = nullptr;
  GDBusConnection* bus = session_bus_connection(&error);
  if (!bus) return base::Error("no session bus: " + take_message(error));
  auto id = call_notify(bus, title, body, {}, 0);
  // Dropped before the answer is looked at, so success and refusal both give the reference back.
  g_object_unref(bus);
  if (!id) return std::move(id).error();
  return base::ok();
}

}  // namespace apple::desktop_notifications
