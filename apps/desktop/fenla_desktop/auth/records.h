// Reading the product server's answers: the account, who is in which room's call, the rooms list,
// and the status of a refused request.
//
// Threads: any (plain functions over values).
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/json_fwd.h"
#include "fenla_desktop/shell/shell.h"
#include "fenla_desktop/store/store.h"

namespace fenla_desktop::auth {

// {"id", "name", "kind", "email"?}: the first three required, "email" may be null or absent.
base::Result<Principal> read_principal(const base::json::Value& value);
// Null gives none; otherwise an array of strings.
base::Result<std::optional<std::vector<std::string>>> names_from_value(
    const base::json::Value& value);
// One room's live call: "count" required, "names" and "since" optional.
base::Result<store::Live> read_live(const base::json::Value& value);
// The answer of GET "/rooms/live": room id → live call. Anything but an object is a type error.
base::Result<std::map<std::string, store::Live>> live_from_value(const base::json::Value& value);
// The answer of GET "/rooms": an array of rooms, all or nothing.
base::Result<std::vector<store::SavedRoom>> rooms_from_value(const base::json::Value& value);

// What the user sees of an error: its outermost message only.
std::string shown_text(const base::Error& error);

// The HTTP status of a request the server refused, when `error` is one.
std::optional<std::uint16_t> refused_status(const base::Error& error);
inline bool is_unauthorized(const base::Error& error) { return refused_status(error) == 401; }

}  // namespace fenla_desktop::auth
