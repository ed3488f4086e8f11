/*
 * Fetches model files over HTTP into a .part file, checks size and SHA-256, and renames the result
 * into place. download() starts a thread whose run() claims the file name, drives fetch() on its
 * own runtime and sends the last message; fetch() repeats attempt() after network errors, and each
 * attempt tries to go on from the bytes on disk. The shared Downloads record and each job's cancel
 * flag let stop_all() abort and join the threads. Its mutex must be free during those joins, as
 * the threads take it on their way out.
 */
#include "fenla_core/models.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <openssl/evp.h>
#include <pthread.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <fstream>
#include <list>
#include <mutex>
#include <set>
#include <system_error>
#include <thread>

#include "base/async.h"
#include "base/http.h"
#include "base/log.h"

namespace fenla_core::models {

namespace fs = std::filesystem;
namespace async = base::async;
namespace http = base::http;
using namespace std::chrono_literals;
using fenla_stt::catalog::Model;

namespace {

base::log::Logger& log() {
  static base::log::Logger l = base::log::get("fenla_core::models");
  return l;
}

constexpr auto kConnect = 15s;
constexpr auto kRead = 30s;
// The first try is included: fetch() waits 2 seconds after the first failure and 4 after the
// second, and the third is final.
constexpr int kAttempts = 3;
constexpr auto kProgressEvery = 250ms;
constexpr size_t kBlock = 1048576;

// The downloads of this process: the file names claimed, so one runs per name, and every
// download thread, joined by stop_all() so none outlives the program's shutdown. Never destroyed:
// a thread ending at process exit may still take its lock after static destruction has begun.
struct Downloads {
  struct Running {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> cancel;
    async::AbortHandle task;  // the fetch, once it runs
    bool ended = false;
  };
  std::mutex m;
  std::condition_variable cv;
  std::set<std::string> names;
  std::list<Running> running;
  uint64_t stopping = 0;  // stop_all() calls under way: no download starts meanwhile

  // Joins the threads that have ended; the caller holds no lock.
  void reap() {
    std::list<Running> ended;
    {
      std::lock_guard lock(m);
      for (auto it = running.begin(); it != running.end();) {
        // Taken before the splice, which moves the node into `ended`; stepping on from `it`
        // afterwards would walk that list instead.
        auto next = std::next(it);
        if (it->ended) ended.splice(ended.end(), running, it);
        it = next;
      }
    }
    for (auto& r : ended) r.thread.join();
  }
};
Downloads& downloads() {
  static Downloads* d = new Downloads;
  return *d;
}

// Holds one file name's claim until it goes.
class Claim {
 public:
  // None when `cancel` was set while another download held the name.
  static std::optional<Claim> take(const std::string& name, const std::atomic<bool>& cancel) {
    auto& c = downloads();
    std::unique_lock lock(c.m);
    while (c.names.count(name)) {
      if (cancel) return std::nullopt;
      // Woken when a claim goes or everything stops; the time limit sees a cancel raised.
      c.cv.wait_for(lock, 100ms);
    }
    // Still under the lock of the last check, so two waiters woken together cannot both claim the
    // name.
    c.names.insert(name);
    return Claim(name);
  }
  // Empties the source, because an empty name tells the destructor there is nothing to release.
  // Otherwise the temporary made in take() would free the name at once.
  Claim(Claim&& o) noexcept : name_(std::exchange(o.name_, {})) {}
  ~Claim() {
    if (name_.empty()) return;
    auto& c = downloads();
    {
      std::lock_guard lock(c.m);
      c.names.erase(name_);
    }
    c.cv.notify_all();
  }

