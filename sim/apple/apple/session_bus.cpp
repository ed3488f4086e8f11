#include "apple/session_bus.h"

#include <gio/gio.h>

#include <mutex>

namespace apple {
namespace {

// Whether `bus` is connected to the bus DBUS_SESSION_BUS_ADDRESS names now: a bus's address
// carries its server's id ("unix:path=...,guid=<id>"). A bus found without an address, or an
// address without an id, has nothing to compare with.
bool serves_current_bus(GDBusConnection* bus) {
  if (g_dbus_connection_is_closed(bus)) return false;
  const char* address = std::getenv("DBUS_SESSION_BUS_ADDRESS");
  if (!address) return true;
  const std::string_view a(address);
  const auto at = a.find("guid=");
  if (at == std::string_view::npos) return true;
  const auto end = a.find_first_of(",;", at);
  const std::string_view id = a.substr(at + 5, end == std::string_view::npos ? end : end - at - 5);
  const gchar* guid = g_dbus_connection_get_guid(bus);
  return guid && id == guid;
}

}  // namespace

GDBusConnection* session_bus_connection(GError** error) {
  GDBusConnection* shared = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, error);
  if (!shared) return nullptr;
  if (serves_current_bus(shared)) return shared;
  g_object_unref(shared);
  static std::mutex m;
  static GDBusConnection* own = nullptr;  // never released: kept like GLib's own
  std::lock_guard lock(m);
  if (own && serves_current_bus(own)) return G_DBUS_CONNECTION(g_object_ref(own));
  g_clear_object(&own);
  gchar* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, error);
  if (!address) return nullptr;
  own = g_dbus_connection_new_for_address_sync(
      address,
      static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, error);
  g_free(address);
  return own ? G_DBUS_CONNECTION(g_object_ref(own)) : nullptr;
}

}  // namespace apple
