/*
 * Reads session descriptions and ICE candidates from SDP text and writes them back. Parsing is one
 * pass over the lines: those before the first m= line fill session-wide values, later ones fill
 * the newest media section, and a final step hands session defaults down to sections that have
 * none of their own. Attributes the parser doesn't know are skipped, while a malformed line it
 * does know ends the parse with a null result and a filled SdpParseError. The writer emits a fixed
 * line order that the parser accepts, so a field added to one side needs its counterpart on the
 * other.
 */
#include "webrtc/jsep.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <sstream>

namespace webrtc {

namespace {

// Any direction outside the three named ones is written as inactive, so the section still gets a
// direction line.
const char* direction_text(RtpTransceiverDirection direction) {
  switch (direction) {
    case RtpTransceiverDirection::kSendRecv:
      return "sendrecv";
    case RtpTransceiverDirection::kSendOnly:
      return "sendonly";
    case RtpTransceiverDirection::kRecvOnly:
      return "recvonly";
    default:
      return "inactive";
  }
}

// Empty fields are dropped, so repeated, leading or trailing separators add nothing: " 0 1" split
// at spaces gives "0" and "1". Callers may index only after checking the size, since empty text
// gives an empty vector.
std::vector<std::string> split(const std::string& text, char separator) {
  std::vector<std::string> out;
  std::string field;
  std::istringstream in(text);
  while (std::getline(in, field, separator)) {
    if (!field.empty()) out.push_back(field);
  }
  return out;
}

// Succeeds only if the whole text is one number that fits T: "96" passes, while "", "96x", "+96",
// " 96" and an overflowing value fail. Don't rely on *out after a failure, as "96x" still stores
// 96 before the trailing character is noticed.
template <class T>
bool number(const std::string& text, T* out) {
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), *out);
  return ec == std::errc() && end == text.data() + text.size();
}

bool setup_role(const std::string& role) {
  return role == "actpass" || role == "active" || role == "passive";
}

// Returns false so that a bool parser can record the error and leave in one statement. The caller
// may pass a null error when it wants no details.
bool fail(SdpParseError* error, const std::string& line, const std::string& description) {
  if (error) *error = {line, description};
  return false;
}

// "sha-256 AB:CD:..": a hash name and colon-separated hex bytes.
bool parse_fingerprint(const std::string& line, const std::string& value, SdpMedia& media,
                       SdpParseError* error) {
  auto fields = split(value, ' ');
  if (fields.size() != 2) return fail(error, line, "Failed to parse fingerprint.");
  const std::string& digest = fields[1];
  // Positions repeat in threes, two hex digits and then a colon: in "AB:CD" only index 2 must be a
  // colon.
  for (std::size_t i = 0; i < digest.size(); ++i) {
    bool colon = i % 3 == 2;
    if (colon ? digest[i] != ':' : !std::isxdigit(static_cast<unsigned char>(digest[i])))
      return fail(error, line, "Failed to create fingerprint from the digest.");
  }
  // A digest of n bytes has 3n - 1 characters, so the remainder must be 2. "AB:CD" has 5 and
  // passes; "AB:" has 3 and "AB:C" has 4, and both fail although each character is in its right
  // place.
  if (digest.size() % 3 != 2) return fail(error, line, "Failed to create fingerprint from the digest.");
  media.fingerprint_algorithm = fields[0];
  media.fingerprint = digest;
  return true;
}

// Completes the nameless entry that the m= line made for this payload type, keeping its position
// in the list. A payload type the m= line didn't name is appended.
bool parse_rtpmap(const std::string& line, const std::string& value, SdpMedia& media,
                  SdpParseError* error) {
  // "96 VP8/90000" or "111 opus/48000/2"
  auto space = value.find(' ');
  SdpCodec codec;
  if (space == std::string::npos || !number(value.substr(0, space), &codec.payload_type)) {
    return fail(error, line, "Failed to parse rtpmap.");
  }
  auto parts = split(value.substr(space + 1), '/');
  // The channel count is optional: "VP8/90000" has two parts and leaves the codec's default,
  // "opus/48000/2" has three and sets 2.
  if (parts.size() < 2 || !number(parts[1], &codec.clock_rate) ||
      (parts.size() > 2 && !number(parts[2], &codec.channels))) {
    return fail(error, line, "Failed to parse rtpmap.");
  }
  codec.name = parts[0];
  for (auto& existing : media.codecs) {
    if (existing.payload_type == codec.payload_type) {
      // An fmtp line may come before its rtpmap, so the parameters gathered so far are carried
      // over before the entry is overwritten.
      codec.parameters = existing.parameters;
      existing = codec;
      return true;
    }
  }
  media.codecs.push_back(codec);
  return true;
}

