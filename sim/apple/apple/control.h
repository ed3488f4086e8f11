// One call that puts every scripted part of the Apple stand-ins back to its default, for test
// fixtures: OS version, bundle and defaults, displays, display links, layers, Keychain,
// notifications, keyboard layouts.
#pragma once

namespace apple::control {

// Main thread; not while a run loop is running.
void reset_all();

}  // namespace apple::control
