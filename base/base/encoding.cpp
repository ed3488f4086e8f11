/*
 * Turns bytes into base64 or percent-encoded text and back, draws random identifiers, looks up
 * HTTP reason phrases, and checks, repairs and trims UTF-8. The base64 pair works in the standard
 * alphabet and translates to or from the URL one at the edges; the decoder runs the encoder on its
 * own result to verify the input. The UTF-8 check and the lossy copy walk the text with the same
 * sequence parser, while trimming uses ICU's macros. The state kept between calls is one random
 * generator per thread.
 */
#include "base/encoding.h"

#include <openssl/evp.h>
#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <boost/beast/http/status.hpp>
#include <boost/url/encode.hpp>
#include <boost/url/pct_string_view.hpp>
#include <boost/url/rfc/unreserved_chars.hpp>
#include <random>

namespace base {

namespace {

// Moves between the URL alphabet and the standard one, which OpenSSL speaks.
void swap_alphabet(std::string& text, bool to_url) {
  for (char& c : text) {
    if (to_url) {
      c = c == '+' ? '-' : c == '/' ? '_' : c;
    } else {
      c = c == '-' ? '+' : c == '_' ? '/' : c;
    }
  }
}

bool in_alphabet(char c, bool url) {
  if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) return true;
  return url ? (c == '-' || c == '_') : (c == '+' || c == '/');
}

}  // namespace

std::string base64_encode(std::string_view bytes, bool url) {
  // Four characters for each started group of three bytes: 4 bytes give 4 * ((4 + 2) / 3) = 8. The
  // NUL that EVP_EncodeBlock adds lands on the string's own terminator.
  std::string out(4 * ((bytes.size() + 2) / 3), '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(bytes.data()),
                                static_cast<int>(bytes.size()));
  out.resize(static_cast<std::size_t>(n));
  if (url) {
    while (!out.empty() && out.back() == '=') out.pop_back();
    swap_alphabet(out, true);
  }
  return out;
}

Result<std::string> base64_decode(std::string_view text, bool url) {
  std::size_t pad = 0;
  if (!url) {
    if (text.size() % 4 != 0) return Error("invalid base64: length is not a multiple of 4");
    while (pad < 2 && pad < text.size() && text[text.size() - 1 - pad] == '=') ++pad;
  } else if (text.size() % 4 == 1) {
    // One character left over after whole groups of four carries 6 bits, too few for a byte; two
    // or three left over give one or two bytes.
    return Error("invalid base64: truncated");
  }
  const auto body = text.substr(0, text.size() - pad);
  // Must come before the decoder, which skips white space at the ends, and before the alphabet
  // swap, after which the two alphabets can't be told apart. It also refuses "=" anywhere but in
  // the final padding.
  for (char c : body) {
    if (!in_alphabet(c, url)) return Error("invalid base64: unexpected character");
  }
  std::string padded(body);
  if (url) {
    swap_alphabet(padded, false);
    // The outer modulo turns 4 into 0 for whole groups: 8 characters need no padding, 7 need one,
    // 6 need two.
    pad = (4 - padded.size() % 4) % 4;
  }
  padded.append(pad, '=');
  std::string out(padded.size() / 4 * 3, '\0');
  const int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(padded.data()),
                                static_cast<int>(padded.size()));
  if (n < 0) return Error("invalid base64: unexpected character");
  // EVP_DecodeBlock counts the padding as zero bytes.
  out.resize(static_cast<std::size_t>(n) - pad);
  // Catches non-zero unused bits: "QR==" decodes to "A", which encodes as "QQ==", so it is
  // refused.
  if (base64_encode(out, url) != (url ? body : text)) {
    return Error("invalid base64: trailing bits");
  }
  return out;
}

std::string percent_encode(std::string_view text) {
  return boost::urls::encode(text, boost::urls::unreserved_chars);
}

