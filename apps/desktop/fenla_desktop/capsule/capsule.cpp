#include "fenla_desktop/capsule/capsule.h"

#include "fenla_desktop/call/views.h"

namespace fenla_desktop::capsule {

kiln::AnyElement Capsule::render(kiln::Window&, kiln::Context<Capsule>& cx) {
  return call::plain_label("capsule", call::room_of(call, cx.app()));
}
base::Result<call::WindowRef> Capsule::open(const kiln::Entity<call::Call>& call, kiln::App& app) {
  return call::floating(call::open_view(app, call::capsule_options(call::primary_visible(app)),
                                        Capsule{call.downgrade()}),
                        app, 0);
}

}  // namespace fenla_desktop::capsule
