// Room icons: "data:image/png;base64," and the canonical Base64 of a PNG of at most 128 × 128.
#pragma once

#include <string_view>

#include "base/error.h"

namespace sim::product {

// Ok when `text` is an icon the app can show; otherwise why not, in words for the user.
base::Result<void> check_icon(std::string_view text);

}  // namespace sim::product
