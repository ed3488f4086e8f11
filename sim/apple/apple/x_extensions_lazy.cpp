// The RandR and Composite client libraries loaded on first use (see base/lazy_link.h): they are
// asked for the screens' monitors and to follow a shared window, never for the first window.
//
// Threads: any.
#include "base/lazy_link.h"

// library, function (with the tag)
#define FENLA_X_EXTENSION_FUNCTIONS(X, tag)      \
  X(tag, xcomposite, XCompositeNameWindowPixmap) \
  X(tag, xcomposite, XCompositeQueryExtension)   \
  X(tag, xcomposite, XCompositeQueryVersion)     \
  X(tag, xcomposite, XCompositeRedirectWindow)   \
  X(tag, xcomposite, XCompositeUnredirectWindow) \
  X(tag, xrandr, XRRFreeMonitors)                \
  X(tag, xrandr, XRRGetMonitors)                 \
  X(tag, xrandr, XRRQueryExtension)

namespace {

constexpr const char* kSoname_xcomposite = "libXcomposite.so.1";
constexpr const char* kSoname_xrandr = "libXrandr.so.2";

}  // namespace

FENLA_LAZY_LIBRARY(x_extensions, FENLA_X_EXTENSION_FUNCTIONS, "the X extension libraries")
