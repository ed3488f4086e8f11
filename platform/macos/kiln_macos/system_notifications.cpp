#include "kiln_macos/system_notifications.h"

namespace kiln_macos::system_notifications {

void ensure_center(NotificationState& state, const kiln::ForegroundExecutor&) {
  state.set_up = true;
}
void show(NotificationState&, const kiln::ForegroundExecutor&, const kiln::SystemNotification&) {}
void dismiss(NotificationState&, const kiln::ForegroundExecutor&, const std::string&) {}
void set_response_callback(NotificationState& state, const kiln::ForegroundExecutor&,
                           ResponseCallback callback) {
  state.callback_cell->callback = std::move(callback);
  ++state.callback_cell->generation;
}

}  // namespace kiln_macos::system_notifications
