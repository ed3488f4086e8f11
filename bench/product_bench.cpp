// Sign-ins (code request and check) and joins per second on the product-server stand-in, from
// 8 clients each on one keep-alive connection; reports the median and 99th percentile latency
// of one sign-in (both requests) or one join. Aim: joins >= 2,000/s, sign-ins >= 500/s.
// BM_ManyClientsAtOnce puts 200 clients on it at the same moment.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <chrono>
#include <filesystem>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "base/json.h"
#include "sim_livekit/server.h"
#include "sim_product/server.h"

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using Json = base::json::Value;
using Clock = std::chrono::steady_clock;

constexpr char kSecret[] = "bench-secret";
// Also the number of tokens BM_Joins prepares, one for each client thread that `run` starts.
constexpr int kClients = 8;

// One keep-alive connection.
class Connection {
 public:
  explicit Connection(uint16_t port) : stream_(io_) {
    stream_.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
    // Requests are small and each waits for its answer, so Nagle's algorithm could only hold them
    // back.
    stream_.socket().set_option(tcp::no_delay(true));
  }
  // The answer's JSON; null on a failure status.
  Json send(http::verb method, const std::string& path, const Json& body,
            const std::string& token = "") {
    // 11 is HTTP/1.1, where a connection stays open unless told otherwise; that lets one socket
    // serve all of a client's requests.
    http::request<http::string_body> req{method, "/api" + path, 11};
    req.set(http::field::host, "127.0.0.1");
    req.set("X-Fenla", "1");
    if (!token.empty()) req.set(http::field::authorization, "Bearer " + token);
    if (!body.is_null()) {
      req.set(http::field::content_type, "application/json");
      req.body() = base::json::to_compact(body);
    }
    // Sets Content-Length from the body, so it has to come after the body is filled in.
    req.prepare_payload();
    http::write(stream_, req);
    http::response<http::string_body> res;
    http::read(stream_, buffer_, res);
    // Any status but 200 and a body that does not parse both end up as null, so callers test
    // `is_object()` to tell success.
    if (res.result_int() != 200) return Json();
    return base::json::parse(res.body()).value_or(Json());
  }

 private:
  // Declared before `stream_`, which is built on it and must be destroyed first.
  asio::io_context io_;
  beast::tcp_stream stream_;
  // Kept between calls because a read may take in bytes past the end of the current response.
  beast::flat_buffer buffer_;
};

// Both servers in this process, on a temporary directory of their own. The media server starts
// first, as the product server is given its URL, and they stop in the reverse order.
struct Servers {
  std::string dir;
  std::unique_ptr<sim::livekit::MediaServer> media;
  std::unique_ptr<sim::product::ProductServer> product;

  Servers() {
    // `mkdtemp` replaces the X's in place, so it needs a writable string and not a literal.
    std::string tmpl = std::filesystem::temp_directory_path().string() + "/fenla-bench-XXXXXX";
    dir = mkdtemp(tmpl.data());
    media = std::move(sim::livekit::MediaServer::start({.secret = kSecret})).value();
    product = std::move(sim::product::ProductServer::start({.data_dir = dir + "/data",
                                                             .media_url = media->url(),
                                                             .media_secret = kSecret,
                                                             .lobby = true}))
                  .value();
  }
  ~Servers() {
    product.reset();
    media.reset();
    // Only after both servers are gone, so that nothing still has files open in the directory.
    std::filesystem::remove_all(dir);
  }
};

// Runs `op(client, i)` `per_client` times on each client thread; latencies in microseconds.
template <class Op>
std::vector<double> run(uint16_t port, int per_client, Op op, std::atomic<int>& failures) {
  // One list per client, sized before the threads start. Each thread appends only to its own, so
  // no lock is needed, and the lists are merged after the joins.
  std::vector<std::vector<double>> times(kClients);
  std::vector<std::thread> threads;
  for (int c = 0; c < kClients; ++c) {
    threads.emplace_back([&, c] {
      // Connecting happens before the first `t0`, so it is not in the latencies, though it is in
      // the caller's total time.
      Connection conn(port);
      for (int i = 0; i < per_client; ++i) {
        auto t0 = Clock::now();
        // A failed operation is counted but its latency is kept as well, so the result has
        // `kClients * per_client` entries.
        if (!op(conn, c, i)) failures.fetch_add(1);
        times[c].push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
      }
    });
  }
  for (auto& t : threads) t.join();
  std::vector<double> all;
  for (auto& t : times) all.insert(all.end(), t.begin(), t.end());
  std::sort(all.begin(), all.end());
  return all;
}

// `sorted` must be ascending and not empty, as percentiles are read by position: with 2000
// entries, the median is entry 1000 and the 99th percentile entry 1980. The rate includes failed
// operations. Counters are overwritten on each call, so the last iteration's values are the ones
// shown.
void report(benchmark::State& state, const std::vector<double>& sorted, double seconds,
            int failures, const char* rate) {
  state.SetIterationTime(seconds);
  state.counters[rate] = static_cast<double>(sorted.size()) / seconds;
  state.counters["p50_us"] = sorted[sorted.size() / 2];
  state.counters["p99_us"] = sorted[sorted.size() * 99 / 100];
  state.counters["failures"] = failures;
}

