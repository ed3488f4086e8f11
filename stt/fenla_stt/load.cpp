/*
 * Loads the speech and voice-activity models through the engine's C interface and turns its status
 * codes into errors. load() installs the log hook, loads both models, opens a session, settles the
 * language and runs a second of silence before it hands out a Recognizer. Recognizer::run() is
 * then the path for each utterance, and the warm-up uses it too. Engine messages arrive through a
 * callback that maps their level and cleans their text before logging.
 */
#include "fenla_stt/load.h"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <mutex>
#include <vector>

#include "base/log.h"

namespace fenla_stt {

namespace {

base::log::Logger& log() {
  static base::log::Logger l = base::log::get("fenla_stt");
  return l;
}

// Levels other than 1 to 5 are dropped. A null text is logged as an empty message.
void on_engine_log(int level, const char* text, void*) {
  base::log::Level ours;
  switch (level) {
    case 1:
    case 5:
      ours = base::log::Level::info;
      break;
    case 2:
      ours = base::log::Level::warn;
      break;
    case 3:
      ours = base::log::Level::error;
      break;
    case 4:
      ours = base::log::Level::debug;
      break;
    default:
      return;
  }
  // Asked first so that a disabled level does not cost the UTF-8 pass over the text.
  if (!log().enabled(ours)) return;
  log().log(ours, "{}", clean_log_text(text ? text : ""));
}

// Rust-style debug form of a duration: "1.84s", "312.5ms".
std::string debug_duration(std::chrono::nanoseconds d) {
  // Nine decimals keep whole nanoseconds even in seconds. 1.84 s prints as "1.840000000" and is
  // cut to "1.84"; 100 ms becomes "100." and then "100", since trimming zeros stops at the point.
  auto trimmed = [](double v, const char* unit) {
    std::string s = fmt::format("{:.9f}", v);
    while (s.back() == '0') s.pop_back();
    if (s.back() == '.') s.pop_back();
    return s + unit;
  };
  const double ns = static_cast<double>(d.count());
  if (ns >= 1e9) return trimmed(ns / 1e9, "s");
  if (ns >= 1e6) return trimmed(ns / 1e6, "ms");
  if (ns >= 1e3) return trimmed(ns / 1e3, "µs");
  return trimmed(ns, "ns");
}

base::Result<std::shared_ptr<Model>> load_model(const std::string& path, int backend) {
  // c_str() would end at the NUL and the engine would open a different, shorter path. The error
  // shows '?' in its place so the message stays printable.
  if (path.find('\0') != std::string::npos) {
    std::string shown = path;
    std::replace(shown.begin(), shown.end(), '\0', '?');
    return base::Error("the path holds a NUL byte").context(fmt::format("loading {}", shown));
  }
  transcribe_model_load_params params;
  transcribe_model_load_params_init(&params);
  params.backend = backend;
  params.device = nullptr;
  params.flags = 0;
  transcribe_model* handle = nullptr;
  int status = transcribe_model_load_file(path.c_str(), &params, &handle);
  if (status != TRANSCRIBE_OK || !handle) {
    return engine_error(status).context(fmt::format("loading {}", path));
  }
  // From here the Model owns the handle and frees it with its last holder.
  return std::make_shared<Model>(handle);
}

}  // namespace

base::Error engine_error(int status) {
  return base::Error(fmt::format("{} (status {})", transcribe_status_string(status), status));
}

base::Error engine_error(const char* operation, int status) {
  return base::Error(
      fmt::format("{}: {} (status {})", operation, transcribe_status_string(status), status));
}

std::string clean_log_text(std::string_view text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.remove_suffix(1);
  std::string out;
  out.reserve(text.size());
  size_t i = 0;
  while (i < text.size()) {
    const auto c = static_cast<unsigned char>(text[i]);
    // The lead byte's high bits give the sequence length; 0 marks a stray continuation byte or a
    // lead no UTF-8 sequence starts with.
    size_t len = c < 0x80           ? 1
                 : (c >> 5) == 0x6  ? 2
                 : (c >> 4) == 0xE  ? 3
                 : (c >> 3) == 0x1E ? 4
                                    : 0;
    // A sequence cut off by the end of the text is invalid; this check also keeps the loops below
    // within bounds.
    bool valid = len > 0 && i + len <= text.size();
    for (size_t k = 1; valid && k < len; ++k) {
      valid = (static_cast<unsigned char>(text[i + k]) & 0xC0) == 0x80;
    }
    if (valid && len > 1) {
      // Overlong forms, surrogates and code points past U+10FFFF are not UTF-8 either.
      uint32_t cp = c & (0x7F >> len);
      // The mask above leaves the lead byte's payload, 0x1F, 0x0F or 0x07 for lengths 2, 3 and 4;
      // each further byte adds six bits. The bytes C0 80 decode to 0, below the 0x80 that a
      // two-byte form must reach, and are rejected.
      for (size_t k = 1; k < len; ++k) cp = (cp << 6) | (text[i + k] & 0x3F);
      static constexpr uint32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
      valid = cp >= kMin[len] && cp <= 0x10FFFF && !(cp >= 0xD800 && cp <= 0xDFFF);
    }
    if (valid) {
      out.append(text.substr(i, len));
      i += len;
    } else {
      out.append("\xEF\xBF\xBD");
      // Skips one byte, not the claimed length, so a good character after a broken lead survives:
      // C3 41 becomes U+FFFD and "A".
      ++i;
    }
  }
  return out;
}

void install_log_hook() {
  static std::once_flag once;
  std::call_once(once, [] { transcribe_log_set(on_engine_log, nullptr); });
}

base::Result<std::string> Recognizer::run(std::span<const float> samples) {
  transcribe_run_params params;
  transcribe_run_params_init(&params);
  // The pointer refers to this Recognizer's own string, which must stay unchanged during the call.
  params.language = language ? language->c_str() : nullptr;
  transcribe_result* result = nullptr;
  int status = transcribe_run(session.get(), samples.data(), samples.size(), &params, &result);
  if (status != TRANSCRIBE_OK || !result) return engine_error(status);
  // The text is taken into a string of our own before the result is freed.
  std::string text = transcribe_full_text(result);
  transcribe_result_free(result);
  return text;
}

base::Result<Recognizer> load(Config config) {
  // Comes before the first load so that messages from loading reach the logger too.
  install_log_hook();
  const auto started = std::chrono::steady_clock::now();
  auto vad = TRY(load_model(config.vad, TRANSCRIBE_BACKEND_CPU_ACCEL));
  auto speech = TRY(load_model(config.model, TRANSCRIBE_BACKEND_CPU));

  transcribe_capabilities caps{};
  int status = transcribe_model_get_capabilities(speech->get(), &caps);
  if (status != TRANSCRIBE_OK) return engine_error(status);
  std::vector<std::string> languages(caps.languages, caps.languages + caps.n_languages);

  transcribe_session_params params;
  transcribe_session_params_init(&params);
  transcribe_session* handle = nullptr;
  status = transcribe_session_init(speech->get(), &params, &handle);
  if (status != TRANSCRIBE_OK || !handle) return engine_error("session init", status);

  Recognizer out;
  out.vad = std::move(vad);
  out.session = Session(handle);
  // A language the model does not list is dropped without an error; run() then passes null, and
  // the log line below says "none".
  if (config.language &&
      std::find(languages.begin(), languages.end(), *config.language) != languages.end()) {
    out.language = std::move(config.language);
  }

  // The engine's first-run costs belong to loading, not to the first utterance.
  std::vector<float> silence(16000, 0.0f);
  // One second at 16 kHz, run with the language already settled, as later calls are. The text is
  // discarded, but a failure fails the whole load.
  auto warm = out.run(silence);
  if (!warm.ok()) return std::move(warm).error().context("warming up");

  const auto took = std::chrono::steady_clock::now() - started;
  log().info("transcribing with {} on {} (ready in {}, language {})",
             transcribe_model_arch_string(speech->get()), transcribe_model_backend(speech->get()),
             debug_duration(took),
             out.language ? fmt::format("\"{}\"", *out.language) : std::string("none"));
  return out;
}

}  // namespace fenla_stt
