# The RTP layer of the media engine: RTP and RTCP formats, payload packetisers, RED, the send
# history and receive statistics with NACK, the audio jitter buffer and the video frame assembler.
fenla_library(sim_webrtc_rtp UNITY 8
  SOURCES
    webrtc/rtp/rtp_packet.cpp
    webrtc/rtp/rtcp.cpp
    webrtc/rtp/payload_format.cpp
    webrtc/rtp/vp8_format.cpp
    webrtc/rtp/h264_format.cpp
    webrtc/rtp/generic_format.cpp
    webrtc/rtp/red.cpp
    webrtc/rtp/send_history.cpp
    webrtc/rtp/receive_statistics.cpp
    webrtc/rtp/nack_tracker.cpp
    webrtc/rtp/audio_jitter_buffer.cpp
    webrtc/rtp/video_frame_assembler.cpp
    webrtc/rtp/loss_based_rate.cpp
  DEPS base)

fenla_test(sim_webrtc_rtp_tests
  SOURCES
    tests/rtp/rtp_packet_test.cpp
    tests/rtp/rtcp_test.cpp
    tests/rtp/payload_format_test.cpp
    tests/rtp/feedback_test.cpp
    tests/rtp/audio_jitter_buffer_test.cpp
    tests/rtp/video_frame_assembler_test.cpp
    tests/rtp/loss_based_rate_test.cpp
  DEPS sim_webrtc_rtp)
