// An IPv4 address and port, the only kind of candidate the transport has (host candidates).
//
// Threads: a plain value.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>

namespace webrtc::net {

struct SocketAddress {
  std::array<std::uint8_t, 4> ip{127, 0, 0, 1};
  std::uint16_t port = 0;

  bool operator==(const SocketAddress&) const = default;
  std::string ip_text() const;
  // "127.0.0.1:5000".
  std::string ToString() const;
  // A dotted IPv4 text and a port; nullopt for anything else (names, IPv6).
  static std::optional<SocketAddress> Parse(const std::string& ip, int port);
  static SocketAddress Loopback(std::uint16_t port) { return {{127, 0, 0, 1}, port}; }
};

}  // namespace webrtc::net