Result<std::string> percent_decode(std::string_view text, bool plus_as_space) {
  // Checks every escape up front, so the decoding below has no failure to handle.
  auto checked = boost::urls::make_pct_string_view(text);
  if (!checked) return Error("malformed percent-encoding in \"" + std::string(text) + "\"");
  boost::urls::encoding_opts opts;
  opts.space_as_plus = plus_as_space;
  std::string out;
  out.resize(checked->decoded_size());
  checked->decode(opts, boost::urls::string_token::assign_to(out));
  return out;
}

std::string random_id(std::string_view prefix, std::size_t length) {
  static constexpr char kChars[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  thread_local std::mt19937_64 rng(std::random_device{}());
  // Both bounds are inclusive: sizeof counts 62 characters and the NUL, so the last index is 63 -
  // 2 = 61.
  std::uniform_int_distribution<std::size_t> pick(0, sizeof(kChars) - 2);
  std::string id(prefix);
  for (std::size_t i = 0; i < length; ++i) id += kChars[pick(rng)];
  return id;
}

std::string_view reason_phrase(int status) {
  // Beast also names three codes of nginx's own (444, 499, 599) that no standard defines.
  if (status < 100 || status > 999 || status == 444 || status == 499 || status == 599) return {};
  const auto text =
      boost::beast::http::obsolete_reason(static_cast<boost::beast::http::status>(status));
  // Beast names codes it does not know "<unknown-status>".
  if (text.starts_with("<")) return {};
  return {text.data(), text.size()};
}

namespace {

// The length of the well-formed UTF-8 sequence that starts at `i`, 0 when there is none.
size_t utf8_sequence_at(std::string_view s, size_t i) {
  auto c = static_cast<unsigned char>(s[i]);
  size_t n = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 0;
  if (n == 0 || i + n > s.size()) return 0;
  // Keeps the lead byte's payload bits. For E2 82 AC, n is 3 and the mask 0x0F, leaving 2; the two
  // following bytes make it 0x82, then 0x20AC.
  uint32_t cp = n == 1 ? c : c & (0x7F >> n);
  for (size_t k = 1; k < n; ++k) {
    auto d = static_cast<unsigned char>(s[i + k]);
    if ((d & 0xC0) != 0x80) return 0;
    cp = cp << 6 | (d & 0x3F);
  }
  // The smallest code point that needs n bytes, indexed by n; C0 80 yields 0, below 0x80, and is
  // refused as overlong.
  constexpr uint32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
  if (cp < kMin[n] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
  return n;
}

}  // namespace

bool is_valid_utf8(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    size_t n = utf8_sequence_at(s, i);
    if (n == 0) return false;
    i += n;
  }
  return true;
}

std::string utf8_lossy(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    size_t n = utf8_sequence_at(s, i);
    if (n == 0) {
      out += "\xEF\xBF\xBD";
      // Steps one byte only, so a valid sequence right after a bad byte is still found; a cut-off
      // E2 82 becomes two replacement characters.
      ++i;
    } else {
      out.append(s.substr(i, n));
      i += n;
    }
  }
  return out;
}

std::string trim_white_space(std::string_view text) {
  const auto* p = reinterpret_cast<const std::uint8_t*>(text.data());
  // ICU's walkers count in 32 bits; no name or title comes near that.
  if (text.size() > static_cast<std::size_t>(INT32_MAX)) return std::string(text);
  // ICU's macros give a negative value for an ill-formed sequence, which counts as not white.
  const auto white = [](UChar32 c) { return c >= 0 && u_hasBinaryProperty(c, UCHAR_WHITE_SPACE); };
  std::int32_t begin = 0, end = static_cast<std::int32_t>(text.size());
  while (begin < end) {
    std::int32_t next = begin;
    UChar32 c;
    U8_NEXT(p, next, end, c);
    if (!white(c)) break;
    begin = next;
  }
  // Stops at `begin`, so text that is all white space comes out empty.
  while (end > begin) {
    std::int32_t before = end;
    UChar32 c;
    U8_PREV(p, begin, before, c);
    if (!white(c)) break;
    end = before;
  }
  return std::string(text.substr(static_cast<std::size_t>(begin),
                                 static_cast<std::size_t>(end - begin)));
}

}  // namespace base
