#include "webrtc/rtp/h264_format.h"

#include <algorithm>

#include "webrtc/rtp/byte_io.h"

namespace webrtc::rtp {
namespace {

constexpr uint8_t kStartCode[] = {0, 0, 0, 1};

base::Error h264_error(const char* what) { return base::Error(std::string("h264: ") + what); }

uint8_t nal_type(uint8_t header) { return header & 0x1F; }

// What one NAL unit (header byte, then at least the slice header's first byte when it has one)
// says about its frame. A slice whose first_mb_in_slice is 0 (its exp-Golomb code is the single
// bit 1) is the first slice of a picture.
void note_nal(uint8_t type, std::span<const uint8_t> after_header, bool first_in_payload,
              PayloadInfo& info) {
  if (type == kH264Idr || type == kH264Sps) info.key_frame = true;
  if (!first_in_payload) return;
  if (type == kH264Aud || type == kH264Sps) info.frame_start = true;
  if ((type == 1 || type == kH264Idr) && !after_header.empty() && (after_header[0] & 0x80)) {
    info.maybe_frame_start = true;
  }
}

// Walks the NAL units of a STAP-A payload (after its header byte); refuses lying sizes.
template <class F>
base::Result<void> each_aggregated(std::span<const uint8_t> body, F&& f) {
  size_t pos = 0;
  if (body.empty()) return h264_error("STAP-A without NAL units");
  while (pos < body.size()) {
    if (body.size() - pos < 2) return h264_error("STAP-A size cut short");
    size_t len = read_u16(&body[pos]);
    pos += 2;
    if (len == 0 || len > body.size() - pos) return h264_error("STAP-A NAL unit size lies");
    f(body.subspan(pos, len));
    pos += len;
  }
  return base::ok();
}

// A FU-A payload has its two header bytes and a fragment, is not both start and end, and
// carries a NAL unit type that can be fragmented.
base::Result<void> check_fu_a(std::span<const uint8_t> payload) {
  if (payload.size() < 3) return h264_error("FU-A without a fragment");
  if ((payload[1] & 0xC0) == 0xC0) return h264_error("FU-A both starts and ends");
  const uint8_t original = nal_type(payload[1]);
  if (original == 0 || original >= kH264StapA) return h264_error("FU-A of an aggregate type");
  return base::ok();
}

}  // namespace

base::Result<void> split_annex_b(std::span<const uint8_t> frame,
                                 std::vector<std::span<const uint8_t>>& nal_units) {
  nal_units.clear();
  // Positions just after each start code (00 00 01, possibly after more zeros).
  size_t i = 0, nal_begin = 0;
  bool in_nal = false;
  auto close = [&](size_t end) -> base::Result<void> {
    // Zero bytes before the next start code belong to it (a 4-byte code or trailing zeros).
    while (end > nal_begin && frame[end - 1] == 0) --end;
    if (end == nal_begin) return h264_error("empty NAL unit");
    nal_units.push_back(frame.subspan(nal_begin, end - nal_begin));
    return base::ok();
  };
  while (i + 2 < frame.size()) {
    if (frame[i] == 0 && frame[i + 1] == 0 && frame[i + 2] == 1) {
      if (in_nal) {
        TRY(close(i));
      } else {
        for (size_t k = 0; k < i; ++k) {
          if (frame[k] != 0) return h264_error("frame does not begin with a start code");
        }
      }
      i += 3;
      nal_begin = i;
      in_nal = true;
    } else {
      ++i;
    }
  }
  if (!in_nal) return h264_error("frame does not begin with a start code");
  return close(frame.size());
}

base::Result<void> H264Packetizer::packetize(std::span<const uint8_t> frame, size_t max_payload,
                                             PayloadList& out) {
  out.clear();
  if (max_payload < 3) return h264_error("no room for a fragment");
  TRY(split_annex_b(frame, nal_units_));
  size_t i = 0;
  while (i < nal_units_.size()) {
    auto nal = nal_units_[i];
    if (nal.size() > max_payload) {
      // FU-A: the NAL header's F and NRI go into the indicator, its type into the FU header.
      const uint8_t indicator = static_cast<uint8_t>((nal[0] & 0xE0) | kH264FuA);
      auto body = nal.subspan(1);
      split_evenly(body.size(), max_payload - 2, [&](size_t offset, size_t len) {
        auto& b = out.add();
        uint8_t header = nal_type(nal[0]);
        if (offset == 0) header |= 0x80;
        if (offset + len == body.size()) header |= 0x40;
        b.push_back(indicator);
        b.push_back(header);
        b.insert(b.end(), body.begin() + static_cast<long>(offset),
                 body.begin() + static_cast<long>(offset + len));
      });
      ++i;
      continue;
    }
    // Aggregate as many of the following NAL units as fit one STAP-A.
    size_t total = 1 + 2 + nal.size(), j = i + 1;
    uint8_t nri = nal[0] & 0x60, forbidden = nal[0] & 0x80;
    while (j < nal_units_.size() && total + 2 + nal_units_[j].size() <= max_payload) {
      total += 2 + nal_units_[j].size();
      nri = std::max<uint8_t>(nri, nal_units_[j][0] & 0x60);
      forbidden |= nal_units_[j][0] & 0x80;
      ++j;
    }
    auto& b = out.add();
    if (j == i + 1) {
      b.assign(nal.begin(), nal.end());
    } else {
      b.push_back(static_cast<uint8_t>(forbidden | nri | kH264StapA));
      for (size_t k = i; k < j; ++k) {
        append_u16(b, static_cast<uint16_t>(nal_units_[k].size()));
        b.insert(b.end(), nal_units_[k].begin(), nal_units_[k].end());
      }
    }
    i = j;
  }
  return base::ok();
}

base::Result<PayloadInfo> H264Depacketizer::inspect(std::span<const uint8_t> payload) const {
  if (payload.empty()) return h264_error("empty payload");
  PayloadInfo info;
  const uint8_t type = nal_type(payload[0]);
  if (type >= 1 && type <= 23) {
    note_nal(type, payload.subspan(1), true, info);
  } else if (type == kH264StapA) {
    bool first = true;
    TRY(each_aggregated(payload.subspan(1), [&](std::span<const uint8_t> nal) {
      note_nal(nal_type(nal[0]), nal.subspan(1), first, info);
      first = false;
    }));
  } else if (type == kH264FuA) {
    TRY(check_fu_a(payload));
    const uint8_t original = nal_type(payload[1]);
    if (payload[1] & 0x80) {
      note_nal(original, payload.subspan(2), true, info);
    } else if (original == kH264Idr) {
      info.key_frame = true;
    }
  } else {
    return h264_error("unsupported packet type");
  }
  return info;
}

base::Result<void> H264Depacketizer::append(std::span<const uint8_t> payload,
                                            std::vector<uint8_t>& frame) const {
  if (payload.empty()) return h264_error("empty payload");
  const uint8_t type = nal_type(payload[0]);
  if (type >= 1 && type <= 23) {
    frame.insert(frame.end(), std::begin(kStartCode), std::end(kStartCode));
    frame.insert(frame.end(), payload.begin(), payload.end());
    return base::ok();
  }
  if (type == kH264StapA) {
    // Checked whole before anything is appended, so a refused payload leaves the frame alone.
    TRY(each_aggregated(payload.subspan(1), [](std::span<const uint8_t>) {}));
    return each_aggregated(payload.subspan(1), [&](std::span<const uint8_t> nal) {
      frame.insert(frame.end(), std::begin(kStartCode), std::end(kStartCode));
      frame.insert(frame.end(), nal.begin(), nal.end());
    });
  }
  if (type == kH264FuA) {
    TRY(check_fu_a(payload));
    if (payload[1] & 0x80) {
      frame.insert(frame.end(), std::begin(kStartCode), std::end(kStartCode));
      frame.push_back(static_cast<uint8_t>((payload[0] & 0xE0) | nal_type(payload[1])));
    }
    frame.insert(frame.end(), payload.begin() + 2, payload.end());
    return base::ok();
  }
  return h264_error("unsupported packet type");
}

}  // namespace webrtc::rtp
