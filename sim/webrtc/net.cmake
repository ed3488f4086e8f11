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

# libsrtp2 and NSS through the layer's own stubs (webrtc/net/srtp_lazy.cpp), which can close them
# again; where stubs are not made, sim_webrtc_media links the libraries as usual.
if(CMAKE_SYSTEM_PROCESSOR MATCHES "x86_64|AMD64")
  target_sources(sim_webrtc_net PRIVATE webrtc/net/srtp_lazy.cpp)
  set_source_files_properties(webrtc/net/srtp_lazy.cpp PROPERTIES SKIP_UNITY_BUILD_INCLUSION ON)
endif()

fenla_test(sim_webrtc_net_tests
  SOURCES
    tests/net/srtp_test.cpp
    tests/net/stun_test.cpp
    tests/net/udp_socket_test.cpp
    tests/net/transport_test.cpp
  DEPS sim_webrtc_net sim_webrtc)
