// fenla-sim-room-client --url U --token T [--expect-peer ID]... [--send TEXT [--to ID]]
//                       [--expect-data TEXT] [--expect-leave ID] [--limit-ms N]
// Joins a room, then runs the steps in this order, printing one line per step on stdout:
//   "connected room=R identity=I present=A,B"   "peer ID present"   "sent"
//   "data from ID: TEXT"   "peer ID left"   "closed"
// Exits 0 after closing, 1 on an error, 3 when the steps take longer than the limit.
#include <cstdlib>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

#include "base/log.h"
#include "livekit/room.h"

namespace async = base::async;

namespace {

int usage() {
  std::cerr << "usage: fenla-sim-room-client --url U --token T [--expect-peer ID]... "
               "[--send TEXT [--to ID]] [--expect-data TEXT] [--expect-leave ID] [--limit-ms N]\n";
  return 2;
}

// Reads events until `pred` accepts one; false when the stream ended first.
template <class Pred>
bool wait_for(async::mpsc::Receiver<livekit::RoomEvent>& rx, Pred pred) {
  for (;;) {
    auto ev = async::block_on(rx.recv());
    if (!ev) return false;
    if (pred(*ev)) return true;
  }
}

}  // namespace

int main(int argc, char** argv) {
  std::string url, token, send_text, send_to, expect_data, expect_leave;
  std::vector<std::string> peers;
  long limit_ms = 30000;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    auto next = [&]() -> const char* { return i + 1 < argc ? argv[++i] : nullptr; };
    const char* v = nullptr;
    if (a == "--url" && (v = next())) {
      url = v;
    } else if (a == "--token" && (v = next())) {
      token = v;
    } else if (a == "--expect-peer" && (v = next())) {
      peers.push_back(v);
    } else if (a == "--send" && (v = next())) {
      send_text = v;
    } else if (a == "--to" && (v = next())) {
      send_to = v;
    } else if (a == "--expect-data" && (v = next())) {
      expect_data = v;
    } else if (a == "--expect-leave" && (v = next())) {
      expect_leave = v;
    } else if (a == "--limit-ms" && (v = next())) {
      limit_ms = std::strtol(v, nullptr, 10);
    } else {
      return usage();
    }
  }
  if (url.empty() || token.empty()) return usage();
  (void)base::log::init(base::log::Options{.default_filter = "warn"});

  // The program's own safety net: a step that never comes must not leave it running.
  std::thread([limit_ms] {
    std::this_thread::sleep_for(std::chrono::milliseconds(limit_ms));
    std::cout << "timed out" << std::endl;
    std::_Exit(3);
  }).detach();

  auto joined = async::block_on(livekit::Room::connect(url, token, livekit::RoomOptions{}));
  if (!joined.ok()) {
    std::cout << "connect failed: " << joined.error().to_string() << std::endl;
    return 1;
  }
  auto [room, events] = std::move(*joined);
  std::string present;
  for (auto& [identity, p] : room->remote_participants()) {
    present += (present.empty() ? "" : ",") + identity;
  }
  std::cout << "connected room=" << room->name()
            << " identity=" << room->local_participant()->identity() << " present=" << present
            << std::endl;

  for (const auto& peer : peers) {
    if (!room->remote_participant(peer)) {
      bool seen = wait_for(events, [&](const livekit::RoomEvent& ev) {
        auto* c = std::get_if<livekit::ParticipantConnected>(&ev);
        return c && c->participant->identity() == peer;
      });
      if (!seen) {
        std::cout << "room ended before " << peer << " came" << std::endl;
        return 1;
      }
    }
    std::cout << "peer " << peer << " present" << std::endl;
  }
  if (!send_text.empty()) {
    livekit::DataPacket packet{std::vector<uint8_t>(send_text.begin(), send_text.end()), true,
                               "fenla.test", {}};
    if (!send_to.empty()) packet.destination_identities = {send_to};
    auto sent = async::block_on(room->local_participant()->publish_data(std::move(packet)));
    if (!sent.ok()) {
      std::cout << "send failed: " << sent.error().to_string() << std::endl;
      return 1;
    }
    std::cout << "sent" << std::endl;
  }
  if (!expect_data.empty()) {
    std::string from;
    bool got = wait_for(events, [&](const livekit::RoomEvent& ev) {
      auto* d = std::get_if<livekit::DataReceived>(&ev);
      if (!d || std::string(d->payload.begin(), d->payload.end()) != expect_data) return false;
      from = d->participant ? d->participant->identity() : "(server)";
      return true;
    });
    if (!got) {
      std::cout << "room ended before the data came" << std::endl;
      return 1;
    }
    std::cout << "data from " << from << ": " << expect_data << std::endl;
  }
  if (!expect_leave.empty()) {
    bool left = wait_for(events, [&](const livekit::RoomEvent& ev) {
      auto* d = std::get_if<livekit::ParticipantDisconnected>(&ev);
      return d && d->participant->identity() == expect_leave;
    });
    if (!left) {
      std::cout << "room ended before " << expect_leave << " left" << std::endl;
      return 1;
    }
    std::cout << "peer " << expect_leave << " left" << std::endl;
  }
  (void)async::block_on(room->close());
  std::cout << "closed" << std::endl;
  return 0;
}
