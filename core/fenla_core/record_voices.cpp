// One M4A per voice, written on "fenla-voices" from the blocks the recording thread mixes.
#include <pthread.h>
#include <unicode/unistr.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>

#include "fenla_core/internal/log.h"
#include "fenla_core/record.h"

namespace fenla_core::record {

namespace fs = std::filesystem;

namespace {

const std::vector<float>& silence() {
  static const std::vector<float> s(48000, 0.0f);
  return s;
}

// The form two stems share when they differ only in case, in any script ("Ärger" and "ärger",
// "STRASSE" and "straße"): Unicode's full case folding.
std::string folded(const std::string& s) {
  std::string out;
  icu::UnicodeString::fromUTF8(s).foldCase().toUTF8String(out);
  return out;
}

// Orders speakers by their text form, so two that print alike count as one key in files_ and in
// failed_.
struct SpeakerLess {
  bool operator()(const audio_tap::Speaker& a, const audio_tap::Speaker& b) const {
    return audio_tap::to_string(a) < audio_tap::to_string(b);
  }
};

// position is the index of the next block the file expects. It counts samples still waiting in
// buffer, so the writer itself may lag behind it.
struct VoiceFile {
  record_mac::MediaWriter writer;
  std::vector<float> buffer;
  std::uint64_t position = 0;
};

// A speaker taken up here is in files_ or in failed_, not in both, and a failed one isn't tried
// again. The object lives on the voices thread; made_ is shared with the owner, hence its lock.
class Voices {
 public:
  Voices(std::string folder, Naming naming, std::shared_ptr<Made> made)
      : folder_(std::move(folder)), naming_(std::move(naming)), made_(std::move(made)) {}

  // Each open file advances with the batch, on silence when its speaker isn't in it, so the files
  // stay aligned. A file opened late starts at position 0 and append pads it: a voice first heard
  // at index 100 begins with 100 blocks of silence.
  void take(VoiceBatch batch) {
    for (const auto& [speaker, block] : batch.blocks) {
      if (files_.count(speaker) || failed_.count(speaker)) continue;
      open(speaker);
    }
    // Broken files are collected first because taking one out of files_ inside the loop would
    // invalidate the loop's iterator.
    std::vector<audio_tap::Speaker> broken;
    for (auto& [speaker, file] : files_) {
      auto it = batch.blocks.find(speaker);
      if (!append(file, batch.index, it == batch.blocks.end() ? nullptr : it->second.data())) {
        broken.push_back(speaker);
      }
    }
    // What the writer accepted before the failure is still finished into a file when possible. The
    // result of finish can be dropped, since the entry in failed_ already makes close return
    // false.
    for (const auto& speaker : broken) {
      auto node = files_.extract(speaker);
      VoiceFile& file = node.mapped();
      if (file.buffer.empty() || file.writer.append_audio(file.buffer).ok()) {
        (void)std::move(file.writer).finish();
      }
      failed_.insert(speaker);
    }
  }

  bool close() {
    bool ok = failed_.empty();
    for (auto& [speaker, file] : files_) {
      base::Result<std::uint64_t> done = base::Error("unflushed");
      auto flushed = file.buffer.empty() ? base::ok() : file.writer.append_audio(file.buffer);
      // Asked before finish, which consumes the writer.
      const bool behind = file.writer.fell_behind();
      if (flushed.ok()) {
        done = std::move(file.writer).finish();
      } else {
        done = std::move(flushed).error();
      }
      std::optional<base::Error> bad;
      if (!done.ok()) {
        bad = done.error();
      } else if (behind) {
        bad = base::Error("the encoder fell behind: some of it is silence");
      }
      if (bad) {
        log().warn("a voice's file: {}", bad->to_string());
        ok = false;
      }
    }
    files_.clear();
    return ok;
  }

 private:
  void open(const audio_tap::Speaker& speaker) {
    const std::string* id = speaker.identity();
    const std::string name = voice_file_stem(naming_ ? naming_(speaker) : std::string(),
                                             id ? *id : std::string("Someone"));
    std::error_code ec;
    // Checked before create_directories, which succeeds either way; made_->folder is set just when
    // the folder wasn't there before.
    const bool existed = fs::is_directory(folder_, ec);
    fs::create_directories(folder_, ec);
    if (ec) {
      log().warn("the voices' folder: {}", ec.message());
      failed_.insert(speaker);
      return;
    }
    if (!existed) {
      std::lock_guard lock(made_->m);
      made_->folder = true;
    }
    std::string candidate;
    // Tries "Ann", "Ann 2", "Ann 3" until a stem is neither taken in this recording nor on disk;
    // with "Ärger" taken, "ärger" becomes "ärger 2". An error from exists counts as free, so the
    // loop can't go round forever on it.
    for (std::uint64_t m = 1;; ++m) {
      candidate = m == 1 ? name : fmt::format("{} {}", name, m);
      if (used_.count(folded(candidate))) continue;
      if (fs::exists(fs::path(folder_) / (candidate + ".m4a"), ec)) continue;
      break;
    }
    used_.insert(folded(candidate));
    const std::string file = (fs::path(folder_) / (candidate + ".m4a")).string();
    auto writer = record_mac::MediaWriter::create(file, std::nullopt);
    if (!writer.ok()) {
      log().warn("a voice's file for {}: {}", candidate, writer.error().to_string());
      failed_.insert(speaker);
      return;
    }
    {
      std::lock_guard lock(made_->m);
      made_->files.push_back(file);
    }
    VoiceFile vf{std::move(*writer), {}, 0};
    vf.buffer.reserve(kChunk);
    files_.emplace(speaker, std::move(vf));
  }

