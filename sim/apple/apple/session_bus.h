// Whether a session bus is there to ask, checked before any GLib call that would find one.
//
// Threads: any.
#pragma once

#include <sys/stat.h>

#include <cstdlib>
#include <string>

namespace apple {

// The environment names a bus, or the user's socket is in XDG_RUNTIME_DIR. Without either GLib
// would launch a bus through the X server (dbus-launch): a second or more, and the bus outlives
// the program.
inline bool session_bus_known() {
  const char* address = std::getenv("DBUS_SESSION_BUS_ADDRESS");
  if (address && *address) return true;
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  if (!runtime || !*runtime) return false;
  struct stat st {};
  return ::stat((std::string(runtime) + "/bus").c_str(), &st) == 0 && S_ISSOCK(st.st_mode);
}

}  // namespace apple