bool parse_fmtp(const std::string& line, const std::string& value, SdpMedia& media,
                SdpParseError* error) {
  auto space = value.find(' ');
  int pt = 0;
  if (space == std::string::npos || !number(value.substr(0, space), &pt)) {
    return fail(error, line, "Failed to parse fmtp.");
  }
  SdpCodec* codec = nullptr;
  for (auto& c : media.codecs) {
    if (c.payload_type == pt) codec = &c;
  }
  if (!codec) return true;  // parameters of a codec not listed: ignored
  // "96 a=1;b=2" yields the keys a and b. Only the first '=' of a pair separates, so a value may
  // contain more of them, and a repeated key keeps its last value.
  for (const auto& pair : split(value.substr(space + 1), ';')) {
    // A parameter may be a bare value, as RED's "111/111": kept as a key without a value.
    auto eq = pair.find('=');
    if (pair.empty() || eq == 0) return fail(error, line, "Failed to parse fmtp.");
    if (eq == std::string::npos) {
      codec->parameters[pair] = "";
      continue;
    }
    codec->parameters[pair.substr(0, eq)] = pair.substr(eq + 1);
  }
  return true;
}

}  // namespace

const char* SdpTypeToString(SdpType type) {
  switch (type) {
    case SdpType::kOffer:
      return "offer";
    case SdpType::kPrAnswer:
      return "pranswer";
    case SdpType::kAnswer:
      return "answer";
    default:
      return "rollback";
  }
}

// Writes the eight basic fields, without the "a=" prefix, in the order ParseCandidate reads them.
std::string Candidate::ToString() const {
  std::ostringstream out;
  out << "candidate:" << foundation << ' ' << component << ' ' << protocol << ' ' << priority << ' '
      << address << ' ' << port << " typ " << type;
  return out.str();
}

// Takes the text with or without "a=", since candidates arrive both as SDP lines and as bare
// attribute values. Fields after the type are accepted but not stored in the Candidate, so its
// ToString can't give them back.
std::optional<Candidate> ParseCandidate(const std::string& text, SdpParseError* error) {
  std::string line = text.starts_with("a=") ? text.substr(2) : text;
  if (!line.starts_with("candidate:")) {
    fail(error, text, "Expect line: candidate:<candidate-str>");
    return std::nullopt;
  }
  // 10 is the length of "candidate:", so the foundation becomes field 0 and "typ" with its value
  // lands in fields 6 and 7.
  auto fields = split(line.substr(10), ' ');
  if (fields.size() < 8) {
    fail(error, text, "Expect at least 8 fields.");
    return std::nullopt;
  }
  Candidate c;
  c.foundation = fields[0];
  c.protocol = fields[2];
  c.address = fields[4];
  // The port must lie in 1 to 65535; component and priority need only be numbers that fit their
  // fields.
  if (!number(fields[1], &c.component) || !number(fields[3], &c.priority) ||
      !number(fields[5], &c.port) || c.port <= 0 || c.port > 65535) {
    fail(error, text, "Invalid value: " + line);
    return std::nullopt;
  }
  if (fields[6] != "typ") {
    fail(error, text, "Expect field 'typ'.");
    return std::nullopt;
  }
  c.type = fields[7];
  return c;
}

