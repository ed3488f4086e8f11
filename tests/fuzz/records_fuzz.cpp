// The product server's answers about the account, its rooms, a room's people and live calls:
// any JSON is read or refused by each reader, never trusted.
#include <cstdint>
#include <string_view>

#include "base/json.h"
#include "fenla_desktop/auth/records.h"
#include "fenla_desktop/home/readers.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto value = base::json::parse(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!value.ok()) return 0;
  namespace auth = fenla_desktop::auth;
  (void)auth::read_principal(*value);
  (void)auth::names_from_value(*value);
  (void)auth::read_live(*value);
  (void)auth::live_from_value(*value);
  (void)auth::rooms_from_value(*value);
  (void)auth::read_room(*value);
  (void)auth::read_member(*value);
  (void)auth::read_person(*value);
  (void)auth::read_invitation(*value);
  (void)auth::read_detail(*value);
  (void)auth::read_call_event(*value);
  return 0;
}