 private:
  explicit Claim(std::string name) : name_(std::move(name)) {}
  std::string name_;
};

// A running SHA-256 over the bytes fed so far. hex() finishes the digest, so restart() must come
// before any further update().
struct Sha256 {
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx{EVP_MD_CTX_new(), EVP_MD_CTX_free};
  Sha256() { restart(); }
  void restart() { EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr); }
  void update(const void* data, size_t n) { EVP_DigestUpdate(ctx.get(), data, n); }
  std::string hex() {
    unsigned char digest[32];
    unsigned int n = 0;
    EVP_DigestFinal_ex(ctx.get(), digest, &n);
    std::string out;
    for (unsigned i = 0; i < n; ++i) out += fmt::format("{:02x}", digest[i]);
    return out;
  }
};

struct Cancelled {
  std::string message() const { return "cancelled"; }
};

base::Error system_error(int err, const std::string& what) {
  return base::Error(std::error_code(err, std::generic_category()).message()).context(what);
}

// An open file written to the end, interrupted writes retried.
class PartFile {
 public:
  static base::Result<PartFile> open(const fs::path& path, bool append) {
    int fd =
        ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | (append ? O_APPEND : O_TRUNC), 0666);
    if (fd < 0) return system_error(errno, path.string());
    return PartFile(fd, path);
  }
  PartFile(PartFile&& o) noexcept : fd_(std::exchange(o.fd_, -1)), path_(o.path_) {}
  // Covers the early returns. A close error is dropped here, so a caller that needs to know of it
  // calls close() first.
  ~PartFile() { (void)close(); }
  base::Result<void> write(std::string_view data) {
    while (!data.empty()) {
      ssize_t n = ::write(fd_, data.data(), data.size());
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return system_error(errno, path_.string());
      if (n == 0) return base::Error("the write made no progress").context(path_.string());
      data.remove_prefix(static_cast<size_t>(n));
    }
    return base::ok();
  }
  base::Result<void> close() {
    if (fd_ < 0) return base::ok();
    // The descriptor is forgotten before the result is known, so a failed close is not repeated on
    // a number that may belong to another file by then.
    int r = ::close(std::exchange(fd_, -1));
    if (r != 0) return system_error(errno, path_.string());
    return base::ok();
  }

 private:
  PartFile(int fd, fs::path path) : fd_(fd), path_(std::move(path)) {}
  int fd_;
  fs::path path_;
};

bool has_size(const fs::path& file, uint64_t size) {
  std::error_code ec;
  const auto got = fs::file_size(file, ec);
  return !ec && got == size;
}

// What a download needs of its model, owned: the caller's record (and the text it points at)
// may be gone before the download thread ends.
struct Source {
  explicit Source(const Model& m)
      : file(m.file), url(m.url), sha256(m.sha256), size(m.size) {}
  std::string file;
  std::string url;
  std::string sha256;
  uint64_t size;
};

// Finishes the digest over the whole part and moves the part to its final name. The rename stays
// inside one directory, so the final name appears with complete content and installed() can go by
// size alone.
base::Result<fs::path> install(Sha256& sha, const Source& model, const fs::path& part,
                               const fs::path& file) {
  const std::string digest = sha.hex();
  if (digest != model.sha256) {
    std::error_code ignored;
    // A damaged part has to go: at full size, the next attempt would pick it up and fail the same
    // checksum again.
    fs::remove(part, ignored);
    return base::Error(fmt::format("the file is damaged (checksum {}); try again", digest));
  }
  std::error_code ec;
  fs::rename(part, file, ec);
  if (ec) return base::Error(ec.message()).context(file.string());
  return file;
}

// fetch() and attempt() hold references to it, so it has to live until run() has waited for the
// task.
struct Job {
  Source model;
  fs::path dir;
  std::shared_ptr<std::atomic<bool>> cancel;
  async::mpsc::Sender<Progress> progress;
};

