// Work overtaken by a newer start, a stop or a new connection: undone quietly, logged, never
// shown to the user.
#pragma once

#include <string>

namespace fenla_core {

struct Gone {
  std::string message() const { return "the connection it started on is gone"; }
};

}  // namespace fenla_core
