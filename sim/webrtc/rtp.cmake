# The RTP layer of the media engine: RTP and RTCP formats, payload packetisers, RED, the send
# history and receive statistics with NACK, the audio jitter buffer and the video frame assembler.
fenla_library(sim_webrtc_rtp
  SOURCES
    webrtc/rtp/rtp_packet.cpp
    webrtc/rtp/rtcp.cpp
  DEPS base)

fenla_test(sim_webrtc_rtp_tests
  SOURCES
    tests/rtp/rtp_packet_test.cpp
    tests/rtp/rtcp_test.cpp
  DEPS sim_webrtc_rtp)
