/*
 * Keeps a fixed table of speech models and answers lookups against it by language or by id. The
 * table and the voice-activity entry are function-local statics, built on first use, so the
 * references handed out stay valid afterwards. Download addresses are joined while an entry is
 * being built and are stored separately, because a Model holds views and owns no text.
 */
#include "fenla_stt/catalog.h"

#include <algorithm>
#include <deque>
#include <mutex>
#include <array>
#include <string>

namespace fenla_stt::catalog {

namespace {

constexpr std::array<std::string_view, 25> kParakeetLanguages = {
    "bg", "cs", "da", "de", "el", "en", "es", "et", "fi", "fr", "hr", "hu", "it",
    "lt", "lv", "mt", "nl", "pl", "pt", "ro", "ru", "sk", "sl", "sv", "uk"};
constexpr std::array<std::string_view, 30> kQwenLanguages = {
    "ar", "cs", "da", "de", "el", "en", "es", "fa", "fi", "fil", "fr", "hi", "hu", "id",  "it",
    "ja", "ko", "mk", "ms", "nl", "pl", "pt", "ro", "ru", "sv",  "th", "tr", "vi", "yue", "zh"};

// {hub}/{account}/{repository}/resolve/{revision}/{file}
const std::string& url(std::string_view repository, std::string_view revision,
                       std::string_view file) {
  // Kept for the program's life, like the catalogue's other texts, and reachable from here.
  static std::mutex m;
  // A deque leaves its existing elements in place when it grows at the end. A vector would move
  // the strings, and the views already stored in Model entries would dangle.
  static std::deque<std::string> made;
  std::lock_guard lock(m);
  return made.emplace_back(std::string(kHub) + "/" + std::string(kAccount) + "/" +
                           std::string(repository) + "/resolve/" + std::string(revision) + "/" +
                           std::string(file));
}

const std::array<Model, 2>& entries() {
  // Built once, so url() adds one string per entry however often the table is read. The order
  // matters: for_language() picks entries by index.
  static const std::array<Model, 2> all = {
      Model{"parakeet-tdt-0.6b-v3", "Parakeet v3", "NVIDIA", "CC-BY-4.0",
            "25 European languages, Russian and Ukrainian included. Fast.", kParakeetLanguages,
            "parakeet-tdt-0.6b-v3-Q8_0.gguf",
            url("parakeet-tdt-0.6b-v3-gguf", "d8d8c32cb2017c57e5307767343e97870f8a7f53",
                "parakeet-tdt-0.6b-v3-Q8_0.gguf"),
            "5859f77944efcd8eafa23a6350731960b2b55b2203df51f319665c807d802cc7", 739508576},
      Model{"qwen3-asr-0.6b", "Qwen3-ASR", "Alibaba Qwen", "Apache-2.0",
            "30 languages with Chinese, Japanese and Korean. Slower.", kQwenLanguages,
            "Qwen3-ASR-0.6B-Q8_0.gguf",
            url("Qwen3-ASR-0.6B-gguf", "7e7c69a577fa2725dfedbe34b5e999336e30a19b",
                "Qwen3-ASR-0.6B-Q8_0.gguf"),
            "f081b2d5e23bd669d92cc331d722a8a0681943b8e6f34b48996fd5c319b5acd8", 850423456},
  };
  return all;
}

bool lists(std::span<const std::string_view> codes, std::string_view code) {
  return std::find(codes.begin(), codes.end(), code) != codes.end();
}

}  // namespace

std::span<const Model> models() { return entries(); }

const Model& vad() {
  static const Model m{
      "silero-vad-6.2",
      "Silero VAD",
      "Silero",
      "MIT",
      "Finds speech in each voice.",
      {},
      kVadFile,
      url("silero-vad-v6.2-gguf", "a9b2d61c20ae4ddf3644edb34969e8185a485448", kVadFile),
      "0d871a800c420fdd5d1b17a3aea4296d1c39608f0ff4a9295eb76457eb1c88e6",
      1241056};
  return m;
}

const Model& for_language(std::optional<std::string_view> language) {
  const auto& all = entries();
  if (!language) return all[0];
  // Parakeet's list is tried first and wins the codes both lists hold: "ru" gives Parakeet, "ja"
  // and the three-letter "yue" give Qwen3-ASR, and "xx" falls through to Parakeet.
  if (language->size() == 2 && lists(kParakeetLanguages, *language)) return all[0];
  if (lists(kQwenLanguages, *language)) return all[1];
  return all[0];
}

// Null for an unknown id, and also for the voice-activity model's id, which is not in entries().
const Model* model(std::string_view id) {
  for (const auto& m : entries()) {
    if (m.id == id) return &m;
  }
  return nullptr;
}

}  // namespace fenla_stt::catalog
