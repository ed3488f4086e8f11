// Whether a session bus is there to ask, checked before any GLib call that would find one; and
// the program's start without one.
//
// Threads: any.
#pragma once

#include <sys/stat.h>

#include <cstdlib>
#include <string>
#include <string_view>

struct _GDBusConnection;
struct _GError;

namespace apple {

// The address that names no bus (see forgo_absent_session_bus): never connected to.
inline constexpr std::string_view kNoSessionBus = "disabled:";

// The environment names a bus, or the user's socket is in XDG_RUNTIME_DIR. Without either GLib
// would launch a bus through the X server (dbus-launch): a second or more, and the bus outlives
// the program.
inline bool session_bus_known() {
  const char* address = std::getenv("DBUS_SESSION_BUS_ADDRESS");
  if (address && *address) return address != kNoSessionBus;
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  if (!runtime || !*runtime) return false;
  struct stat st {};
  return ::stat((std::string(runtime) + "/bus").c_str(), &st) == 0 && S_ISSOCK(st.st_mode);
}

// Without a known bus, names kNoSessionBus in DBUS_SESSION_BUS_ADDRESS, so that a library that
// would launch a bus through the X server finds an address it cannot use and gives up at once
// (SDL's D-Bus client, when its video starts, ran dbus-launch: a second of CPU and a daemon that
// outlives the program); programs started from here inherit it. Call it before any thread
// starts: setenv is not safe beside other threads.
inline void forgo_absent_session_bus() {
  if (!session_bus_known())
    ::setenv("DBUS_SESSION_BUS_ADDRESS", std::string(kNoSessionBus).c_str(), 1);
}

// A reference to a connection to the session bus that DBUS_SESSION_BUS_ADDRESS names now (the
// caller unrefs it), or null with `error` set. GLib's shared connection while it serves that bus;
// once it is closed or serves an earlier bus (the session's bus restarted, a test's own ended),
// GLib would go on handing it out for the rest of the process, so one of this library's own is
// made instead. Ask session_bus_known() first.
_GDBusConnection* session_bus_connection(_GError** error);

}  // namespace apple
