#include "fenla_core/record.h"

#include <gtest/gtest.h>

namespace fenla_core::record {
namespace {
}  // namespace
}  // namespace fenla_core::record