async::Task<base::Result<fs::path>> attempt(const Job& job, const http::Client& client) {
  const fs::path file = job.dir / std::string(job.model.file);
  const fs::path part = job.dir / (std::string(job.model.file) + ".part");
  std::error_code ec;
  fs::create_directories(job.dir, ec);
  if (ec) co_return base::Error(ec.message()).context(fmt::format("creating {}", job.dir.string()));
  // Also ends a second download that waited for the claim while the first one installed the same
  // file.
  if (has_size(file, job.model.size)) co_return file;

  Sha256 sha;
  uint64_t n = 0;
  {
    // The bytes on disk are hashed first, since the digest must cover the whole file and not just
    // what this attempt receives. A missing part leaves n at 0.
    std::ifstream in(part, std::ios::binary);
    if (in) {
      std::vector<char> block(kBlock);
      while (in) {
        in.read(block.data(), static_cast<std::streamsize>(block.size()));
        // The last read may come up short and set the fail state, yet its bytes count: a part of
        // 2.5 blocks gives two full reads and a half one. Only bad() below is treated as an error.
        const auto got = static_cast<size_t>(in.gcount());
        sha.update(block.data(), got);
        n += got;
      }
      if (in.bad()) co_return base::Error("read error").context(part.string());
    }
  }
  if (n > job.model.size) {
    sha.restart();
    n = 0;
  }
  // A complete part needs no request, only the check and the rename; a range starting at the
  // file's end would have no bytes to ask for.
  if (n == job.model.size) co_return install(sha, job.model, part, file);

  http::Request req = http::Request::get(std::string(job.model.url));
  req.connect_timeout = kConnect;
  req.read_timeout = kRead;
  if (n > 0) req.header("Range", fmt::format("bytes={}-", n));
  auto head = co_await client.stream(std::move(req));
  if (!head.ok()) co_return std::move(head).error();
  if (head->status < 200 || head->status >= 300) co_return base::Error(Status{head->status});
  // 206 means the server honours the range. With 400 of 1000 bytes on disk, it sends from offset
  // 400 and the part is appended to; a plain 200 brings the file from its start, so digest, count
  // and part all begin anew.
  const bool append = n > 0 && head->status == 206;
  if (!append) {
    sha.restart();
    n = 0;
  }
  auto out = PartFile::open(part, append);
  if (!out.ok()) co_return std::move(out).error();
  job.progress.send(progress::Received{n});
  auto last = async::clock::now();
  for (;;) {
    auto piece = co_await head->body.next();
    if (!piece.ok()) co_return std::move(piece).error();
    if (!*piece) break;
    if (*job.cancel) co_return base::Error(Cancelled{});
    const std::string& data = (*piece)->data;
    auto written = out->write(data);
    if (!written.ok()) co_return std::move(written).error();
    sha.update(data.data(), data.size());
    n += data.size();
    // Stops a body that runs past the expected size; a later attempt finds the part too long and
    // starts over.
    if (n > job.model.size) co_return base::Error("the file is bigger than it should be");
    if (async::clock::now() - last >= kProgressEvery) {
      job.progress.send(progress::Received{n});
      last = async::clock::now();
    }
  }
  // Closed explicitly before the rename, as a write error may surface only here.
  auto closed = out->close();
  if (!closed.ok()) co_return std::move(closed).error();
  if (n != job.model.size) {
    co_return base::Error(fmt::format("the download stopped at {} of {} bytes", n, job.model.size));
  }
  job.progress.send(progress::Received{n});
  co_return install(sha, job.model, part, file);
}

async::Task<base::Result<fs::path>> fetch(const Job& job) {
  auto client = http::Client::create({.name = "model-http", .connect_timeout = kConnect});
  if (!client.ok()) co_return std::move(client).error();
  for (int a = 1;; ++a) {
    auto r = co_await attempt(job, *client);
    if (r.ok()) co_return r;
    if (a < kAttempts && !*job.cancel && network_error(r.error())) {
      log().warn("downloading {} (attempt {}): {}", job.model.file, a, r.error().to_string());
      co_await async::sleep(std::chrono::seconds(2 * a));
      continue;
    }
    co_return r;
  }
}

// Lets stop_all() abort this thread's fetch. A stop that came before the fetch had a task to
// abort has raised the cancel flag: the task is aborted here.
void set_task(const std::shared_ptr<std::atomic<bool>>& cancel, const async::AbortHandle& task) {
  auto& d = downloads();
  std::lock_guard lock(d.m);
  for (auto& r : d.running) {
    if (r.cancel == cancel) r.task = task;
  }
  // Under the same lock as the sweep in stop_all(): either the sweep finds the handle stored
  // above, or this line sees the flag it raised, so no stop falls in between.
  if (*cancel) task.abort();
}

