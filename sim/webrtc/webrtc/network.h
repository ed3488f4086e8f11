// How tests and scenarios reach the network under the peer connections: every peer connection
// binds a real UDP socket on 127.0.0.1, and the links to and from its port can be cut, made
// lossy, slow, jittery, reordering or rate capped, and watched.
//
// Threads: any.
#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <vector>

#include "webrtc/net/links.h"

namespace webrtc {

namespace control {

using LinkConditions = net::LinkConditions;

class Network {
 public:
  static Network& instance();

  // Packets from or to the port are lost while cut, also those on their way.
  void Cut(int port, bool cut);
  // Conditions on every packet from or to the port, or from one port to another only.
  void SetConditions(int port, const LinkConditions& conditions);
  void SetConditions(int from_port, int to_port, const LinkConditions& conditions);
  // Back to a perfect link for the port.
  void ClearConditions(int port);

  // Sees every packet that goes out on the wire (encrypted), before a cut drops it; null to stop.
  using Tap = std::function<void(int from_port, int to_port, const std::vector<std::uint8_t>&)>;
  void SetTap(Tap tap);
  // Sees the RTP and RTCP packets and the application data as they are before encryption; null
  // to stop.
  void SetMediaTap(Tap tap);
  // The engine reports its plain packets here.
  void TapMedia(int from_port, int to_port, std::span<const std::uint8_t> packet);

 private:
  Network() = default;
};

}  // namespace control
}  // namespace webrtc
