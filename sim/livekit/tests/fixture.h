// A media server started in-process on an ephemeral loopback port, and clients joined to it.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <variant>
#include <vector>

#include "base/async.h"
#include "base/channel.h"
#include "livekit/room.h"
#include "sim_livekit/server.h"
#include "sim_livekit/token.h"

namespace livekit_test {

inline constexpr char kSecret[] = "loopback-test-secret";
inline constexpr char kRoom[] = "standup";
// Real time a step on the server's or the client's thread may take on a loaded machine.
inline constexpr std::chrono::seconds kPatience{10};

struct Client {
  std::string identity;
  std::shared_ptr<livekit::Room> room;
  base::async::mpsc::Receiver<livekit::RoomEvent> events;
  std::shared_ptr<livekit::PlatformAudio> audio;  // set by join_with_mic
};

std::string token_for(const std::string& identity, const std::string& room = kRoom,
                      std::chrono::seconds ttl = std::chrono::seconds(600));

class LiveKitTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  // Starts the server with `options` (the secret is filled in); SetUp starts one with defaults.
  void restart_server(sim::livekit::MediaServer::Options options);

  // Joins `identity` to the room, failing the test when it cannot.
  Client& join(const std::string& identity, livekit::RoomOptions options = {});
  // The same with a platform audio device acquired first (pushed capture source).
  Client& join_with_mic(const std::string& identity, livekit::RoomOptions options = {});
  base::Result<livekit::Room::Connection> try_join(const std::string& url, const std::string& token,
                                                   livekit::RoomOptions options = {});

  // Runs `p` to completion on the test's runtime and returns its output.
  template <base::async::Pollable P>
  base::async::PollOutput<P> run(P p) {
    auto r = rt_->block_on(std::move(p));
    EXPECT_TRUE(r.ok()) << "the test's task was cancelled";
    return std::move(r).value();
  }
  // The same within kPatience of real time; otherwise `p` is dropped, the test fails naming
  // `what`, and the result is absent.
  template <base::async::Pollable P>
  std::optional<base::async::PollOutput<P>> run_within(P p, std::string_view what) {
    auto jh = rt_->spawn(std::move(p));
    if (!finished_within(jh, what)) return std::nullopt;
    auto r = base::async::block_on(std::move(jh));
    if (!r.ok()) return std::nullopt;
    return std::move(r).value();
  }
  const std::unique_ptr<base::async::Runtime>& runtime() const { return rt_; }

  // The next event of type E (for which `pred` holds), skipping others; nullopt when the stream
  // ended first (the test fails then).
  template <class E, class Pred>
  std::optional<E> next(Client& c, Pred pred) {
    const std::string what = c.identity + "'s " + ::testing::internal::GetTypeName<E>();
    for (;;) {
      auto ev = event_within(c, what);
      if (!ev) return std::nullopt;
      if (auto* e = std::get_if<E>(&*ev); e && pred(*e)) return std::move(*e);
    }
  }
  template <class E>
  std::optional<E> next(Client& c) {
    return next<E>(c, [](const E&) { return true; });
  }

  // Names of the events up to and including the first E.
  template <class E>
  std::vector<std::string> names_until(Client& c) {
    std::vector<std::string> out;
    for (;;) {
      auto ev = event_within(c, c.identity + "'s " + ::testing::internal::GetTypeName<E>());
      if (!ev) {
        out.push_back("(end)");
        return out;
      }
      out.emplace_back(livekit::event_name(*ev));
      if (std::holds_alternative<E>(*ev)) return out;
    }
  }

  // The next notice of `kind` from the server (for identity, when given).
  sim::livekit::Notice notice(sim::livekit::Notice::Kind kind, const std::string& identity = "");

  // Publishes a microphone track on the client's device; the publication's sid.
  std::string publish_mic(Client& c);

  std::unique_ptr<sim::livekit::MediaServer> server_;
  base::async::mpsc::Receiver<sim::livekit::Notice> notices_;
  std::vector<std::unique_ptr<Client>> clients_;

 private:
  // Waits up to kPatience of real time for `jh`; aborts it and fails naming `what` otherwise.
  template <class T>
  bool finished_within(base::async::JoinHandle<T>& jh, std::string_view what) {
    const auto deadline = std::chrono::steady_clock::now() + kPatience;
    while (!jh.is_finished()) {
      if (std::chrono::steady_clock::now() >= deadline) {
        jh.abort();
        ADD_FAILURE() << "nothing within " << kPatience.count() << " s while waiting for " << what;
        return false;
      }
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    return true;
  }
  // The next event of `c` within kPatience; absent (the test failed) when none came or the
  // stream ended.
  std::optional<livekit::RoomEvent> event_within(Client& c, std::string_view what);

  std::unique_ptr<base::async::Runtime> rt_;
};

// Matches a subscription to a track of `kind` from `identity`.
inline auto track_from(const std::string& identity, livekit::TrackKind kind) {
  return [identity, kind](const livekit::TrackSubscribed& e) {
    return e.participant->identity() == identity && e.track->kind() == kind;
  };
}

// An even picture of one luma level, which every scaled layer keeps.
inline std::shared_ptr<livekit::I420Buffer> flat_frame(uint32_t w, uint32_t h, uint8_t level) {
  auto b = livekit::I420Buffer::create(w, h);
  std::fill(b->y.begin(), b->y.end(), level);
  return b;
}

// A 10 ms block whose samples encode (seed, index), so that any loss or reordering shows.
std::vector<int16_t> pattern_block(int seed);

// Block `index` of a sine tone of `hz` at `amplitude` (a fraction of full scale), 48 kHz mono:
// consecutive indexes continue the wave. Voices go through a lossy codec, so listeners check
// tones rather than samples.
std::vector<int16_t> tone_block(double hz, int index, double amplitude = 0.4);
// The amplitude of the `hz` component of `samples` at `rate`, as a fraction of full scale.
double amplitude_at(const std::vector<int16_t>& samples, double hz, uint32_t rate = 48000);
// Whether a block carries the tone clearly.
inline bool carries(const std::vector<int16_t>& samples, double hz) {
  return amplitude_at(samples, hz) > 0.1;
}
// Pushes `blocks` blocks of the tone into the client's device and captures them.
void speak_tone(Client& c, double hz, int blocks, double amplitude = 0.4);
// The next frame of the stream within kPatience of real time; absent at its end or when none came.
std::optional<livekit::AudioFrame> hear_within(livekit::NativeAudioStream& stream);
// Frames of the stream up to and including the first that carries `hz` (at most `limit`); empty
// when the tone never came.
std::vector<livekit::AudioFrame> frames_until_tone(livekit::NativeAudioStream& stream, double hz,
                                                   int limit = 200);
// Speaks short bursts of `hz` from `speaker` until each of `streams` hears it, at most five
// times: the server may forward to a listener a little after telling it of the track, and what
// is spoken before that is lost. The frames each stream took up to the tone; empty for a stream
// that never heard it. Later frames of the bursts may still be on their way.
std::vector<std::vector<livekit::AudioFrame>> speak_until_heard(
    Client& speaker, const std::vector<livekit::NativeAudioStream*>& streams, double hz);

}  // namespace livekit_test
