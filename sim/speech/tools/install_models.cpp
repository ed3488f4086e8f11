// fenla-sim-speech-models DIR: puts stand-ins for the catalogue's default speech model and the
// voice-activity model into DIR, once. Each file has exactly the catalogue's size, so the program
// counts it as installed: a GGUF header the speech stand-in reads, then a hole that takes no disk.
// A file already there with the right size is left alone. Exit status 1 when a file cannot be
// made.
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <string>

#include "fenla_stt/catalog.h"
#include "speech/control.h"

namespace {

bool install(const std::filesystem::path& dir, const fenla_stt::catalog::Model& model,
             std::string_view architecture) {
  const auto path = dir / std::string(model.file);
  std::error_code ec;
  if (std::filesystem::file_size(path, ec) == model.size && !ec) {
    std::printf("%s: already there\n", path.c_str());
    return true;
  }
  std::vector<std::string> languages(model.languages.begin(), model.languages.end());
  const std::string header = speech::control::model_bytes(architecture, languages);
  const std::string partial = path.string() + ".part";
  int fd = ::open(partial.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  bool ok = fd >= 0 && model.size >= header.size() &&
            ::write(fd, header.data(), header.size()) == ssize_t(header.size()) &&
            ::ftruncate(fd, off_t(model.size)) == 0;
  if (fd >= 0) ok = ::close(fd) == 0 && ok;
  if (!ok || std::rename(partial.c_str(), path.c_str()) != 0) {
    std::perror(path.c_str());
    ::unlink(partial.c_str());
    return false;
  }
  std::printf("%s: a stand-in of %llu bytes\n", path.c_str(),
              static_cast<unsigned long long>(model.size));
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: fenla-sim-speech-models DIR\n");
    return 2;
  }
  const std::filesystem::path dir = argv[1];
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  const auto& speech_model = fenla_stt::catalog::for_language(std::nullopt);
  bool ok = install(dir, speech_model, "parakeet");
  ok = install(dir, fenla_stt::catalog::vad(), "silero-vad") && ok;
  return ok ? 0 : 1;
}
