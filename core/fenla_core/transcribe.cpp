/*
 * Adapts the speech-to-text component to the engine's Transcriber interface by forwarding each
 * call to the wrapped object, which the adapter owns.
 */
#include "fenla_core/transcribe.h"

namespace fenla_core::transcribe {

namespace {

// The speech-to-text component's transcriber behind the engine's recogniser interface.
class SpeechToText final : public Transcriber {
 public:
  explicit SpeechToText(std::unique_ptr<fenla_stt::Transcriber> inner) : inner_(std::move(inner)) {}
  void feed(const std::string& voice, std::vector<float> samples) override {
    inner_->feed(voice, std::move(samples));
  }
  void stop() override { inner_->stop(); }

 private:
  std::unique_ptr<fenla_stt::Transcriber> inner_;
};

}  // namespace

// Nothing starts until the returned function is called. TRY passes a start error straight back, so
// an adapter is built only around a transcriber that did start.
Start speech_to_text() {
  return [](Config config, OnLine on_line) -> base::Result<std::unique_ptr<Transcriber>> {
    auto started = TRY(fenla_stt::start(std::move(config), std::move(on_line)));
    return std::unique_ptr<Transcriber>(new SpeechToText(std::move(started)));
  };
}

}  // namespace fenla_core::transcribe