  // False when the file failed (and was logged).
  bool append(VoiceFile& f, std::uint64_t index, const float* block) {
    if (index < f.position) return true;
    auto fail = [](const base::Error& e) {
      log().warn("a voice's file: {}", e.to_string());
      return false;
    };
    // Blocks were lost or the file is new. Buffered samples go out first to keep their order, then
    // the silence: with position 10 and index 13, three blocks of zeros are written before block
    // 13 is added.
    if (index > f.position) {
      if (!f.buffer.empty()) {
        if (auto r = f.writer.append_audio(f.buffer); !r.ok()) return fail(r.error());
        f.buffer.clear();
      }
      std::uint64_t missing = (index - f.position) * kBlock;
      while (missing > 0) {
        const std::size_t n = std::size_t(std::min<std::uint64_t>(missing, 48000));
        if (auto r = f.writer.append_audio(silence().data(), n); !r.ok()) return fail(r.error());
        missing -= n;
      }
      f.position = index;
    }
    if (block) {
      f.buffer.insert(f.buffer.end(), block, block + kBlock);
    } else {
      f.buffer.insert(f.buffer.end(), kBlock, 0.0f);
    }
    f.position = index + 1;
    if (f.buffer.size() >= kChunk) {
      if (auto r = f.writer.append_audio(f.buffer); !r.ok()) return fail(r.error());
      f.buffer.clear();
    }
    return true;
  }

  std::string folder_;
  Naming naming_;
  std::shared_ptr<Made> made_;
  std::map<audio_tap::Speaker, VoiceFile, SpeakerLess> files_;
  std::set<audio_tap::Speaker, SpeakerLess> failed_;
  std::set<std::string> used_;  // case-folded stems taken in this recording
};

void warn_dropped(std::uint64_t& dropped) {
  if (dropped == 0) return;
  log().warn("the voices' files fell behind the mix: silence in their place frames={}", dropped);
  dropped = 0;
}

}  // namespace

base::Result<VoiceThread> VoiceThread::start(std::string folder, Naming naming,
                                             std::shared_ptr<Made> made) {
  auto [tx, rx] = base::async::mpsc::bounded<VoiceBatch>(kVoiceBatches);
  VoiceThread v;
  v.tx_ = std::move(tx);
  v.folder_ = folder;
  v.made_ = made;
  // -1 until the thread ends, then 1 when close succeeded, 0 when a file failed or fell behind,
  // and -2 after an exception.
  v.result_ = std::make_shared<std::atomic<int>>(-1);
  try {
    v.thread_ = std::thread([rx = std::move(rx), folder = std::move(folder),
                             naming = std::move(naming), made = std::move(made),
                             result = v.result_]() mutable {
      pthread_setname_np(pthread_self(), "fenla-voices");
      try {
        Voices voices(std::move(folder), std::move(naming), std::move(made));
        while (auto batch = rx.blocking_recv()) voices.take(std::move(*batch));
        result->store(voices.close() ? 1 : 0);
      } catch (...) {
        // An exception leaving the thread function would end the process, so it becomes a result
        // that finish reads.
        result->store(-2);
      }
    });
  } catch (const std::system_error& e) {
    return base::Error(e.what());
  }
  return v;
}

// Without finish, dropping the sender lets the detached thread drain the queue and close the files
// on its own; nobody waits for it or writes the marker.
VoiceThread::~VoiceThread() {
  if (thread_.joinable()) {
    tx_ = {};
    thread_.detach();
  }
}

// Doesn't wait: if the queue won't take the batch, it is dropped and its index kept in gap_. The
// next batch that gets through clears gap_, because its higher index makes append fill the hole.
void VoiceThread::send(VoiceBlocks blocks, std::uint64_t index) {
  VoiceBatch batch{std::move(blocks), index};
  if (tx_.try_send(batch) == base::async::mpsc::TrySend::kOk) {
    gap_.reset();
    warn_dropped(dropped_);
    return;
  }
  ++dropped_;
  gap_ = index;
  fell_behind_ = true;
}

void VoiceThread::finish() && {
  warn_dropped(dropped_);
  // Blocks lost at the very end have no later batch to reveal them. If 40 arrived and 41 to 43
  // were dropped, an empty batch with index 43 pads the open files through 43.
  if (gap_) (void)tx_.blocking_send(VoiceBatch{{}, *gap_});
  // The sender must go before join, or the thread would wait for another batch and join would not
  // return.
  tx_ = {};
  if (thread_.joinable()) thread_.join();
  const int result = result_->load();
  if (result == -2) log().warn("the voices' files: their thread panicked");
  if (result == 1 && !fell_behind_) return;
  std::error_code ec;
  if (!fs::is_directory(folder_, ec)) return;
  const std::string marker = (fs::path(folder_) / ".incomplete").string();
  std::ofstream f(marker, std::ios::trunc);
  if (!f) {
    log().warn("the voices' folder: {}", std::strerror(errno));
    return;
  }
  std::lock_guard lock(made_->m);
  made_->files.push_back(marker);
}

}  // namespace fenla_core::record
