#include "fenla_core/models.h"

#include <gtest/gtest.h>
#include <openssl/sha.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <iostream>
#include <random>
#include <set>
#include <thread>

#include "base/async_clock_testing.h"
#include "base/log.h"
#include "support/child_process.h"
#include "support/model_hub.h"

namespace fenla_core::models {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

std::string hex_sha256(const std::string& data) {
  unsigned char d[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(data.data()), data.size(), d);
  std::string out;
  for (unsigned char c : d) out += fmt::format("{:02x}", c);
  return out;
}

std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

void write_file(const fs::path& p, const std::string& data) {
  std::ofstream(p, std::ios::binary) << data;
}

class ModelsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::mt19937 rng(5);
    content_.resize(300000);
    for (auto& c : content_) c = static_cast<char>(rng());
    digest_ = hex_sha256(content_);
    hub_ = std::make_unique<support::ModelHub>("/fenla/small/resolve/abc/small.gguf", content_);
    url_ = hub_->url();
    model_ = fenla_stt::catalog::Model{"small", "Small",      "us", "MIT",   "tiny",
                                       {},      "small.gguf", url_, digest_, content_.size()};
    dir_ = fs::temp_directory_path() /
           ("fenla-models-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
  }
  void TearDown() override {
    stop_all();
    fs::remove_all(dir_);
  }

  fs::path file() const { return dir_ / "small.gguf"; }
  fs::path part() const { return dir_ / "small.gguf.part"; }

  // Every message of a download, in order; the virtual clock moves on while it waits, so retry
  // pauses pass. Fails when no last message came within real seconds.
  std::vector<Progress> run(Download d) {
    return follow(d, [] { base::async::clock::advance(20ms); });
  }

  // Every message of a download whose attempts the hub drops. The clock stands still but for the
  // pauses between attempts: once the download has armed the next one, the clock moves across it
  // in one step, so each request's time on the hub counts the pauses before it and no real time.
  std::vector<Progress> run_across_pauses(Download d, const base::log::Capture& logs,
                                          const std::vector<std::chrono::seconds>& pauses) {
    namespace clock = base::async::clock;
    std::size_t crossed = 0;
    auto out = follow(d, [&] {
      if (crossed == pauses.size() || static_cast<std::size_t>(retries(logs)) <= crossed) return;
      const auto due = clock::now() + pauses[crossed];
      const auto armed = clock::deadlines();
      if (std::find(armed.begin(), armed.end(), due) != armed.end()) {
        clock::advance(pauses[crossed]);
        ++crossed;
      }
    });
    EXPECT_EQ(crossed, pauses.size());
    return out;
  }

  // The download's messages until it ends, calling `step` between looks.
  static std::vector<Progress> follow(Download& d, const std::function<void()>& step) {
    std::vector<Progress> out;
    const auto limit = std::chrono::steady_clock::now() + 20s;
    for (;;) {
      using Status = base::async::mpsc::Receiver<Progress>::TryRecv;
      Status status;
      while (auto p = d.progress.try_recv(&status)) out.push_back(std::move(*p));
      if (status == Status::kEnded) return out;
      if (std::chrono::steady_clock::now() > limit) {
        ADD_FAILURE() << "the download never ended";
        return out;
      }
      step();
      std::this_thread::sleep_for(1ms);
    }
  }

  static int retries(const base::log::Capture& logs) {
    int n = 0;
    for (const auto& l : logs.lines()) {
      if (l.message.starts_with("downloading small.gguf (attempt ")) ++n;
    }
    return n;
  }

  static std::string last(const std::vector<Progress>& ps) {
    if (ps.empty()) return "<nothing>";
    return std::visit(
        [](const auto& p) -> std::string {
          using T = std::decay_t<decltype(p)>;
          if constexpr (std::is_same_v<T, progress::Done>) {
            return "Done";
          } else if constexpr (std::is_same_v<T, progress::Failed>) {
            return "Failed: " + p.message;
          } else if constexpr (std::is_same_v<T, progress::Cancelled>) {
            return "Cancelled";
          } else {
            return "Received " + std::to_string(p.bytes);
          }
        },
        ps.back());
  }