void BM_SignIns(benchmark::State& state) {
  Servers s;
  const int per_client = static_cast<int>(state.range(0));
  int round = 0;
  for (auto _ : state) {
    std::atomic<int> failures{0};
    ++round;
    auto t0 = Clock::now();
    auto times = run(s.product->port(), per_client, [&](Connection& conn, int c, int i) {
      std::string email = "u" + std::to_string(round) + "-" + std::to_string(c) + "-" +
                          std::to_string(i) + "@example.com";
      Json asked = conn.send(http::verb::post, "/auth/request", Json{{"email", email}, {"app", true}});
      if (!asked.is_object()) return false;
      // The code is taken straight from the server object in this process, so no mail has to be
      // read.
      auto code = s.product->last_code(email);
      Json checked = conn.send(http::verb::post, "/auth/verify",
                               Json{{"id", asked["id"]}, {"code", code.value_or("")}, {"app", true}});
      return checked.is_object() && checked.contains("token");
    }, failures);
    report(state, times, std::chrono::duration<double>(Clock::now() - t0).count(), failures,
           "sign_ins_per_s");
  }
}
// Manual time leaves out starting the servers and counts the client threads' work. An iteration is
// 8 x 250 = 2000 sign-ins, or 4000 requests.
BENCHMARK(BM_SignIns)->Arg(250)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_Joins(benchmark::State& state) {
  Servers s;
  // Accounts are made before the clock starts, so only joins are measured. The threads just read
  // this list, each at its own index.
  std::vector<std::string> tokens;
  for (int c = 0; c < kClients; ++c) {
    tokens.push_back(s.product->add_account("j" + std::to_string(c) + "@example.com", "J").value().token);
  }
  const int per_client = static_cast<int>(state.range(0));
  for (auto _ : state) {
    std::atomic<int> failures{0};
    auto t0 = Clock::now();
    auto times = run(s.product->port(), per_client, [&](Connection& conn, int c, int) {
      Json joined = conn.send(http::verb::post, "/join", Json{{"room", "lobby"}}, tokens[c]);
      return joined.is_object() && joined.contains("token");
    }, failures);
    report(state, times, std::chrono::duration<double>(Clock::now() - t0).count(), failures,
           "joins_per_s");
  }
}
BENCHMARK(BM_Joins)->Arg(500)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);

// 200 clients at once, each on a connection of its own: signs in (code request and check),
// polls the live rooms five times and joins the lobby. Reports the median and 99th percentile
// latency of one request and the requests that failed (the aim: none).
void BM_ManyClientsAtOnce(benchmark::State& state) {
  Servers s;
  const int clients = static_cast<int>(state.range(0));
  constexpr int kPolls = 5;
  int round = 0;
  for (auto _ : state) {
    ++round;
    std::atomic<int> failures{0};
    // Sized up front and never resized, so the reference each thread takes to its own list stays
    // valid.
    std::vector<std::vector<double>> times(static_cast<size_t>(clients));
    // `ready` and `go` form a starting gate: clients connect, report in and spin until the last
    // one is there, so that their first requests arrive together.
    std::atomic<int> ready{0};
    std::atomic<bool> go{false};
    std::vector<std::thread> threads;
    // Taken before the threads exist, so the rate's total time includes starting them and
    // connecting; the latencies do not.
    auto t0 = Clock::now();
    for (int c = 0; c < clients; ++c) {
      threads.emplace_back([&, c] {
        auto& mine = times[static_cast<size_t>(c)];
        // Times one request and passes its result on, so the caller can decide whether to
        // continue. Failed requests are timed too.
        auto timed = [&](auto request) {
          auto start = Clock::now();
          bool ok = request();
          mine.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
          if (!ok) failures.fetch_add(1);
          return ok;
        };
        Connection conn(s.product->port());
        ready.fetch_add(1);
        while (!go.load()) std::this_thread::yield();
        const std::string email =
            "m" + std::to_string(round) + "-" + std::to_string(c) + "@example.com";
        // Outside the timed step because the next one needs its `id`.
        Json asked;
        // Without a code request or a token the later steps make no sense, so the client stops
        // here with one failure counted.
        if (!timed([&] {
              asked = conn.send(http::verb::post, "/auth/request",
                                Json{{"email", email}, {"app", true}});
              return asked.is_object();
            }))
          return;
        std::string token;
        if (!timed([&] {
              Json checked = conn.send(http::verb::post, "/auth/verify",
                                       Json{{"id", asked["id"]},
                                            {"code", s.product->last_code(email).value_or("")},
                                            {"app", true}});
              if (!checked.is_object() || !checked.contains("token")) return false;
              token = checked["token"].get<std::string>();
              return true;
            }))
          return;
        // A failed poll is counted but does not stop the client.
        for (int i = 0; i < kPolls; ++i) {
          timed([&] { return conn.send(http::verb::get, "/rooms/live", Json(), token).is_object(); });
        }
        timed([&] {
          Json joined = conn.send(http::verb::post, "/join", Json{{"room", "lobby"}}, token);
          return joined.is_object() && joined.contains("token");
        });
      });
    }
    while (ready.load() < clients) std::this_thread::yield();
    go.store(true);
    for (auto& t : threads) t.join();
    std::vector<double> all;
    for (auto& t : times) all.insert(all.end(), t.begin(), t.end());
    std::sort(all.begin(), all.end());
    report(state, all, std::chrono::duration<double>(Clock::now() - t0).count(), failures,
           "requests_per_s");
    // With no failed sign-in this is 200 x (2 + 5 + 1) = 1600; a lower number means clients gave
    // up early.
    state.counters["requests"] = static_cast<double>(all.size());
  }
}
BENCHMARK(BM_ManyClientsAtOnce)
    ->Arg(200)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(3);

}  // namespace
