// The JSON value type by name only, for headers that pass values along without reading them:
// nlohmann's full header stays in the files that do (base/json.h).
#pragma once

#include <nlohmann/json_fwd.hpp>

namespace base::json {

// Objects keep their keys in the order they were read or inserted.
using Value = nlohmann::ordered_json;

}  // namespace base::json
