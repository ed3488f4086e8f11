// Reads a media file back with the ffprobe program, as a person checking a recording would.
#pragma once

#include <cstdio>
#include <map>
#include <string>
#include <vector>

namespace fenla_test {

// ffprobe's output as text: `streams` holds one map per stream, in the order printed, and `format`
// the values of the whole file.
struct Probe {
  std::map<std::string, std::string> format;
  std::vector<std::map<std::string, std::string>> streams;
  // -1 means that ffprobe printed no duration.
  double duration() const {
    auto it = format.find("duration");
    return it == format.end() ? -1 : std::stod(it->second);
  }
};

// Blocks until the command closes its output.
inline std::string run_command(const std::string& cmd) {
  std::string out;
  FILE* p = ::popen(cmd.c_str(), "r");
  if (!p) return out;
  char buf[4096];
  while (std::size_t n = std::fread(buf, 1, sizeof buf, p)) out.append(buf, n);
  ::pclose(p);
  return out;
}

inline Probe probe(const std::string& path) {
  Probe p;
  const std::string out = run_command(
      "ffprobe -v error -show_entries "
      "stream=codec_name,codec_type,sample_rate,channels,bit_rate,profile,width,height:"
      "format=duration:format_tags=major_brand -of default=nw=0 '" + path + "' 2>&1");
  // The map being filled, null outside a section, so error lines that 2>&1 mixes in there are
  // ignored. Adding a stream can move the earlier maps, so the pointer is set again straight
  // after.
  std::map<std::string, std::string>* cur = nullptr;
  std::size_t at = 0;
  while (at < out.size()) {
    std::size_t end = out.find('\n', at);
    if (end == std::string::npos) end = out.size();
    const std::string line = out.substr(at, end - at);
    at = end + 1;
    if (line == "[STREAM]") {
      p.streams.emplace_back();
      cur = &p.streams.back();
    } else if (line == "[FORMAT]") {
      cur = &p.format;
    } else if (line.starts_with("[/")) {
      cur = nullptr;
    } else if (cur) {
      const auto eq = line.find('=');
      if (eq == std::string::npos) continue;
      std::string key = line.substr(0, eq);
      // Tags lose their prefix: "TAG:major_brand" is stored as "major_brand".
      if (key.starts_with("TAG:")) key = key.substr(4);
      (*cur)[key] = line.substr(eq + 1);
    }
  }
  return p;
}

// Decodes the whole file; the decoder's complaints, empty when every packet decodes.
inline std::string decode_errors(const std::string& path) {
  // The null output discards the decoded frames, leaving only the messages.
  return run_command("ffmpeg -nostdin -v error -i '" + path + "' -f null - 2>&1");
}

}  // namespace fenla_test
