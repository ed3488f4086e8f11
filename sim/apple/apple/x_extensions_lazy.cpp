// The RandR, Composite, Damage, XFixes, Render and XInput client libraries loaded on first use
// (see base/lazy_link.h): they are asked for the screens' monitors, to follow a shared window,
// for what changed on a shared screen or window, for what lies beneath the program's own windows
// on a shared screen and for the pointer's image and motion, never for the first window.
//
// Threads: any.
#include "base/lazy_link.h"

// library, function (with the tag)
#define FENLA_X_EXTENSION_FUNCTIONS(X, tag)      \
  X(tag, xcomposite, XCompositeNameWindowPixmap) \
  X(tag, xcomposite, XCompositeQueryExtension)   \
  X(tag, xcomposite, XCompositeQueryVersion)     \
  X(tag, xcomposite, XCompositeRedirectSubwindows) \
  X(tag, xcomposite, XCompositeRedirectWindow)   \
  X(tag, xcomposite, XCompositeUnredirectSubwindows) \
  X(tag, xcomposite, XCompositeUnredirectWindow) \
  X(tag, xdamage, XDamageCreate)                 \
  X(tag, xdamage, XDamageDestroy)                \
  X(tag, xdamage, XDamageQueryExtension)         \
  X(tag, xdamage, XDamageSubtract)               \
  X(tag, xfixes, XFixesCreateRegion)             \
  X(tag, xfixes, XFixesCreateRegionFromWindow)   \
  X(tag, xfixes, XFixesDestroyRegion)            \
  X(tag, xfixes, XFixesFetchRegionAndBounds)     \
  X(tag, xfixes, XFixesGetCursorImage)           \
  X(tag, xfixes, XFixesQueryExtension)           \
  X(tag, xfixes, XFixesQueryVersion)             \
  X(tag, xfixes, XFixesSetPictureClipRegion)     \
  X(tag, xfixes, XFixesTranslateRegion)          \
  X(tag, xfixes, XFixesSelectCursorInput)        \
  X(tag, xfixes, XFixesSelectSelectionInput)     \
  X(tag, xi, XIQueryVersion)                     \
  X(tag, xi, XISelectEvents)                     \
  X(tag, xrandr, XRRFreeCrtcInfo)                \
  X(tag, xrandr, XRRFreeMonitors)                \
  X(tag, xrandr, XRRFreeOutputInfo)              \
  X(tag, xrandr, XRRFreeScreenResources)         \
  X(tag, xrandr, XRRGetCrtcInfo)                 \
  X(tag, xrandr, XRRGetMonitors)                 \
  X(tag, xrandr, XRRGetOutputInfo)               \
  X(tag, xrandr, XRRGetScreenResourcesCurrent)   \
  X(tag, xrandr, XRRQueryExtension)              \
  X(tag, xrandr, XRRQueryVersion)                \
  X(tag, xrandr, XRRSelectInput)                 \
  X(tag, xrender, XRenderComposite)              \
  X(tag, xrender, XRenderCreatePicture)          \
  X(tag, xrender, XRenderFillRectangle)          \
  X(tag, xrender, XRenderFindStandardFormat)     \
  X(tag, xrender, XRenderFindVisualFormat)       \
  X(tag, xrender, XRenderFreePicture)            \
  X(tag, xrender, XRenderQueryExtension)

namespace {

constexpr const char* kSoname_xcomposite = "libXcomposite.so.1";
constexpr const char* kSoname_xrandr = "libXrandr.so.2";
constexpr const char* kSoname_xdamage = "libXdamage.so.1";
constexpr const char* kSoname_xfixes = "libXfixes.so.3";
constexpr const char* kSoname_xrender = "libXrender.so.1";
constexpr const char* kSoname_xi = "libXi.so.6";

}  // namespace

FENLA_LAZY_LIBRARY(x_extensions, FENLA_X_EXTENSION_FUNCTIONS, "the X extension libraries")
