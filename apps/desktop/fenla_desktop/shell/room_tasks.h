// The Shell's room tasks: the task that keeps a quick-call room as a saved room here; the room
// actions of the Shell (quick call, joining, renaming, hidden rooms) in room_tasks.cpp.
//
// Threads: the tasks run on the app's foreground executor; the requests on the HTTP runtime.
#pragma once

#include <optional>
#include <string>

#include "base/async.h"
#include "base/error.h"
#include "base/json_fwd.h"
#include "fenla_desktop/auth/api.h"
#include "fenla_desktop/store/store.h"
#include "kiln/app.h"

namespace fenla_desktop {

class Shell;

// The room `room_id` as the server has it, kept as a lasting room first when it is an expiring
// link of `principal`'s.
base::async::Task<base::Result<store::SavedRoom>> fetch_room(std::string server,
                                                             std::optional<std::string> token,
                                                             std::string room_id,
                                                             std::string principal);

// fetch_room, then hands the result to the Shell's finish_keep_room (dropped when the Shell is
// gone).
base::async::Task<void> fetch_room_to_keep(kiln::WeakEntity<Shell> shell, kiln::AsyncApp cx,
                                           std::string server, std::optional<std::string> token,
                                           std::string room_id, std::string name,
                                           std::string principal);

}  // namespace fenla_desktop