  base::async::clock::PauseGuard paused_;
  std::string content_;
  std::string digest_;
  std::string url_;
  std::unique_ptr<support::ModelHub> hub_;
  fenla_stt::catalog::Model model_;
  fs::path dir_;
};

TEST_F(ModelsTest, ADownloadResumesWhatCameBeforeOrStartsAgainWhenTheHubIgnoresTheRange) {
  struct Row {
    const char* name;
    bool ignore_ranges;
    std::optional<std::string> range;
  };
  const Row rows[] = {{"range answered", false, "bytes=100000-"},
                      {"range ignored", true, "bytes=100000-"}};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    write_file(part(), content_.substr(0, 100000));
    hub_->ignore_ranges(row.ignore_ranges);
    const size_t before = hub_->seen().size();
    auto ps = run(download(model_, dir_));
    EXPECT_EQ(last(ps), "Done");
    ASSERT_EQ(hub_->seen().size(), before + 1);
    EXPECT_EQ(hub_->seen().back().range, row.range);
    EXPECT_TRUE(read_file(file()) == content_) << "the installed model is not the hub's file";
    EXPECT_FALSE(fs::exists(part()));
    EXPECT_TRUE(installed(model_, dir_));
    ASSERT_FALSE(ps.empty());
    EXPECT_EQ(std::get<progress::Received>(ps.front()).bytes, row.ignore_ranges ? 0u : 100000u);
  }
}

// The program's exit: a download whose answer never comes is cancelled and its thread joined, and
// the downloads started later still run.
TEST_F(ModelsTest, StopAllEndsEveryDownloadAtOnceWithItsCancelAndLaterOnesStillRun) {
  struct Row {
    const char* name;
    bool wait_for_request;
  };
  const Row rows[] = {{"before its request is sent", false},
                      {"while the hub holds the answer", true}};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    fs::remove_all(dir_);
    hub_->hold(true);
    auto first = download(model_, dir_);
    // A second download of the same file waits for the first one's claim.
    auto second = download(model_, dir_);
    if (row.wait_for_request) hub_->wait_holding(1);
    stop_all();
    // Joined: both already told their last message, with the hub still holding.
    for (auto* d : {&first, &second}) {
      std::vector<Progress> ps;
      using Status = base::async::mpsc::Receiver<Progress>::TryRecv;
      Status status;
      while (auto p = d->progress.try_recv(&status)) ps.push_back(std::move(*p));
      EXPECT_EQ(status, Status::kEnded) << "a download thread outlived stop_all";
      EXPECT_EQ(last(ps), "Cancelled");
    }
    hub_->hold(false);
    EXPECT_EQ(last(run(download(model_, dir_))), "Done");
    EXPECT_TRUE(installed(model_, dir_));
  }
}

TEST_F(ModelsTest, DropsAreRetriedTwiceAfterPausesAndThenGivenUpKeepingWhatCame) {
  base::log::Capture logs("fenla_core::models=warn");
  hub_->drop_after({1000, 1000});
  auto ps = run_across_pauses(download(model_, dir_), logs, {2s, 4s});
  EXPECT_EQ(last(ps), "Done");
  auto seen = hub_->seen();
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[0].range, std::nullopt);
  // Each retry resumes from what was kept; the HTTP client may lose a drop's bytes when the
  // end comes with them before the answer's head was read.
  const std::set<std::optional<std::string>> second = {std::nullopt, "bytes=1000-"};
  const std::set<std::optional<std::string>> third = {std::nullopt, "bytes=1000-", "bytes=2000-"};
  EXPECT_TRUE(second.count(seen[1].range)) << seen[1].range.value_or("none");
  EXPECT_TRUE(third.count(seen[2].range)) << seen[2].range.value_or("none");
  EXPECT_EQ(seen[1].at - seen[0].at, 2s);
  EXPECT_EQ(seen[2].at - seen[1].at, 4s);
  EXPECT_TRUE(read_file(file()) == content_);
  EXPECT_EQ(retries(logs), 2);

  fs::remove_all(dir_);
  hub_->drop_after({1000, 1000, 1000});
  ps = run(download(model_, dir_));
  EXPECT_EQ(last(ps), "Failed: the network dropped. What came is kept; try again to go on.");
  const std::string kept = read_file(part());
  // Each attempt keeps what reached it; a drop can also come before its bytes were read.
  EXPECT_LE(kept.size(), 3000u);
  EXPECT_TRUE(kept == content_.substr(0, kept.size())) << "the kept bytes are not the file's";
  EXPECT_FALSE(fs::exists(file()));
}

