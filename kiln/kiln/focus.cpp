/*
 * Hands out focus ids and answers focus questions through the window; an empty handle is never
 * focused, and focusing it does nothing.
 */
#include "kiln/focus.h"

#include <atomic>

#include "kiln/window.h"

namespace kiln {

FocusHandle FocusHandle::create() {
  // Starts at 1 because id() reports 0 for an empty handle.
  static std::atomic<FocusId> next{1};
  FocusHandle h;
  h.id_ = std::make_shared<const FocusId>(next.fetch_add(1));
  return h;
}

bool FocusHandle::is_focused(const Window& window) const { return id_ && window.focused() == id(); }

bool FocusHandle::contains_focused(const Window& window) const {
  return id_ && window.focus_path_contains(id());
}

void FocusHandle::focus(Window& window) const {
  if (id_) window.focus(*this);
}

}  // namespace kiln
