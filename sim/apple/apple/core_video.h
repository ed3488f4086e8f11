// CoreVideo display links. A running link calls its output callback once per refresh of its
// display: from a 60 Hz thread per link when real ticks are on (the Linux run), otherwise only
// when a test calls control::tick_display_links.
//
// Threads: any; callbacks run on the link's thread, or on the thread that ticks in tests.
#pragma once

#include <cstdint>
#include <vector>

#include "apple/core_graphics.h"

namespace apple {

using CVReturn = std::int32_t;
enum : CVReturn {
  kCVReturnSuccess = 0,
  kCVReturnError = -6660,
  kCVReturnInvalidArgument = -6661,
  kCVReturnAllocationFailed = -6662,
  kCVReturnUnsupported = -6663,
  kCVReturnInvalidDisplay = -6670,
  kCVReturnDisplayLinkAlreadyRunning = -6671,
  kCVReturnDisplayLinkNotRunning = -6672,
  kCVReturnDisplayLinkCallbacksNotSet = -6673,
};
using CVOptionFlags = std::uint64_t;

struct CVTimeStamp {
  std::uint32_t version = 0;
  std::int32_t videoTimeScale = 0;
  std::int64_t videoTime = 0;
  std::uint64_t hostTime = 0;
  double rateScalar = 1;
  std::int64_t videoRefreshPeriod = 0;
  std::uint64_t flags = 0;
};

struct __CVDisplayLink;
using CVDisplayLinkRef = __CVDisplayLink*;
using CVDisplayLinkOutputCallback = CVReturn (*)(CVDisplayLinkRef link, const CVTimeStamp* now,
                                                 const CVTimeStamp* output_time,
                                                 CVOptionFlags flags_in, CVOptionFlags* flags_out,
                                                 void* context);

CVReturn CVDisplayLinkCreateWithActiveCGDisplays(CVDisplayLinkRef* link_out);
CVReturn CVDisplayLinkCreateWithCGDisplay(CGDirectDisplayID display, CVDisplayLinkRef* link_out);
CVDisplayLinkRef CVDisplayLinkRetain(CVDisplayLinkRef link);
// The last release stops a running link.
void CVDisplayLinkRelease(CVDisplayLinkRef link);
CVReturn CVDisplayLinkSetOutputCallback(CVDisplayLinkRef link, CVDisplayLinkOutputCallback cb,
                                        void* context);
CVReturn CVDisplayLinkSetCurrentCGDisplay(CVDisplayLinkRef link, CGDirectDisplayID display);
CGDirectDisplayID CVDisplayLinkGetCurrentCGDisplay(CVDisplayLinkRef link);
CVReturn CVDisplayLinkStart(CVDisplayLinkRef link);
CVReturn CVDisplayLinkStop(CVDisplayLinkRef link);
bool CVDisplayLinkIsRunning(CVDisplayLinkRef link);

namespace control {

enum class CVCall { create, set_output_callback, set_current_display, start, stop };
// The next call of this kind answers `status` and does nothing else.
void fail_next(CVCall call, CVReturn status);
// Calls the output callback of every running link (of `display` only, when not 0) once, on
// this thread. Answers how many callbacks ran.
int tick_display_links(CGDirectDisplayID display = 0);
// Real ticks: each running link gets a thread calling it at its display's rate (60 Hz when
// the display reports none). Off by default; the Linux run turns it on.
void set_real_display_ticks(bool on);

struct DisplayLinkInfo {
  CGDirectDisplayID display;
  bool running;
  int starts;
  int stops;
};
// Links alive now, in creation order.
std::vector<DisplayLinkInfo> display_links();
// Links created since the last reset.
int display_links_created();
void reset_core_video();

}  // namespace control

}  // namespace apple
