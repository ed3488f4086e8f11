/*
 * Puts the core engine behind the CallEngine interface, so the call code does not depend on the
 * engine class itself. Calls pass through to the one engine the adapter owns, with plain tags and
 * numbers turned into the engine's own types on the way. make_real_engine creates an engine and
 * hands it to wrap_engine, which returns the adapter together with the receiver its events arrive
 * on.
 */
#include "fenla_desktop/call/engine_port.h"

#include "base/json.h"
#include "base/log.h"
#include "fenla_core/engine.h"
#include "fenla_core/failover.h"
#include "fenla_core/internal/state.h"
#include "fenla_desktop/call/internal.h"
#include "fenla_desktop/shell/start.h"

namespace fenla_desktop::call {
namespace {

class RealEngine final : public CallEngine {
 public:
  explicit RealEngine(std::unique_ptr<fenla_core::Engine> engine) : engine_(std::move(engine)) {}

  // A given origin is used as it is. Without one, the failover record is used if there is one, and
  // the built-in default origin otherwise. The arguments are taken by value so that they live in
  // the coroutine's frame across the wait.
  base::async::Task<base::Result<fenla_core::http::JoinInfo>> join(
      std::optional<std::string> origin, std::string room,
      std::optional<std::string> token) override {
    fenla_core::http::Server server = fenla_core::http::Address{origin.value_or("")};
    if (!origin) {
      if (auto record = fenla_core::http::failover())
        server = record;
      else
        server = fenla_core::http::Address{std::string(fenla_desktop::kDefaultOrigin)};
    }
    auto answer = co_await engine_->join_at(std::move(server), std::move(room), std::move(token));
    // A failed request returns its error unchanged, so the caller still sees the original cause.
    // Only a successful answer is parsed.
    if (!answer.ok()) co_return answer.error();
    co_return fenla_core::http::read_join_info(*answer);
  }
  // Repacks the HTTP answer into the engine's own JoinInfo by position, so the order of the values
  // must match that struct's fields. A missing room name gets a fallback text.
  void connect(const fenla_core::http::JoinInfo& info) override {
    engine_->connect(fenla_core::JoinInfo{info.url, info.token, info.room_name.value_or(""),
                                          info.identity, info.poke_key});
  }
  void disconnect() override { engine_->disconnect(); }
  bool was_me(const std::string& identity) const override { return engine_->was_me(identity); }
  base::async::Task<void> closed() override { return engine_->closed(); }
  void set_mic_enabled(bool enabled) override { engine_->set_mic_enabled(enabled); }
  // No preview yet: the call's own video view is not built.
  void start_camera() override { engine_->start_camera(nullptr); }
  void stop_camera() override { engine_->stop_camera(); }
  void stop_screen_share() override { engine_->stop_screen_share(); }
  void set_away(bool away) override { engine_->set_away(away); }
  void start_recording(std::string path, RecordRequest request, bool each_voice) override {
    std::optional<fenla_core::ScreenChoice> screen;
    // Tag 2 leaves screen empty, which means sound only. Tag 1 is a window and any other value is
    // a display: tag 1 with id 42, 15 fps and motion 0 becomes Window(42), 15, false.
    if (request.source_tag != 2) {
      const auto source = request.source_tag == 1
                              ? fenla_core::screen::SourceId::Window(request.source_id)
                              : fenla_core::screen::SourceId::Display(request.source_id);
      screen = fenla_core::ScreenChoice{source, request.fps, request.motion != 0};
    }
    engine_->start_recording(std::move(path), screen, each_voice);
  }
  void stop_recording() override { engine_->stop_recording(); }
  void start_transcribing(fenla_core::transcribe::Request request) override {
    engine_->start_transcribing(std::move(request));
  }
  void stop_transcribing() override { engine_->stop_transcribing(); }
  void ask_to_transcribe(std::string identity, bool handover) override {
    engine_->ask_to_transcribe(std::move(identity), handover);
  }
  void set_can_transcribe(std::optional<std::string> model) override {
    engine_->set_can_transcribe(std::move(model));
  }
  void send_transcript_message(std::string identity,
                               fenla_protocol::TranscriptMessage message) override {
    engine_->send_transcript_message(std::move(identity), std::move(message));
  }
  // Both camera starts end in the same engine call; this one supplies a sink for the preview,
  // while start_camera passes null.
  void start_camera_with(std::shared_ptr<fenla_core::video::FrameSink> preview) override {
    engine_->start_camera(std::move(preview));
  }
  void start_screen_share(uint8_t kind, uint32_t number, uint32_t fps, bool motion,
                          std::shared_ptr<fenla_core::video::FrameSink> preview) override {
    // Any kind other than 1 is taken as a display, including 2, which means no picture in a
    // RecordRequest but has no such meaning here.
    const auto source = kind == 1 ? fenla_core::screen::SourceId::Window(number)
                                  : fenla_core::screen::SourceId::Display(number);
    engine_->start_screen_share(source, fps, motion, std::move(preview));
  }
  std::optional<base::async::JoinHandle<base::async::Unit>> attach_video(
      std::shared_ptr<livekit::RemoteVideoTrack> track,
      std::shared_ptr<fenla_core::video::FrameSink> sink) override {
    return engine_->attach_video(std::move(track), std::move(sink));
  }
  // Tiers above 2 are lowered to 2 before the cast, so a tier of 7 asks for high quality instead
  // of producing a value outside the interface's range.
  void set_video_quality(const std::string& identity, const std::string& track_id,
                         uint8_t tier) override {
    engine_->set_video_quality(fenla_core::TrackKey{identity, track_id},
                               livekit::VideoQuality(std::min<uint8_t>(tier, 2)));
  }
  std::optional<base::async::mpsc::Receiver<base::Result<fenla_core::screen_mac::ShareSourceUpdate>>>
  screen_sources(uint32_t thumbnail_width) override {
    return engine_->screen_sources(thumbnail_width);
  }
  bool reconnecting() const override { return engine_->reconnecting(); }
  void enable_call_traffic() override { engine_->enable_call_traffic(); }
  std::vector<fenla_core::traffic::Connection> call_traffic() const override {
    return engine_->call_traffic();
  }
  std::optional<base::async::Task<void>> traffic_flushed() override {
    auto done = engine_->traffic_flushed();
    if (!done) return std::nullopt;
    // The handle is passed as a parameter, not captured. The lambda object is a temporary that is
    // gone after this statement, and captures would go with it, while a coroutine's parameters
    // live in its own frame until it ends.
    return [](fenla_core::SharedDone d) -> base::async::Task<void> {
      (void)co_await std::move(d);
    }(std::move(*done));
  }

 private:
  // Sole owner: destroying the adapter destroys the engine.
  std::unique_ptr<fenla_core::Engine> engine_;
};

}  // namespace

base::Result<EngineAndEvents> make_real_engine() {
  auto created = fenla_core::Engine::create();
  if (!created.ok()) {
    // Copied out of the result so that it can be moved into context, which adds what was being
    // attempted to the original error.
    base::Error e = created.error();
    return std::move(e).context("start call engine");
  }
  // The two names refer to parts of one returned object, so each has to be moved explicitly into
  // wrap_engine.
  auto [engine, events] = std::move(created).value();
  return wrap_engine(std::move(engine), std::move(events));
}

// Takes over the engine and passes the receiver on unread. The caller has to keep both and drain
// the events, since the adapter itself does not look at them.
EngineAndEvents wrap_engine(std::unique_ptr<fenla_core::Engine> engine,
                            fenla_core::EventReceiver events) {
  return EngineAndEvents{std::make_unique<RealEngine>(std::move(engine)), std::move(events)};
}

}  // namespace fenla_desktop::call
