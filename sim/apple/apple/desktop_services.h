// The one place where the Linux run picks, service by service, the real desktop under the
// stand-ins or their synthetic fallbacks: the X clipboard under the general pasteboard when real
// windows are wanted, the session bus's notification service, and so on. Tests choose each
// service themselves through its own control call.
//
// Threads: main thread, before the interface starts.
#pragma once

#include <string>
#include <vector>

namespace apple::control {

// Connects every service the desktop offers; answers a line a service ("clipboard: X"), for
// the log.
std::vector<std::string> use_desktop_services();

// Ends what the services run on threads of their own, and waits for those threads: open and
// save dialogs still open (their panels answer cancelled) and the keyboard layout and screen
// watch. Runs by itself with the application's termination and at exit; again is harmless.
void end_desktop_services();

}  // namespace apple::control
