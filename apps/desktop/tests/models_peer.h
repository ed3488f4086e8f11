// Test-only: shows a model in a state of the test's choosing, whatever its files say.
#pragma once

#include <string_view>
#include <utility>

#include "fenla_desktop/call/models.h"

namespace fenla_desktop::models {

struct ModelsTestPeer {
  static void set_state(Models& m, std::string_view id, ModelState state,
                        kiln::Context<Models>& cx) {
    m.set_state(id, std::move(state), cx);
  }
};

}  // namespace fenla_desktop::models
