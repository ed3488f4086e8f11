// A media server started in-process on an ephemeral loopback port, and clients joined to it.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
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
  Client& join_with_mic(const std::string& identity);
  base::Result<livekit::Room::Connection> try_join(const std::string& url, const std::string& token,
                                                   livekit::RoomOptions options = {});

  // Runs `p` to completion on the test's runtime and returns its output.
  template <base::async::Pollable P>
  base::async::PollOutput<P> run(P p) {
    auto r = rt_->block_on(std::move(p));
    EXPECT_TRUE(r.ok()) << "the test's task was cancelled";
    return std::move(r).value();
  }
  const std::unique_ptr<base::async::Runtime>& runtime() const { return rt_; }

  // The next event of type E (for which `pred` holds), skipping others; nullopt when the stream
  // ended first (the test fails then).
  template <class E, class Pred>
  std::optional<E> next(Client& c, Pred pred) {
    for (;;) {
      auto ev = base::async::block_on(c.events.recv());
      if (!ev) {
        ADD_FAILURE() << c.identity << "'s event stream ended while waiting for an event";
        return std::nullopt;
      }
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
      auto ev = base::async::block_on(c.events.recv());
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
  std::unique_ptr<base::async::Runtime> rt_;
};

// A 10 ms block whose samples encode (seed, index), so that any loss or reordering shows.
std::vector<int16_t> pattern_block(int seed);

}  // namespace livekit_test
