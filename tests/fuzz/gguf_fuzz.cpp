// Speech-model files come from a download: any bytes either read as a GGUF header or are refused
// with an error, never read past their end.
#include <cstdint>
#include <sstream>
#include <string>

#include "speech/gguf.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::istringstream in(std::string(reinterpret_cast<const char*>(data), size));
  (void)speech::gguf::read(in, size);
  return 0;
}