TEST_F(ModelsTest, AWrongFileIsNeverInstalled) {
  struct Row {
    const char* name;
    std::function<void()> arrange;
    std::string message;
    bool part_kept;
  };
  std::string damaged = content_;
  damaged[5] ^= 1;
  const Row rows[] = {
      {"damaged", [&] { write_file(part(), damaged.substr(0, 200000)); },
       "the file is damaged (checksum " + hex_sha256(damaged) + "); try again", false},
      {"too long", [&] { hub_->change_length(10); }, "the file is bigger than it should be", true},
      {"too short", [&] { hub_->change_length(-10); },
       "the download stopped at 299990 of 300000 bytes", true},
      {"not found", [&] { hub_->fail_with({404}); }, "the server answered 404", false},
      {"server errors",
       [&] {
         hub_->fail_with({503, 500, 502});
       },
       "the network dropped. What came is kept; try again to go on.", false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    hub_->change_length(0);
    row.arrange();
    auto ps = run(download(model_, dir_));
    EXPECT_EQ(last(ps), "Failed: " + row.message);
    EXPECT_FALSE(fs::exists(file()));
    EXPECT_EQ(fs::exists(part()), row.part_kept);
  }
}

TEST_F(ModelsTest, ACompletePartialFileIsInstalledWithoutTheNetwork) {
  fs::create_directories(dir_);
  write_file(part(), content_);
  hub_.reset();  // nobody answers any more
  auto ps = run(download(model_, dir_));
  ASSERT_EQ(ps.size(), 1u) << last(ps);
  EXPECT_EQ(last(ps), "Done");
  EXPECT_EQ(std::get<progress::Done>(ps[0]).path, file());
}

TEST_F(ModelsTest, ADownloadWaitingForTheSameFileCanBeCancelledAndTouchesNothing) {
  hub_->server().route("/fenla/small/resolve/abc/small.gguf",
                       support::Reply::text(200, content_).held_until("go"));
  auto first = download(model_, dir_);
  ASSERT_TRUE(hub_->server().wait_for_requests(1));
  const auto part_before = fs::exists(part()) ? read_file(part()) : "";
  auto second = download(model_, dir_);
  second.cancel->store(true);
  auto ps = run(std::move(second));
  EXPECT_EQ(last(ps), "Cancelled");
  EXPECT_EQ(ps.size(), 1u);
  EXPECT_EQ(hub_->server().requests().size(), 1u);
  EXPECT_EQ(fs::exists(part()) ? read_file(part()) : "", part_before);
  hub_->server().release("go");
  EXPECT_EQ(last(run(std::move(first))), "Done");
}

TEST_F(ModelsTest, InstalledGoesBySizeAndRemovingWhatIsNotThereIsFine) {
  EXPECT_TRUE(remove(model_, dir_).ok());
  fs::create_directories(dir_);
  write_file(file(), std::string(content_.size(), 'z'));
  EXPECT_TRUE(installed(model_, dir_)) << "a file of the right size counts, whatever it holds";
  write_file(part(), "abc");
  ASSERT_TRUE(remove(model_, dir_).ok());
  EXPECT_FALSE(fs::exists(file()));
  EXPECT_FALSE(fs::exists(part()));
  EXPECT_FALSE(installed(model_, dir_));
}

// The downloading program killed (SIGKILL) with its download under way: the next one resumes from
// what the killed one kept, and installs the hub's file. The child is this test program run
// again for the test below; it resumes an earlier part, and its clock stays paused, so after the
// hub's drop it sits in the pause before its retry until it is killed.
TEST_F(ModelsTest, AKilledDownloadResumesFromWhatWasKept) {
  fs::create_directories(dir_);
  write_file(part(), content_.substr(0, 100000));
  hub_->drop_after({120000});
  const std::string job =
      url_ + "|" + digest_ + "|" + std::to_string(content_.size()) + "|" + dir_.string();
  ASSERT_EQ(::setenv("FENLA_MODEL_CHILD", job.c_str(), 1), 0);
  support::ChildProcess child({"/proc/self/exe", "--gtest_filter=ModelDownloadChild.*"});
  ::unsetenv("FENLA_MODEL_CHILD");
  ASSERT_TRUE(child.started());
  std::string line;
  do line = child.line(); while (line != "dropped" && !line.starts_with("("));
  ASSERT_EQ(line, "dropped");
  child.signal(SIGKILL);
  EXPECT_EQ(child.wait(), -1) << "the child was to be killed";

  ASSERT_EQ(hub_->seen().size(), 1u);
  EXPECT_EQ(hub_->seen()[0].range, "bytes=100000-");
  const std::string kept = fs::exists(part()) ? read_file(part()) : "";
  // The drop's bytes may be lost before the answer's head was read; nothing before them may.
  EXPECT_GE(kept.size(), 100000u);
  EXPECT_LE(kept.size(), 220000u);
  EXPECT_TRUE(kept == content_.substr(0, kept.size())) << "the kept bytes are not the file's";
  std::cout << "kept " << kept.size() << " of " << content_.size() << " bytes\n";
  EXPECT_EQ(last(run(download(model_, dir_))), "Done");
  ASSERT_EQ(hub_->seen().size(), 2u);
  EXPECT_EQ(hub_->seen()[1].range, "bytes=" + std::to_string(kept.size()) + "-");
  EXPECT_TRUE(read_file(file()) == content_) << "the installed model is not the hub's file";
  EXPECT_FALSE(fs::exists(part()));
}

// The child of the test above: downloads the model its environment names and says "dropped" once
// the first attempt has ended; skipped in a run of its own.
TEST(ModelDownloadChild, DownloadsUntilKilled) {
  const char* job = std::getenv("FENLA_MODEL_CHILD");
  if (!job) GTEST_SKIP() << "run by AKilledDownloadResumesFromWhatWasKept";
  std::vector<std::string> f;
  std::string_view rest = job;
  for (size_t at; (at = rest.find('|')) != std::string_view::npos; rest.remove_prefix(at + 1))
    f.emplace_back(rest.substr(0, at));
  f.emplace_back(rest);
  ASSERT_EQ(f.size(), 4u);
  const fenla_stt::catalog::Model model{"small", "Small",      "us", "MIT", "tiny",
                                        {},      "small.gguf", f[0], f[1], std::stoull(f[2])};
  base::async::clock::PauseGuard paused;  // the pause before the retry never ends
  base::log::Capture logs("fenla_core::models=warn");
  auto d = download(model, f[3]);
  // The warning comes after the attempt has closed its partial file.
  const auto limit = std::chrono::steady_clock::now() + 20s;
  while (logs.lines().empty() && std::chrono::steady_clock::now() < limit)
    std::this_thread::sleep_for(1ms);
  std::cout << (logs.lines().empty() ? "no drop" : "dropped") << std::endl;
  for (;;) ::pause();
}

}  // namespace
}  // namespace fenla_core::models
