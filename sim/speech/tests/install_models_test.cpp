// The local setup's stand-in models: the catalogue's exact sizes (so they count as installed),
// almost no disk, headers the speech engine loads, and a second run that changes nothing.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>

#include "fenla_stt/catalog.h"
#include "speech/transcribe.h"

namespace {

namespace fs = std::filesystem;

// Runs the installer program through the shell into a directory of its own, then holds each file
// against its catalogue entry: first the size and the blocks that stat reports, then a load
// through the engine's C interface. The same command is then run again and the speech model's
// modification time compared.
TEST(StandInModels, HaveTheCatalogueSizeTakeNoDiskAndLoad) {
  const fs::path dir = fs::temp_directory_path() / ("fenla-models-" + std::to_string(::getpid()));
  // A directory left by an earlier process with the same id would turn the first run into a second
  // one.
  fs::remove_all(dir);
  const std::string run = std::string(FENLA_SIM_SPEECH_MODELS) + " " + dir.string() + " >/dev/null";
  ASSERT_EQ(std::system(run.c_str()), 0);

  struct Row {
    const fenla_stt::catalog::Model& model;
    const char* architecture;
  };
  const Row rows[] = {{fenla_stt::catalog::for_language(std::nullopt), "parakeet"},
                      {fenla_stt::catalog::vad(), "silero-vad"}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.architecture);
    const fs::path file = dir / std::string(row.model.file);
    struct stat st {};
    ASSERT_EQ(::stat(file.c_str(), &st), 0);
    EXPECT_EQ(std::uint64_t(st.st_size), row.model.size);
    // st_blocks counts units of 512 bytes whatever the file system's block size, so the limit is 1
    // MiB really allocated, while st_size includes the hole.
    EXPECT_LT(std::uint64_t(st.st_blocks) * 512, 1u << 20) << "the hole took disk";
    transcribe_model_load_params params;
    transcribe_model_load_params_init(&params);
    transcribe_model* model = nullptr;
    ASSERT_EQ(transcribe_model_load_file(file.c_str(), &params, &model), TRANSCRIBE_OK);
    EXPECT_STREQ(transcribe_model_arch_string(model), row.architecture);
    transcribe_model_free(model);
  }
  const auto before = fs::last_write_time(dir / std::string(rows[0].model.file));
  ASSERT_EQ(std::system(run.c_str()), 0);
  EXPECT_EQ(fs::last_write_time(dir / std::string(rows[0].model.file)), before)
      << "a second run rewrote an installed model";
  fs::remove_all(dir);
}

}  // namespace
