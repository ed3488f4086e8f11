/*
 * Turns the client's enumerations and error values into text, maps the server's numeric disconnect
 * reason to its enumerator, and allocates black video images. The functions share no mutable
 * state, so they can be called in any order and from several threads. Enumeration names are views
 * of string literals and stay valid for the whole program; error messages are built as new strings
 * on each call.
 */
#include "livekit/types.h"

#include <array>

namespace livekit {
namespace {

// Indexed by the reason's numeric value, so the order must match the enumerators: entry 14 is
// "ConnectionTimeout". Too few names would still compile and leave empty views at the end.
constexpr std::array<std::string_view, kDisconnectReasonCount> kReasonNames = {
    "UnknownReason",   "ClientInitiated", "DuplicateIdentity", "ServerShutdown",
    "ParticipantRemoved", "RoomDeleted",  "StateMismatch",     "JoinFailure",
    "Migration",       "SignalClose",     "RoomClosed",        "UserUnavailable",
    "UserRejected",    "SipTrunkFailure", "ConnectionTimeout", "MediaFailure",
    "AgentError",
};

}  // namespace

std::string_view to_string(ConnectionState state) {
  switch (state) {
    case ConnectionState::Disconnected: return "disconnected";
    case ConnectionState::Connected: return "connected";
    case ConnectionState::Reconnecting: return "reconnecting";
  }
  // Reached only by a value cast from outside the enumerators.
  return "disconnected";
}

std::string_view to_string(DisconnectReason reason) {
  int v = static_cast<int>(reason);
  // An enum can hold a number with no enumerator, so the range is checked before indexing: 17 or
  // -1 gives "UnknownReason".
  if (v < 0 || v >= kDisconnectReasonCount) return kReasonNames[0];
  return kReasonNames[v];
}

DisconnectReason disconnect_reason_from(int value) {
  if (value < 0 || value >= kDisconnectReasonCount) return DisconnectReason::UnknownReason;
  return static_cast<DisconnectReason>(value);
}

std::string_view to_string(VideoCodec codec) {
  switch (codec) {
    case VideoCodec::VP8: return "vp8";
    case VideoCodec::H264: return "h264";
    case VideoCodec::VP9: return "vp9";
    case VideoCodec::AV1: return "av1";
    case VideoCodec::H265: return "h265";
  }
  return "vp8";
}

std::string SignalError::message() const {
  std::string head;
  switch (kind) {
    case Kind::InvalidUrl: head = "invalid server url"; break;
    case Kind::InvalidToken: head = "access token has invalid characters"; break;
    case Kind::NoTransport: head = "no network transport registered"; break;
    case Kind::Client: head = "client error"; break;
    case Kind::Server: head = "server error"; break;
    case Kind::Unreachable: head = "could not reach the server"; break;
    case Kind::Handshake: head = "websocket handshake failed"; break;
    case Kind::Decode: head = "could not decode the server's message"; break;
    case Kind::Timeout: head = "timed out waiting for the server"; break;
    case Kind::Closed: head = "the signalling connection closed"; break;
    case Kind::SendFailed: head = "could not send to the server"; break;
    case Kind::LeaveReconnecting: head = "the server sent a leave while reconnecting"; break;
  }
  // Status and detail are appended independently: Client with status 401 and detail "expired"
  // gives "client error (HTTP 401): expired".
  if (status) head += " (HTTP " + std::to_string(*status) + ")";
  if (!detail.empty()) head += ": " + detail;
  return head;
}

std::string RoomError::message() const {
  switch (kind) {
    case Kind::RequestTimeout: return "request timeout";
    case Kind::Refused: return detail.empty() ? "refused by the server" : detail;
    case Kind::Closed: return detail.empty() ? "the room is closed" : "the room is closed: " + detail;
    // The detail is the whole message here, so an empty detail gives an empty message.
    case Kind::InvalidArgument: return detail;
    case Kind::Device: return detail;
  }
  return detail;
}

std::shared_ptr<I420Buffer> I420Buffer::create(uint32_t width, uint32_t height) {
  auto b = std::make_shared<I420Buffer>();
  b->width = width;
  b->height = height;
  // Widening before multiplying keeps large sizes from wrapping at 32 bits. Luma 16 is black in
  // limited-range video.
  b->y.assign(size_t(width) * height, 16);
  // Uses the width and height set above; a 5x3 image has 15 luma samples and 3x2 = 6 in each
  // chroma plane.
  size_t chroma = size_t(b->chroma_width()) * b->chroma_height();
  // 128 is the zero point of chroma, meaning no colour; zeros would tint the image green.
  b->u.assign(chroma, 128);
  b->v.assign(chroma, 128);
  return b;
}

}  // namespace livekit
