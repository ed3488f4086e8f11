# Data channels: SCTP over any datagram pipe (usrsctp in its AF_CONN mode) with DCEP.

fenla_library(sim_webrtc_sctp UNITY 8
  SOURCES
    webrtc/sctp/packet.cpp
    webrtc/sctp/dcep.cpp
    webrtc/sctp/association.cpp
  DEPS base
  PRIVATE_DEPS sim_webrtc_media Threads::Threads)

# usrsctp through the layer's own stubs (webrtc/sctp/usrsctp_lazy.cpp), which can close it again;
# where stubs are not made, sim_webrtc_media links the library as usual.
if(CMAKE_SYSTEM_PROCESSOR MATCHES "x86_64|AMD64")
  target_sources(sim_webrtc_sctp PRIVATE webrtc/sctp/usrsctp_lazy.cpp)
  set_source_files_properties(webrtc/sctp/usrsctp_lazy.cpp PROPERTIES SKIP_UNITY_BUILD_INCLUSION ON)
endif()

fenla_test(sim_webrtc_sctp_tests
  SOURCES
    tests/sctp/packet_test.cpp
    tests/sctp/dcep_test.cpp
    tests/sctp/association_test.cpp
  DEPS sim_webrtc_sctp)
