// The DeepFilterNet3 model as the program stores it: one gzip-compressed tar archive
// ("DeepFilterNet3_onnx.tar") holding the three networks and the model's configuration.
#pragma once

#include <span>

namespace deep_filter::internal {

std::span<const unsigned char> model_archive();

}  // namespace deep_filter::internal