bool JsepSessionDescription::ToString(std::string* out) const {
  std::ostringstream s;
  s << "v=0\r\n"
    << "o=- " << session_.session_id << " 2 IN IP4 127.0.0.1\r\n"
    << "s=-\r\n"
    << "t=0 0\r\n";
  // The group line has to precede the first m= line, because the parser looks for it only at
  // session level.
  if (!session_.bundle.empty()) {
    s << "a=group:BUNDLE";
    for (const auto& mid : session_.bundle) s << ' ' << mid;
    s << "\r\n";
  }
  for (const auto& m : session_.media) {
    // Port 0 marks a section as rejected and the parser reads it back that way. The 9 is a
    // placeholder: the parser tests only for zero, and usable ports come with the candidates.
    int port = m.rejected ? 0 : 9;
    if (m.kind == "application") {
      s << "m=application " << port << " UDP/DTLS/SCTP webrtc-datachannel\r\n";
    } else {
      s << "m=" << m.kind << ' ' << port << " UDP/TLS/RTP/SAVPF";
      // The order of the codec list becomes the order of formats on the media line, which the
      // parser keeps in turn.
      for (const auto& c : m.codecs) s << ' ' << c.payload_type;
      // A media line lists at least one format. With no codec of ours left (a rejected section,
      // or only formats we do not know) PCMU's static number stands in: without an rtpmap it
      // reads back as no codec.
      if (m.codecs.empty()) s << " 0";
      s << "\r\n";
    }
    s << "c=IN IP4 0.0.0.0\r\n";
    if (!m.ice_ufrag.empty()) s << "a=ice-ufrag:" << m.ice_ufrag << "\r\n";
    if (!m.ice_pwd.empty()) s << "a=ice-pwd:" << m.ice_pwd << "\r\n";
    if (!m.fingerprint.empty())
      s << "a=fingerprint:" << m.fingerprint_algorithm << ' ' << m.fingerprint << "\r\n";
    if (!m.setup.empty()) s << "a=setup:" << m.setup << "\r\n";
    s << "a=mid:" << m.mid << "\r\n";
    if (m.kind == "application") {
      s << "a=sctp-port:" << m.sctp_port << "\r\n";
    } else {
      s << "a=" << direction_text(m.direction) << "\r\n";
      if (!m.stream_id.empty()) s << "a=msid:" << m.stream_id << ' ' << m.track_id << "\r\n";
      for (const auto& c : m.codecs) {
        s << "a=rtpmap:" << c.payload_type << ' ' << c.name << '/' << c.clock_rate;
        // A channel count of zero means none was given and is left out, as for "VP8/90000".
        if (c.channels) s << '/' << c.channels;
        s << "\r\n";
        if (!c.parameters.empty()) {
          s << "a=fmtp:" << c.payload_type << ' ';
          bool first = true;
          for (const auto& [k, v] : c.parameters) {
            s << (first ? "" : ";") << k;
            // A key with an empty value is written bare, so RED's "111/111" comes out as it was
            // read.
            if (!v.empty()) s << '=' << v;
            first = false;
          }
          s << "\r\n";
        }
        for (const auto& f : c.feedback) s << "a=rtcp-fb:" << c.payload_type << ' ' << f << "\r\n";
      }
      for (const auto& [id, uri] : m.extensions) s << "a=extmap:" << id << ' ' << uri << "\r\n";
      // The layers a section sends, or, in an answer that receives them, takes.
      const char* way = m.direction == RtpTransceiverDirection::kRecvOnly ? "recv" : "send";
      // The rid lines carry the layers back into the parser, in this order; the simulcast line
      // that follows repeats them for the peer and is skipped on reading.
      for (const auto& rid : m.rids) s << "a=rid:" << rid << ' ' << way << "\r\n";
      if (!m.rids.empty()) {
        s << "a=simulcast:" << way << ' ';
        for (std::size_t i = 0; i < m.rids.size(); ++i) s << (i ? ";" : "") << m.rids[i];
        s << "\r\n";
      }
      // These lines alone restore the ssrcs on reading, as the parser skips ssrc-group, so their
      // order must match that of the layers.
      for (auto ssrc : m.ssrcs) s << "a=ssrc:" << ssrc << " cname:fenla\r\n";
      if (m.ssrcs.size() > 1) {
        s << "a=ssrc-group:SIM";
        for (auto ssrc : m.ssrcs) s << ' ' << ssrc;
        s << "\r\n";
      }
    }
    // A stored candidate already begins with "candidate:", hence only "a=" is added.
    for (const auto& c : m.candidates) s << "a=" << c << "\r\n";
    if (m.end_of_candidates) s << "a=end-of-candidates\r\n";
  }
  *out = s.str();
  return true;
}

