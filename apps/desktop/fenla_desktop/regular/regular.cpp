#include "fenla_desktop/regular/regular.h"

#include "fenla_desktop/call/views.h"

namespace fenla_desktop::regular {

kiln::AnyElement Regular::render(kiln::Window&, kiln::Context<Regular>& cx) {
  return call::plain_label("regular", call::room_of(call, cx.app()));
}
base::Result<call::WindowRef> Regular::open(const kiln::Entity<call::Call>& call, kiln::App& app) {
  auto id = TRY(call::open_view(
      app, call::regular_options(call::primary_visible(app), call.read(app).room_name),
      Regular{call.downgrade()}));
  if (auto* w = app.window(id)) {
    auto weak = call.downgrade();
    // Closing the call window means "back to the capsule", never the end of the call.
    w->on_should_close([weak](kiln::Window&, kiln::App& a) {
      (void)weak.update(
          a, [](call::Call& c, kiln::Context<call::Call>& cx) { c.set_regular(false, cx); });
      return false;
    });
  }
  return id;
}

}  // namespace fenla_desktop::regular
