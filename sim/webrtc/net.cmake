# The engine's transport: UDP sockets on loopback with link conditions, STUN and ICE over host
# candidates, DTLS 1.2 (OpenSSL) and SRTP (libsrtp2), told apart by their first byte.
find_package(ZLIB REQUIRED)

fenla_library(sim_webrtc_net UNITY 8
  SOURCES
    webrtc/net/udp_socket.cpp
    webrtc/net/stun.cpp
    webrtc/net/ice.cpp
    webrtc/net/dtls.cpp
    webrtc/net/srtp.cpp
    webrtc/net/transport.cpp
  DEPS base
  PRIVATE_DEPS sim_webrtc_media ZLIB::ZLIB fenla_openssl)

fenla_test(sim_webrtc_net_tests
  SOURCES
    tests/net/stun_test.cpp
    tests/net/udp_socket_test.cpp
    tests/net/transport_test.cpp
  DEPS sim_webrtc_net sim_webrtc)
