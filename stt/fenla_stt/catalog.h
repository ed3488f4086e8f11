// The speech models the program offers: what to call them, where to fetch them, how to check
// them, and which one serves a language.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

namespace fenla_stt::catalog {

// One model; every text lives for the whole program.
struct Model {
  std::string_view id;
  std::string_view name;
  std::string_view maker;
  std::string_view licence;
  std::string_view summary;
  std::span<const std::string_view> languages;
  std::string_view file;
  std::string_view url;
  std::string_view sha256;  // 64 lowercase hexadecimal digits
  uint64_t size = 0;
};

// The public model hub and the account that publishes the converted files.
inline constexpr std::string_view kHub = "https://huggingface.co";
inline constexpr std::string_view kAccount = "fenla";

// Parakeet v3, then Qwen3-ASR.
std::span<const Model> models();
// The voice-activity model, downloaded like the others but never chosen for a language.
const Model& vad();
// The file every load takes the voice-activity model from, inside the models folder.
inline constexpr std::string_view kVadFile = "silero-vad-v6.2-F32.gguf";

// Parakeet for no language, for its own two-letter codes and for anything unknown; Qwen3-ASR for
// the codes only it lists. Codes are compared byte for byte.
const Model& for_language(std::optional<std::string_view> language);
// The model whose id is `id` exactly.
const Model* model(std::string_view id);

}  // namespace fenla_stt::catalog
