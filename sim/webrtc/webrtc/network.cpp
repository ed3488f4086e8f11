/*
 * Gives the control side a process-wide handle on the link conditions: calls pass straight to the
 * net layer's table, with int ports narrowed to 16 bits, so callers must stay within 0 to 65535.
 * Media packets have a separate tap with its own lock, fed through TapMedia.
 */
#include "webrtc/network.h"

#include <mutex>

namespace webrtc::control {

namespace {

std::mutex media_tap_lock;
Network::Tap& media_tap() {
  static Network::Tap* tap = new Network::Tap();  // lives to the end: threads may send while exiting
  return *tap;
}

}  // namespace

Network& Network::instance() {
  static Network* network = new Network();
  return *network;
}

void Network::Cut(int port, bool cut) { net::Links::instance().Cut(std::uint16_t(port), cut); }

void Network::SetConditions(int port, const LinkConditions& conditions) {
  net::Links::instance().Set(std::uint16_t(port), conditions);
}

void Network::SetConditions(int from_port, int to_port, const LinkConditions& conditions) {
  net::Links::instance().Set(std::uint16_t(from_port), std::uint16_t(to_port), conditions);
}

void Network::ClearConditions(int port) { net::Links::instance().Clear(std::uint16_t(port)); }

void Network::SetTap(Tap tap) {
  // An empty tap must go on as null: wrapped in the lambda below it would look set, and calling it
  // would throw.
  if (!tap) return net::Links::instance().SetTap(nullptr);
  net::Links::instance().SetTap(
      [tap = std::move(tap)](std::uint16_t from, std::uint16_t to,
                             std::span<const std::uint8_t> packet) {
        tap(from, to, std::vector<std::uint8_t>(packet.begin(), packet.end()));
      });
}

void Network::SetMediaTap(Tap tap) {
  std::lock_guard lock(media_tap_lock);
  media_tap() = std::move(tap);
}

// The tap gets its own copy of the bytes and runs under the lock, so it must not call SetMediaTap
// or TapMedia itself.
void Network::TapMedia(int from_port, int to_port, std::span<const std::uint8_t> packet) {
  std::lock_guard lock(media_tap_lock);
  if (media_tap()) media_tap()(from_port, to_port, {packet.begin(), packet.end()});
}

}  // namespace webrtc::control
