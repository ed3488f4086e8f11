# Data channels: SCTP over any datagram pipe (usrsctp in its AF_CONN mode) with DCEP.

fenla_library(sim_webrtc_sctp UNITY 8
  SOURCES
    webrtc/sctp/packet.cpp
    webrtc/sctp/dcep.cpp
    webrtc/sctp/association.cpp
  DEPS base
  PRIVATE_DEPS sim_webrtc_media Threads::Threads)

fenla_test(sim_webrtc_sctp_tests
  SOURCES
    tests/sctp/packet_test.cpp
    tests/sctp/dcep_test.cpp
    tests/sctp/association_test.cpp
  DEPS sim_webrtc_sctp)
