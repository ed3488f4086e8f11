// The Shell's room updates used by the room access window and the room settings editor.
#include "fenla_desktop/shell/shell.h"

namespace fenla_desktop {

void Shell::store_room(store::SavedRoom room, kiln::Context<Shell>& cx) {
  store.put_room(std::move(room));
  store.save();
  cx.notify();
}

void Shell::forget_room(const std::string& room_id, kiln::Context<Shell>& cx) {
  ++store.rooms_changes;
  std::erase_if(store.rooms, [&](const store::SavedRoom& r) { return r.id == room_id; });
  for (auto& [principal, rooms] : store.bookmarks) rooms.erase(room_id);
  for (auto& [principal, ids] : store.hidden_rooms) ids.erase(room_id);
  store.save();
  cx.notify();
}

}  // namespace fenla_desktop
