/*
 * Carries encoded frames from Push, through a transformer when one is installed, into a sink that
 * either calls the output function or queues them for TakeOutput. Transformed frames return
 * through the callback registered with the transformer, so both routes end in the same sink. The
 * transformer slot and the queue have separate locks, and neither is held while a transformer or
 * the output function runs.
 */
#include "webrtc/rtp_transceiver.h"

namespace webrtc {

class EncodedFramePath::Sink : public TransformedFrameCallback {
 public:
  explicit Sink(std::function<void(std::unique_ptr<TransformableFrameInterface>)> output)
      : output_(std::move(output)) {}
  void OnTransformedFrame(std::unique_ptr<TransformableFrameInterface> frame) override {
    if (output_) return output_(std::move(frame));
    std::lock_guard lock(lock_);
    frames_.push_back(std::move(frame));
  }
  std::vector<std::unique_ptr<TransformableFrameInterface>> Take() {
    std::lock_guard lock(lock_);
    std::vector<std::unique_ptr<TransformableFrameInterface>> out;
    for (auto& f : frames_) out.push_back(std::move(f));
    // The moves left null pointers behind; without this the next Take would return them again.
    frames_.clear();
    return out;
  }

 private:
  std::function<void(std::unique_ptr<TransformableFrameInterface>)> output_;
  std::mutex lock_;
  std::deque<std::unique_ptr<TransformableFrameInterface>> frames_;
};

EncodedFramePath::EncodedFramePath(
    std::function<void(std::unique_ptr<TransformableFrameInterface>)> output)
    : sink_(make_ref_counted<Sink>(std::move(output))) {}

// Unregisters the sink, so an installed transformer is told to stop delivering here.
EncodedFramePath::~EncodedFramePath() { SetTransformer(nullptr); }

void EncodedFramePath::SetTransformer(scoped_refptr<FrameTransformerInterface> transformer) {
  scoped_refptr<FrameTransformerInterface> old;
  {
    std::lock_guard lock(lock_);
    old = std::exchange(transformer_, transformer);
  }
  // Done outside the lock, so a transformer may call back into this path. Unregistering comes
  // first: when the same transformer is installed again, the reverse order would drop the new
  // registration.
  if (old) old->UnregisterTransformedFrameCallback();
  if (transformer) transformer->RegisterTransformedFrameCallback(sink_);
}

scoped_refptr<FrameTransformerInterface> EncodedFramePath::transformer() const {
  std::lock_guard lock(lock_);
  return transformer_;
}

void EncodedFramePath::Push(std::unique_ptr<TransformableFrameInterface> frame) {
  // This local reference keeps the transformer alive through the call even if another thread
  // replaces it meanwhile.
  if (auto transformer = this->transformer()) {
    transformer->Transform(std::move(frame));
  } else {
    sink_->OnTransformedFrame(std::move(frame));
  }
}

std::vector<std::unique_ptr<TransformableFrameInterface>> EncodedFramePath::TakeOutput() {
  return sink_->Take();
}

namespace control {

namespace {

class Track : public MediaStreamTrackInterface {
 public:
  Track(std::string kind, std::string id) : kind_(std::move(kind)), id_(std::move(id)) {}
  std::string kind() const override { return kind_; }
  std::string id() const override { return id_; }
  bool enabled() const override { return true; }
  // Refuses each change, matching enabled, which stays true.
  bool set_enabled(bool) override { return false; }
  TrackState state() const override { return kLive; }

 private:
  std::string kind_, id_;
};

}  // namespace

scoped_refptr<MediaStreamTrackInterface> make_track(std::string kind, std::string id) {
  return make_ref_counted<Track>(std::move(kind), std::move(id));
}

}  // namespace control

}  // namespace webrtc