// Returns null at the first error, with the offending line in *error if one was passed. The type
// is taken from the caller and not checked against the text.
std::unique_ptr<SessionDescriptionInterface> CreateSessionDescription(SdpType type,
                                                                      const std::string& sdp,
                                                                      SdpParseError* error) {
  SdpSession session;
  std::istringstream in(sdp);
  std::string line;
  bool first = true;
  // Null until the first m= line, which is how the attribute branch below tells session level from
  // media level.
  SdpMedia* media = nullptr;
  std::string session_ufrag, session_pwd, session_fingerprint, session_setup;
  while (std::getline(in, line)) {
    // Lines may end in CRLF or a bare LF: getline removes the LF and this the CR. Blank lines are
    // then skipped.
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.empty()) continue;
    if (line.size() < 2 || line[1] != '=' || !std::isalpha(static_cast<unsigned char>(line[0]))) {
      fail(error, line, "Invalid SDP line.");
      return nullptr;
    }
    // The first line that isn't blank must be exactly "v=0". The flag also reveals, after the
    // loop, a text that had no lines at all.
    if (first) {
      if (line != "v=0") {
        fail(error, line, "Expect line: v=");
        return nullptr;
      }
      first = false;
      continue;
    }
    char kind = line[0];
    std::string value = line.substr(2);
    if (kind == 'o') {
      auto fields = split(value, ' ');
      if (fields.size() < 6) {
        fail(error, line, "Expects at least 6 fields.");
        return nullptr;
      }
      // Only the session id is kept from the o= line; the writer fills the other fields with
      // constants.
      session.session_id = fields[1];
    } else if (kind == 'm') {
      auto fields = split(value, ' ');
      int port = 0;
      if (fields.size() < 4) {
        fail(error, line, "Expects at least 4 fields.");
        return nullptr;
      }
      if (!number(fields[1], &port)) {
        fail(error, line, "Invalid value: " + fields[1]);
        return nullptr;
      }
      session.media.emplace_back();
      // Taken anew after each emplace_back, since adding a section may move the earlier ones.
      // Don't hold it across an m= line.
      media = &session.media.back();
      media->kind = fields[0];
      media->rejected = port == 0;
      // A data channel section names "webrtc-datachannel" where media sections list payload
      // numbers, so its formats aren't parsed.
      if (media->kind != "application") {
        for (std::size_t i = 3; i < fields.size(); ++i) {
          SdpCodec codec;
          if (!number(fields[i], &codec.payload_type)) {
            fail(error, line, "Invalid value: " + fields[i]);
            return nullptr;
          }
          // Entered by payload type alone; the name stays empty until an rtpmap supplies it, and
          // entries still nameless at the end are removed.
          media->codecs.push_back(codec);
        }
      }
    } else if (kind == 'a') {
      // Only the first colon separates, so "fingerprint:sha-256 AB:CD" keeps the colons of the
      // digest in arg. A flag such as "sendrecv" has none, and the whole value becomes the name.
      auto colon = value.find(':');
      std::string name = value.substr(0, colon);
      std::string arg = colon == std::string::npos ? "" : value.substr(colon + 1);
      if (!media) {
        if (name == "group" && arg.starts_with("BUNDLE")) {
          // For "BUNDLE 0 1" the rest is " 0 1", whose leading space split drops, leaving the mids
          // "0" and "1".
          session.bundle = split(arg.substr(6), ' ');
        } else if (name == "ice-ufrag") {
          session_ufrag = arg;
        } else if (name == "ice-pwd") {
          session_pwd = arg;
        } else if (name == "fingerprint") {
          session_fingerprint = arg;
        } else if (name == "setup") {
          // Checked here as in a section: the sections without one of their own take it.
          if (!setup_role(arg)) {
            fail(error, line, "Invalid value: " + arg);
            return nullptr;
          }
          session_setup = arg;
        }
        continue;
      }
      if (name == "mid") {
        media->mid = arg;
      } else if (name == "sendrecv") {
        media->direction = RtpTransceiverDirection::kSendRecv;
      } else if (name == "sendonly") {
        media->direction = RtpTransceiverDirection::kSendOnly;
      } else if (name == "recvonly") {
        media->direction = RtpTransceiverDirection::kRecvOnly;
      } else if (name == "inactive") {
        media->direction = RtpTransceiverDirection::kInactive;
      } else if (name == "ice-ufrag") {
        media->ice_ufrag = arg;
      } else if (name == "ice-pwd") {
        media->ice_pwd = arg;
      } else if (name == "fingerprint") {
        if (!parse_fingerprint(line, arg, *media, error)) return nullptr;
      } else if (name == "setup") {
        if (!setup_role(arg)) {
          fail(error, line, "Invalid value: " + arg);
          return nullptr;
        }
        media->setup = arg;
      } else if (name == "msid") {
        auto ids = split(arg, ' ');
        if (!ids.empty()) media->stream_id = ids[0];
        if (ids.size() > 1) media->track_id = ids[1];
      } else if (name == "rtpmap") {
        if (!parse_rtpmap(line, arg, *media, error)) return nullptr;
      } else if (name == "fmtp") {
        if (!parse_fmtp(line, arg, *media, error)) return nullptr;
      } else if (name == "rtcp-fb") {
        auto space = arg.find(' ');
        int pt = 0;
        if (space == std::string::npos || !number(arg.substr(0, space), &pt)) {
          fail(error, line, "Failed to parse rtcp-fb.");
          return nullptr;
        }
        // Applies only to codecs already in the list; feedback for an unknown payload type is
        // dropped without an error.
        for (auto& c : media->codecs) {
          if (c.payload_type == pt) c.feedback.push_back(arg.substr(space + 1));
        }
      } else if (name == "extmap") {
        auto fields = split(arg, ' ');
        int id = 0;
        // An id may carry a direction, as in "3/recvonly", which is cut off at the slash and not
        // kept.
        std::string id_text = fields.empty() ? "" : fields[0].substr(0, fields[0].find('/'));
        if (fields.size() < 2 || !number(id_text, &id) || id < 1 || id > 255) {
          fail(error, line, "Failed to parse extmap.");
          return nullptr;
        }
        media->extensions.emplace_back(id, fields[1]);
      } else if (name == "rid") {
        auto fields = split(arg, ' ');
        if (!fields.empty()) media->rids.push_back(fields[0]);
      } else if (name == "ssrc") {
        std::uint32_t ssrc = 0;
        auto fields = split(arg, ' ');
        if (fields.empty() || !number(fields[0], &ssrc)) {
          fail(error, line, "Invalid value: " + arg);
          return nullptr;
        }
        // One ssrc usually has several lines (cname, msid), so it is added just once, at the place
        // where it first appeared.
        if (std::find(media->ssrcs.begin(), media->ssrcs.end(), ssrc) == media->ssrcs.end()) {
          media->ssrcs.push_back(ssrc);
        }
      } else if (name == "sctp-port") {
        if (!number(arg, &media->sctp_port)) {
          fail(error, line, "Invalid value: " + arg);
          return nullptr;
        }
      } else if (name == "candidate") {
        // Parsed only to reject a bad line. The original text is what gets stored, so fields after
        // the type survive a read and a write.
        if (!ParseCandidate(value, error)) return nullptr;
        media->candidates.push_back(value);
      } else if (name == "end-of-candidates") {
        media->end_of_candidates = true;
      }
    }
  }
  if (first) {
    fail(error, "", "Expect line: v=");
    return nullptr;
  }
  // Runs after the whole text is read, so that a section's own value wins over the session's
  // wherever its line stood.
  for (auto& m : session.media) {
    if (m.ice_ufrag.empty()) m.ice_ufrag = session_ufrag;
    if (m.ice_pwd.empty()) m.ice_pwd = session_pwd;
    // The session fingerprint is checked here, as it is copied into a section. The line is rebuilt
    // with its prefix so that an error shows it as it stood in the text.
    if (m.fingerprint.empty() && !session_fingerprint.empty() &&
        !parse_fingerprint("a=fingerprint:" + session_fingerprint, session_fingerprint, m, error)) {
      return nullptr;
    }
    if (m.setup.empty()) m.setup = session_setup;
    // Drops payload types that no rtpmap named, including the 0 the writer puts on a media line
    // without codecs. It must wait until here, because an rtpmap can come anywhere in its section.
    std::erase_if(m.codecs, [](const SdpCodec& c) { return c.name.empty(); });
  }
  return std::make_unique<JsepSessionDescription>(type, std::move(session));
}

// Null if the candidate text doesn't parse, with the reason in *error. The mid and line index are
// passed on unchecked, as there is no description here to compare them with.
std::unique_ptr<IceCandidateInterface> CreateIceCandidate(const std::string& sdp_mid,
                                                          int sdp_mline_index,
                                                          const std::string& sdp,
                                                          SdpParseError* error) {
  auto candidate = ParseCandidate(sdp, error);
  if (!candidate) return nullptr;
  return std::make_unique<JsepIceCandidate>(sdp_mid, sdp_mline_index, *candidate);
}

}  // namespace webrtc
