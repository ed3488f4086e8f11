// The in-process network that the stand-in's peer connections talk over: endpoints bound to
// ports of 127.0.0.1, packets handed to the receiving endpoint's thread, and links that a test
// can cut.
//
// Threads: any; delivery runs on the thread the receiving endpoint was bound with.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace webrtc {

class Thread;

namespace control {

class Network {
 public:
  using Receiver = std::function<void(int from_port, std::vector<std::uint8_t> packet)>;

  static Network& instance();

  // A fresh port on 127.0.0.1 whose packets go to `receiver` on `thread`.
  int Bind(Thread* thread, Receiver receiver);
  // No more packets for the port, not even those on their way.
  void Unbind(int port);
  // False when nobody is bound there or the link is cut (the packet is lost).
  bool Send(int from_port, const std::string& address, int to_port,
            std::vector<std::uint8_t> packet);
  // Packets from or to the port are lost while cut.
  void Cut(int port, bool cut);
  // Sees every packet that goes out (before a cut drops it); null to stop.
  using Tap = std::function<void(int from_port, int to_port, const std::vector<std::uint8_t>&)>;
  void SetTap(Tap tap);

 private:
  Network() = default;
  struct State;
  std::shared_ptr<State> state();
};

}  // namespace control
}  // namespace webrtc