void run(Job job) {
  const std::string name(job.model.file);
  auto claim = Claim::take(name, *job.cancel);
  base::Result<fs::path> outcome = base::Error(Cancelled{});
  if (claim) {
    auto rt = async::Runtime::build({.name = "model-download", .workers = 1});
    if (!rt.ok()) {
      outcome = std::move(rt).error().context("runtime");
    } else {
      auto task = (*rt)->spawn(fetch(job));
      set_task(job.cancel, task.abort_handle());
      auto done = async::block_on(std::move(task));
      if (!done.ok()) {
        outcome = std::move(done).error();
      } else {
        outcome = std::move(*done);
      }
    }
    // Released after the runtime is gone, so no task still touches the files, and before the last
    // message, so a download started on hearing it need not wait for this claim.
    claim.reset();
  }
  // A finished file is told as done even if a cancel came late; once the flag is up, any failure
  // is told as cancelled, whatever its error.
  if (outcome.ok()) {
    job.progress.send(progress::Done{std::move(*outcome)});
  } else if (*job.cancel) {
    job.progress.send(progress::Cancelled{});
  } else {
    const base::Error& e = outcome.error();
    log().warn("downloading {}: {}", name, e.to_string());
    job.progress.send(progress::Failed{
        network_error(e) ? "the network dropped. What came is kept; try again to go on."
                         : e.to_string()});
  }
}

}  // namespace

std::string Status::message() const { return fmt::format("the server answered {}", code); }

// Connection failures, timeouts and broken transfers count, and so do answers from 500 to 599: a
// 503 is retried, a 404 is not.
bool network_error(const base::Error& e) {
  if (e.is<http::ConnectError>() || e.is<http::TimedOut>() || e.is<http::TransferError>()) {
    return true;
  }
  const auto* status = e.as<Status>();
  return status && status->code >= 500 && status->code <= 599;
}

bool installed(const Model& model, const fs::path& dir) {
  return has_size(dir / std::string(model.file), model.size);
}

base::Result<void> remove(const Model& model, const fs::path& dir) {
  std::error_code ignored;
  // Errors on the part are dropped; the model file alone decides the result.
  fs::remove(dir / (std::string(model.file) + ".part"), ignored);
  std::error_code ec;
  fs::remove(dir / std::string(model.file), ec);
  if (ec) return base::Error(ec.message()).context((dir / std::string(model.file)).string());
  return base::ok();
}

Download download(const Model& model, fs::path dir) {
  auto [tx, rx] = async::mpsc::unbounded<Progress>();
  auto cancel = std::make_shared<std::atomic<bool>>(false);
  auto& d = downloads();
  // Has to come before the lock below, since reap() takes the same mutex.
  d.reap();
  std::lock_guard lock(d.m);
  // stop_all() has already taken its list, so a thread started now would be missed by its joins.
  if (d.stopping > 0) {
    tx.send(progress::Cancelled{});
    return Download{std::move(rx), std::move(cancel)};
  }
  Job job{Source(model), std::move(dir), cancel, tx};
  try {
    // Its entry is in the list before the thread can look for it, as this holds the lock.
    auto& entry = d.running.emplace_back();
    entry.cancel = cancel;
    entry.thread = std::thread([job = std::move(job)]() mutable {
      pthread_setname_np(pthread_self(), "model-download");
      const auto flag = job.cancel;
      run(std::move(job));
      auto& d = downloads();
      std::lock_guard lock(d.m);
      for (auto& r : d.running) {
        // Lets the next reap() join this thread. If stop_all() has taken the entry, nothing
        // matches here and the join happens there.
        if (r.cancel == flag) r.ended = true;
      }
    });
  } catch (const std::system_error& e) {
    // The last entry is this one, as the lock is still held. Left in, it would hold a thread that
    // never started, and joining that throws.
    d.running.pop_back();
    // Told as a failed download rather than ending the program.
    tx.send(
        progress::Failed{base::Error(e.code().message()).context("download thread").to_string()});
  }
  return Download{std::move(rx), std::move(cancel)};
}

void stop_all() {
  auto& d = downloads();
  std::list<Downloads::Running> stopped;
  {
    std::lock_guard lock(d.m);
    ++d.stopping;
    // The flag goes up before the abort, so that run() tells the aborted fetch as cancelled and
    // not as failed.
    for (auto& r : d.running) {
      *r.cancel = true;
      r.task.abort();
    }
    stopped.splice(stopped.end(), d.running);
  }
  d.cv.notify_all();
  for (auto& r : stopped) r.thread.join();
  std::lock_guard lock(d.m);
  // A count rather than a flag, so that when calls overlap, the first to finish does not let
  // downloads start while another is still joining.
  --d.stopping;
}

}  // namespace fenla_core::models
