// The "Your name" window: the name others see in calls. On the first run (after signing in with
// a nameless account) it cannot be dismissed and saving goes on to the waiting link or Home; as a
// change of name Escape closes it.
//
// Threads: main thread only (a kiln view).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "kiln/app.h"
#include "kiln/element.h"
#include "kiln/window.h"

namespace fenla_desktop::text_input {
class TextInput;
enum class TextInputEvent : uint8_t;
}  // namespace fenla_desktop::text_input

namespace fenla_desktop::onboarding {

class Onboarding {
 public:
  // One window at a time: a first-run request replaces an open change-of-name window, every
  // other request brings the open one forward.
  static void open(bool first_run, kiln::App& app);
  // The first-run form while the Shell still needs a name, else the change of name.
  static void open(kiln::App& app);

  Onboarding(bool first_run, std::string initial, kiln::Context<Onboarding>& cx);

  // Hands the trimmed name to the Shell and closes; a blank name does nothing.
  void save(kiln::Context<Onboarding>& cx);
  void on_name_input(text_input::TextInputEvent event, kiln::Context<Onboarding>& cx);
  kiln::AnyElement render(kiln::Window& window, kiln::Context<Onboarding>& cx);

  kiln::Entity<text_input::TextInput> name_input;
  bool first_run = false;

 private:
  std::vector<kiln::Subscription> subscriptions_;
};

}  // namespace fenla_desktop::onboarding
