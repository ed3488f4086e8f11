// The media library's error value, and the parse error its SDP reader fills in.
//
// Threads: any; plain values.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>

namespace webrtc {

// Only NONE counts as success: RTCError::ok() compares against it and looks at nothing else.
enum class RTCErrorType {
  NONE = 0,
  UNSUPPORTED_OPERATION = 1,
  UNSUPPORTED_PARAMETER = 2,
  INVALID_PARAMETER = 3,
  INVALID_RANGE = 4,
  SYNTAX_ERROR = 5,
  INVALID_STATE = 6,
  INVALID_MODIFICATION = 7,
  NETWORK_ERROR = 8,
  RESOURCE_EXHAUSTED = 9,
  INTERNAL_ERROR = 10,
  OPERATION_ERROR_WITH_DATA = 11,
};

enum class RTCErrorDetailType {
  NONE = 0,
  DATA_CHANNEL_FAILURE = 1,
  DTLS_FAILURE = 2,
  FINGERPRINT_FAILURE = 3,
  SCTP_FAILURE = 4,
  SDP_SYNTAX_ERROR = 5,
  HARDWARE_ENCODER_NOT_AVAILABLE = 6,
  HARDWARE_ENCODER_ERROR = 7,
};

// A default-constructed value means success. The detail and the SCTP cause code are set separately
// after construction and don't affect ok().
class RTCError {
 public:
  RTCError() = default;
  // A message doesn't make an error: with type NONE, ok() stays true whatever the text.
  explicit RTCError(RTCErrorType type, std::string message = {})
      : type_(type), message_(std::move(message)) {}
  static RTCError OK() { return RTCError(); }

  RTCErrorType type() const { return type_; }
  // Points into this object's own string, so it must not be used after the error is destroyed or
  // assigned to; copy the text to keep it.
  const char* message() const { return message_.c_str(); }
  RTCErrorDetailType error_detail() const { return detail_; }
  void set_error_detail(RTCErrorDetailType detail) { detail_ = detail; }
  // Empty until set, which keeps a cause code of 0 distinct from none.
  std::optional<std::uint16_t> sctp_cause_code() const { return sctp_cause_code_; }
  void set_sctp_cause_code(std::uint16_t code) { sctp_cause_code_ = code; }
  bool ok() const { return type_ == RTCErrorType::NONE; }

 private:
  RTCErrorType type_ = RTCErrorType::NONE;
  std::string message_;
  RTCErrorDetailType detail_ = RTCErrorDetailType::NONE;
  std::optional<std::uint16_t> sctp_cause_code_;
};

struct SdpParseError {
  // The offending line, and what is wrong with it.
  std::string line;
  std::string description;
};

}  // namespace webrtc
