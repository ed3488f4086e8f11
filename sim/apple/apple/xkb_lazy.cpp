// libxkbcommon loaded on first use (see base/lazy_link.h): keymaps and compose tables are built
// only when a key is translated, which the first window never needs.
//
// Threads: any.
#include "base/lazy_link.h"

// library, function (with the tag)
#define FENLA_XKB_FUNCTIONS(X, tag)                 \
  X(tag, xkb, xkb_compose_state_feed)               \
  X(tag, xkb, xkb_compose_state_get_status)         \
  X(tag, xkb, xkb_compose_state_get_utf8)           \
  X(tag, xkb, xkb_compose_state_new)                \
  X(tag, xkb, xkb_compose_state_unref)              \
  X(tag, xkb, xkb_compose_table_new_from_locale)    \
  X(tag, xkb, xkb_context_new)                      \
  X(tag, xkb, xkb_keymap_mod_get_index)             \
  X(tag, xkb, xkb_keymap_new_from_names)            \
  X(tag, xkb, xkb_keymap_unref)                     \
  X(tag, xkb, xkb_keysym_to_lower)                  \
  X(tag, xkb, xkb_keysym_to_upper)                  \
  X(tag, xkb, xkb_keysym_to_utf32)                  \
  X(tag, xkb, xkb_state_key_get_one_sym)            \
  X(tag, xkb, xkb_state_key_get_utf8)               \
  X(tag, xkb, xkb_state_new)                        \
  X(tag, xkb, xkb_state_unref)                      \
  X(tag, xkb, xkb_state_update_mask)

namespace {

constexpr const char* kSoname_xkb = "libxkbcommon.so.0";

}  // namespace

FENLA_LAZY_LIBRARY(xkb, FENLA_XKB_FUNCTIONS, "libxkbcommon")
