// librsvg loaded on first use (see base/lazy_link.h): the program is not linked with it, so it and
// its tree (gdk-pixbuf, libxml2, cairo-gobject, liblzma) are loaded only when an SVG is asked at a
// size the program carries no prebuilt mask for, which the first window never does.
//
// Threads: any.
#include "base/lazy_link.h"

// library, function (with the tag)
#define KILN_RSVG_FUNCTIONS(X, tag)         \
  X(tag, rsvg, rsvg_handle_new_from_data)   \
  X(tag, rsvg, rsvg_handle_render_document) \
  X(tag, rsvg, rsvg_handle_set_stylesheet)

namespace {

constexpr const char* kSoname_rsvg = "librsvg-2.so.2";

}  // namespace

FENLA_LAZY_LIBRARY(rsvg, KILN_RSVG_FUNCTIONS, "librsvg")
