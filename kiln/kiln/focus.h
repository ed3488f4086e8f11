// Focus handles: an element that tracks a handle becomes focusable; the window remembers which
// handle has focus, and the path from the root to that element gives the key-context stack.
#pragma once

#include <cstdint>
#include <memory>

namespace kiln {

class Window;

using FocusId = uint64_t;

// Cheap to copy; all copies name the same focus target. Main thread only.
class FocusHandle {
 public:
  FocusHandle() = default;
  static FocusHandle create();
  FocusId id() const { return id_ ? *id_ : 0; }
  explicit operator bool() const { return bool(id_); }
  bool is_focused(const Window& window) const;
  // True when this handle or a handle inside its element has focus.
  bool contains_focused(const Window& window) const;
  void focus(Window& window) const;
  bool operator==(const FocusHandle& o) const { return id() == o.id(); }

 private:
  std::shared_ptr<const FocusId> id_;
};

}  // namespace kiln

#include "kiln/app.h"

namespace kiln {
template <class T>
FocusHandle Context<T>::focus_handle() {
  return FocusHandle::create();
}
}  // namespace kiln
