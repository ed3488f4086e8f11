/*
 * Holds no state of its own: each module's reset runs in turn on the calling thread, so a module
 * that gains scripted state is put back only if its reset is in this list.
 */
#include "apple/control.h"

#include "apple/core_graphics.h"
#include "apple/core_video.h"
#include "apple/foundation.h"
#include "apple/quartz_core.h"
#include "apple/screen_capture_kit.h"
#include "apple/pixel_buffer.h"
#include "apple/security.h"
#include "apple/text_input_sources.h"
#include "apple/user_notifications.h"

namespace apple::control {

void reset_all() {
  reset_user_notifications();  // before the bundle goes: the centre needs it
  reset_foundation();
  reset_displays();
  reset_core_video();
  set_real_metal_ticks(false);
  reset_quartz_core();
  reset_keychain();
  reset_text_input_sources();
  reset_screen_capture();
  reset_pixel_buffers();
}

}  // namespace apple::control
