// Frames from other participants end in a metadata trailer, or carry it in an AV1 OBU: any bytes
// are read or refused, what is stripped never reaches past the frame, and metadata written onto
// any frame reads back as it was.
#include <cstdint>
#include <cstdlib>
#include <span>
#include <vector>

#include "fenla_rtc/packet_trailer.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  using fenla_rtc::PacketTrailerTransformer;
  const bool av1 = data[0] & 1;
  std::span<const std::uint8_t> frame(data + 1, size - 1);
  (void)fenla_rtc::ParseTrailerPayload(frame);
  std::vector<std::uint8_t> payload;
  (void)PacketTrailerTransformer::ExtractTrailer(frame, payload, av1);
  if (payload.size() > frame.size()) std::abort();

  const std::uint8_t user_data[] = {1, 2, 3};
  auto sent = PacketTrailerTransformer::AppendTrailer(frame, 1234567, 42, user_data, av1);
  auto got = PacketTrailerTransformer::ExtractTrailer(sent, payload, av1);
  if (!got || got->user_timestamp != 1234567 || got->frame_id != 42) std::abort();
  if (!av1 && payload != std::vector<std::uint8_t>(frame.begin(), frame.end())) std::abort();
  return 0;
}
