/*
 * Sends HTTP requests through libcurl's multi interface on one background thread per client and
 * hands the answers to async tasks. A request is checked and turned into a curl handle on the
 * caller's side, queued to the thread, and filled in there by curl's header and body callbacks.
 * The shared transfer object carries status, headers, body and outcome back under its own mutex,
 * and a waker tells the waiting task to look again. The first outcome recorded stands, whether it
 * comes from curl, a size limit, a timeout or a cancel. Redirects are followed here, with a new
 * transfer for the next hop.
 */
#include "base/http.h"
#include "base/http_settled.h"

#include <curl/curl.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <pthread.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cstdlib>
#include <condition_variable>
#include <map>
#include <mutex>
#include <system_error>
#include <thread>
#include <unordered_map>
#include <utility>

#include "base/log.h"

namespace base::http {

namespace {

const log::Logger& logger() {
  static const log::Logger l = log::get("base::http");
  return l;
}

// std::tolower needs a value that fits an unsigned char (or EOF); a plain char above 127 may be
// negative, hence the inner cast.
char lower_char(char c) { return static_cast<char>(std::tolower(static_cast<unsigned char>(c))); }

bool iequals(std::string_view a, std::string_view b) {
  // The sizes must match first: this form of std::equal reads `b` for as long as `a` lasts.
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return lower_char(x) == lower_char(y);
         });
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  // CR and LF go at the end only. A raw header line thus loses its line break, and the blank line
  // that closes a header block becomes empty, which on_header() tests for.
  while (!s.empty() &&
         (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n')) {
    s.remove_suffix(1);
  }
  return s;
}

// Credentials by their nature, whether or not the caller marked them.
bool secret_by_name(std::string_view name) {
  return iequals(name, "authorization") || iequals(name, "proxy-authorization") ||
         iequals(name, "cookie") || iequals(name, "set-cookie");
}

std::string_view shown(const Header& h) {
  // The view points into `h` or at a literal, so `h` must outlive it. The name test matters for
  // answers: on_header() adds their headers without the sensitive mark.
  return h.sensitive || secret_by_name(h.name) ? std::string_view("<redacted>") : h.value;
}

// ---------------------------------------------------------------------------------------------
// URLs, through curl's own parser so that we judge them as curl will.

struct UrlHandle {
  // Null when curl has no memory, so users test it before they set a URL. The struct owns the
  // handle, hence no copies.
  CURLU* h = curl_url();
  UrlHandle() = default;
  UrlHandle(const UrlHandle&) = delete;
  UrlHandle& operator=(const UrlHandle&) = delete;
  ~UrlHandle() { curl_url_cleanup(h); }

  // curl allocates the text and wants it back through curl_free, so it is copied out first. A part
  // that the URL lacks, such as a password, gives nullopt.
  std::optional<std::string> get(CURLUPart part, unsigned flags = 0) const {
    char* out = nullptr;
    if (curl_url_get(h, part, &out, flags) != CURLUE_OK) return std::nullopt;
    std::string s(out);
    curl_free(out);
    return s;
  }
};

// Compared field by field, so two origins are equal only if they are spelled alike; origin_of()
// brings them to one form.
struct Origin {
  std::string scheme, host, port;
  bool operator==(const Origin&) const = default;
};

std::optional<Origin> origin_of(const std::string& url) {
  UrlHandle u;
  if (!u.h || curl_url_set(u.h, CURLUPART_URL, url.c_str(), 0) != CURLUE_OK) return std::nullopt;
  auto scheme = u.get(CURLUPART_SCHEME);
  auto host = u.get(CURLUPART_HOST);
  auto port = u.get(CURLUPART_PORT, CURLU_DEFAULT_PORT);
  if (!scheme || !host || !port) return std::nullopt;
  std::transform(scheme->begin(), scheme->end(), scheme->begin(), lower_char);
  std::transform(host->begin(), host->end(), host->begin(), lower_char);
  return Origin{*scheme, *host, *port};
}

bool same_origin(const std::string& a, const std::string& b) {
  const auto x = origin_of(a);
  const auto y = origin_of(b);
  // A URL that does not parse has no origin and equals nothing, not even itself.
  return x && y && *x == *y;
}

Result<void> check_url(const std::string& url) {
  UrlHandle u;
  if (!u.h) return Error("out of memory");
  // With no flags set curl does not guess a scheme, so "example.com/x" fails here as malformed.
  if (auto rc = curl_url_set(u.h, CURLUPART_URL, url.c_str(), 0); rc != CURLUE_OK) {
    return InvalidRequest{"malformed URL \"" + url + "\": " + curl_url_strerror(rc)};
  }
  auto scheme = u.get(CURLUPART_SCHEME).value_or("");
  if (!iequals(scheme, "http") && !iequals(scheme, "https")) {
    return InvalidRequest{"unsupported scheme \"" + scheme + "\""};
  }
  return ok();
}

// `location` resolved against `base`.
std::optional<std::string> resolve(const std::string& base, std::string_view location) {
  UrlHandle u;
  std::string loc(location);
  if (!u.h || curl_url_set(u.h, CURLUPART_URL, base.c_str(), 0) != CURLUE_OK ||
      curl_url_set(u.h, CURLUPART_URL, loc.c_str(), 0) != CURLUE_OK) {
    return std::nullopt;
  }
  return u.get(CURLUPART_URL);
}

// The URL without its password, for log lines.
std::string loggable(const std::string& url) {
  // User and password stand before an '@', so a URL without one needs no parsing.
  if (url.find('@') == std::string::npos) return url;
  UrlHandle u;
  // The text itself is kept out of the log here, since a password in it could not be located.
  if (!u.h || curl_url_set(u.h, CURLUPART_URL, url.c_str(), 0) != CURLUE_OK) return "<bad URL>";
  if (!u.get(CURLUPART_PASSWORD)) return url;
  curl_url_set(u.h, CURLUPART_PASSWORD, "redacted", 0);
  return u.get(CURLUPART_URL).value_or("<bad URL>");
}

bool is_redirect(int status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// Rewrites `req` to follow a redirect answered with `status` to `next`.
void redirect(Request& req, int status, std::string next) {
  // A 303 turns every method but HEAD into GET, and a 301 or 302 does so for POST alone. So POST
  // with 302 becomes GET, PUT with 302 stays PUT, and 307 or 308 keep both method and body.
  const bool to_get = (status == 303 && req.method != Method::kHead) ||
                      ((status == 301 || status == 302) && req.method == Method::kPost);
  const auto from = origin_of(req.url);
  const auto to = origin_of(next);
  // An origin that cannot be read counts as foreign, so credentials are dropped in doubt.
  const bool cross_origin = !from || !to || *from != *to;
  Headers kept;
  for (const auto& h : req.headers) {
    // These headers describe a body that a GET no longer carries.
    if (to_get && (iequals(h.name, "content-type") || iequals(h.name, "content-length") ||
                   iequals(h.name, "content-encoding") || iequals(h.name, "content-language") ||
                   iequals(h.name, "content-location"))) {
      continue;
    }
    // Host goes too: a value the caller set for the old server would name the wrong one at the new
    // origin, and curl derives a fresh one from the URL.
    if (cross_origin && (h.sensitive || secret_by_name(h.name) || iequals(h.name, "host"))) {
      continue;
    }
    kept.add(h.name, h.value, h.sensitive);
  }
  req.headers = std::move(kept);
  if (to_get) {
    req.method = Method::kGet;
    req.body.clear();
  }
  req.url = std::move(next);
}

// ---------------------------------------------------------------------------------------------
// Extra trust anchors, loaded once per client.

class CaList {
 public:
  CaList() = default;
  // The source is left empty, so each certificate is freed by one list.
  CaList(CaList&& o) noexcept : certs_(std::exchange(o.certs_, {})) {}
  CaList& operator=(CaList&& o) noexcept {
    // After the swap the old certificates are freed along with `o`.
    std::swap(certs_, o.certs_);
    return *this;
  }
  ~CaList() {
    for (X509* c : certs_) X509_free(c);
  }
  static Result<CaList> load(const std::string& path) {
    CaList out;
    BIO* bio = BIO_new_file(path.c_str(), "r");
    if (!bio) {
      // OpenSSL's error queue belongs to the thread; an entry left there could be taken for the
      // failure of a later call.
      ERR_clear_error();
      return Error("cannot read the CA file " + path);
    }
    while (X509* c = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr)) out.certs_.push_back(c);
    ERR_clear_error();  // the loop ends on a "no start line" error
    BIO_free(bio);
    if (out.certs_.empty()) return Error("no PEM certificate in the CA file " + path);
    return out;
  }
  bool empty() const { return certs_.empty(); }
  const std::vector<X509*>& certs() const { return certs_; }

 private:
  std::vector<X509*> certs_;
};

// Adds the extra CAs next to the system's ones that curl has already loaded.
CURLcode add_extra_cas(CURL*, void* ssl_ctx, void* user) {
  // Called by curl on the transfer thread while it sets up TLS. The list is the engine's and is
  // only read; the store takes its own reference to each certificate, so the list still frees its
  // own.
  const auto* cas = static_cast<const CaList*>(user);
  X509_STORE* store = SSL_CTX_get_cert_store(static_cast<SSL_CTX*>(ssl_ctx));
  for (X509* c : cas->certs()) X509_STORE_add_cert(store, c);  // a copy already there is fine
  ERR_clear_error();
  return CURLE_OK;
}

Result<void> outcome(CURLcode code, const char* text) {
  if (code == CURLE_OK) return ok();
  // The error buffer says more than the code's general text, but curl may leave it empty.
  std::string detail = text[0] ? std::string(trim(text)) : curl_easy_strerror(code);
  switch (code) {
    case CURLE_COULDNT_RESOLVE_PROXY:
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_OPERATION_TIMEDOUT:  // curl runs only the connect timeout
      return ConnectError{std::move(detail), true};
    case CURLE_COULDNT_CONNECT:
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_CRL_BADFILE:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
    case CURLE_SSL_INVALIDCERTSTATUS:
      return ConnectError{std::move(detail)};
    case CURLE_URL_MALFORMAT:
    case CURLE_UNSUPPORTED_PROTOCOL:
      return InvalidRequest{std::move(detail)};
    default:
      // What is left over, such as a connection lost in the middle of an answer, counts as a
      // failure of the transfer.
      return TransferError{std::move(detail)};
  }
}

void global_init() {
  // Clients may be created on several threads at once, while curl_global_init is not safe to run
  // concurrently in every build of curl.
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Errors, methods, headers, requests

std::string TimedOut::message() const {
  // Fractions of a millisecond are cut off: 1500 microseconds read as "1 ms".
  return "timed out after " +
         std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(limit).count()) +
         " ms";
}

std::string TooLarge::message() const {
  return "the answer is larger than " + std::to_string(limit) + " bytes";
}

// The views cover string literals, so their data() ends in a null; prepare() relies on that when
// it passes them to curl as C strings.
std::string_view to_string(Method method) {
  switch (method) {
    case Method::kGet:
      return "GET";
    case Method::kPost:
      return "POST";
    case Method::kPut:
      return "PUT";
    case Method::kPatch:
      return "PATCH";
    case Method::kDelete:
      return "DELETE";
    case Method::kHead:
      return "HEAD";
  }
  // Reached only by a value outside the enum.
  return "GET";
}

void Headers::add(std::string name, std::string value, bool sensitive) {
  // Headers of the same name are kept side by side, in the order they were added.
  list_.push_back({std::move(name), std::move(value), sensitive});
}

void Headers::set(std::string name, std::string value, bool sensitive) {
  // Removal comes first, while `name` still has its text; the line after moves it away. The new
  // entry lands at the end of the list.
  remove(name);
  add(std::move(name), std::move(value), sensitive);
}

void Headers::remove(std::string_view name) {
  std::erase_if(list_, [&](const Header& h) { return iequals(h.name, name); });
}

// The first match wins. The view points into the list and does not survive a change to it.
std::optional<std::string_view> Headers::get(std::string_view name) const {
  for (const auto& h : list_) {
    if (iequals(h.name, name)) return std::string_view(h.value);
  }
  return std::nullopt;
}

std::vector<std::string_view> Headers::get_all(std::string_view name) const {
  std::vector<std::string_view> out;
  for (const auto& h : list_) {
    if (iequals(h.name, name)) out.emplace_back(h.value);
  }
  return out;
}

Request Request::get(std::string url) {
  Request r;
  r.url = std::move(url);
  return r;
}

Request Request::post(std::string url, std::string body, std::string content_type) {
  Request r;
  r.method = Method::kPost;
  r.url = std::move(url);
  r.body = std::move(body);
  // With an empty type no header is added, and prepare() then also keeps curl from sending its
  // form type.
  if (!content_type.empty()) r.headers.add("Content-Type", std::move(content_type));
  return r;
}

// Two overloads so that calls can be chained on a named request as well as on a temporary; the
// second passes the temporary on without a copy.
Request& Request::header(std::string name, std::string value) & {
  headers.add(std::move(name), std::move(value));
  return *this;
}
Request&& Request::header(std::string name, std::string value) && {
  headers.add(std::move(name), std::move(value));
  return std::move(*this);
}
// The mark hides the value in trace logs and drops the header when a redirect leaves the origin.
Request& Request::sensitive_header(std::string name, std::string value) & {
  headers.add(std::move(name), std::move(value), true);
  return *this;
}
Request&& Request::sensitive_header(std::string name, std::string value) && {
  headers.add(std::move(name), std::move(value), true);
  return std::move(*this);
}

// ---------------------------------------------------------------------------------------------
// The transfer thread

namespace detail {

// Transfers made and not yet settled, by origin (see unsettled_transfers()).
struct Unsettled {
  // Guards the map and `settlings`, across the transfers of all clients in the process.
  std::mutex m;
  std::condition_variable settled;  // notified at every removal
  // std::less<> lets count() look up a string_view without building a string.
  std::map<std::string, size_t, std::less<>> by_origin;
  uint64_t settlings = 0;

  static Unsettled& get() {
    static Unsettled* u = new Unsettled;  // never destroyed: transfers may end during exit
    return *u;
  }
  void add(const std::string& origin) {
    std::lock_guard lock(m);
    ++by_origin[origin];
  }
  void remove(const std::string& origin) {
    {
      std::lock_guard lock(m);
      // An origin whose count falls to zero is erased, so the map does not grow with every server
      // once visited.
      if (auto it = by_origin.find(origin); it != by_origin.end() && --it->second == 0)
        by_origin.erase(it);
      ++settlings;
    }
    settled.notify_all();
  }
  // With `m` held.
  size_t count(std::string_view origin) const {
    // An empty origin stands for all of them together.
    if (origin.empty()) {
      size_t n = 0;
      for (const auto& [o, c] : by_origin) n += c;
      return n;
    }
    auto it = by_origin.find(origin);
    return it == by_origin.end() ? 0 : it->second;
  }
};

// One HTTP exchange (one hop of a redirect chain). The easy handle and the request data belong
// to the transfer thread once started; the rest is shared under `m`.
struct Transfer {
  // Counted as unsettled from here until settle() or its end.
  explicit Transfer(std::string url_origin) : origin(std::move(url_origin)) {
    Unsettled::get().add(origin);
  }
  Transfer(const Transfer&) = delete;
  Transfer& operator=(const Transfer&) = delete;
  ~Transfer() {
    if (!done) Unsettled::get().remove(origin);
    // The handle goes before the header list and the request body, because curl holds plain
    // pointers to both. It must be off the multi handle by now; the engine's `running_` keeps a
    // reference for as long as it is on.
    if (easy) curl_easy_cleanup(easy);
    curl_slist_free_all(header_list);
  }

  // The start of the URL as written, not normalised; queries by origin must use the same spelling.
  const std::string origin;
  CURL* easy = nullptr;
  curl_slist* header_list = nullptr;
  // curl does not copy it, so it must stay unchanged until the transfer ends.
  std::string request_body;
  bool streaming = false;
  // The amount of unread data from which on_body() pauses the transfer. One piece may carry the
  // buffer past it.
  size_t stream_limit = 0;
  size_t body_limit = 0;  // 0: none (streams)
  char error_text[CURL_ERROR_SIZE] = {};

  // Guards the fields below. It is not held while a waker runs or a command is posted.
  std::mutex m;
  // There is room for one waiting task; a later poll with another waker replaces it.
  async::Waker waker;
  // 0 until a status line has been read.
  int status = 0;
  Headers headers;  // of the latest response
  bool head_done = false;
  std::string data;  // the whole body, or (streaming) what the reader has not taken yet
  // From Content-Length; stays empty when the length is not known beforehand.
  std::optional<uint64_t> total;
  // Set when on_body() refuses data, cleared by the reader, who then posts kResume.
  bool paused = false;
  // Written once; whoever finds it set leaves it alone.
  std::optional<Result<void>> done;
};

namespace {

// Records the outcome unless there is one already, and wakes the waiting task.
void settle(Transfer& t, Result<void> r) {
  // Taken under the lock and used after it, so that a task polled at once on another thread does
  // not find the mutex held.
  async::Waker w;
  {
    std::lock_guard lock(t.m);
    if (t.done) return;
    t.done.emplace(std::move(r));
    w = t.waker;
  }
  w.wake();
  // After the wake: the woken task counts as runtime activity before the transfer stops
  // counting, so a test waiting on both never sees a gap between them.
  Unsettled::get().remove(t.origin);
}

size_t on_header(char* p, size_t size, size_t n, void* user) {
  auto& t = *static_cast<Transfer*>(user);
  // curl takes a return value other than this length as an error and fails the transfer.
  const size_t len = size * n;
  const std::string_view line = trim(std::string_view(p, len));
  async::Waker w;
  {
    std::lock_guard lock(t.m);
    if (t.head_done || t.done) return len;  // trailers, or nobody listens any more
    if (line.starts_with("HTTP/")) {
      // A new status line (after a 1xx) starts a new header block.
      t.headers = Headers();
      t.status = 0;
      if (auto sp = line.find(' '); sp != std::string_view::npos) {
        // Three digits after the first space: "HTTP/1.1 404 Not Found" gives 404, and "HTTP/2 200"
        // without a reason phrase works as well.
        auto code = trim(line.substr(sp + 1)).substr(0, 3);
        std::from_chars(code.data(), code.data() + code.size(), t.status);
      }
    } else if (line.empty()) {
      // The block of an interim answer such as 100 ends in a blank line too, but the head is not
      // complete with it.
      if (t.status >= 200) {
        t.head_done = true;
        // Transfer-Encoding overrides Content-Length in HTTP, so a length next to it says nothing
        // about the body.
        if (!t.headers.contains("transfer-encoding")) {
          if (auto cl = t.headers.get("content-length")) {
            uint64_t v = 0;
            auto [ptr, ec] = std::from_chars(cl->data(), cl->data() + cl->size(), v);
            // The whole value must be a number: "12, 12" stops at the comma and leaves the total
            // unknown.
            if (ec == std::errc() && ptr == cl->data() + cl->size()) t.total = v;
          }
        }
        // A stream's task waits for the head; a plain request waits for the end and need not be
        // woken here.
        if (t.streaming) w = t.waker;
      }
    } else if (auto colon = line.find(':'); colon != std::string_view::npos) {
      t.headers.add(std::string(trim(line.substr(0, colon))),
                    std::string(trim(line.substr(colon + 1))));
    }
  }
  w.wake();
  return len;
}

size_t on_body(char* p, size_t size, size_t n, void* user) {
  auto& t = *static_cast<Transfer*>(user);
  const size_t len = size * n;
  async::Waker w;
  bool too_large = false;
  {
    std::lock_guard lock(t.m);
    if (t.done) return len;  // cancelled: the transfer is about to be removed
    if (t.streaming) {
      // curl keeps the data of a paused transfer and hands it over again on resume.
      if (!t.data.empty() && t.data.size() >= t.stream_limit) {
        // Looked at before the new piece is added: with a limit of 64 and 60 bytes held, a piece
        // of 16 still goes in, and the next one is refused at 76. An empty buffer takes a piece of
        // any size, so even a limit of 0 makes progress.
        t.paused = true;
        return CURL_WRITEFUNC_PAUSE;
      }
      w = t.waker;
    } else if (t.body_limit != 0 && len > t.body_limit - t.data.size()) {
      // Ends the transfer: curl fails it, and this outcome is the one that counts.
      too_large = true;
      // The stored size never exceeds the limit, so the subtraction in the test cannot wrap. With
      // a limit of 100 and 90 bytes held, 10 more fit and 11 end up here.
      t.data.clear();
      t.data.shrink_to_fit();
      t.done.emplace(TooLarge{t.body_limit});
      w = t.waker;
    }
    if (!too_large) t.data.append(p, len);
  }
  w.wake();
  // A count short of `len` makes curl stop with a write error; settle() then finds TooLarge
  // already recorded and keeps it.
  return too_large ? 0 : len;
}

}  // namespace

// What callers may ask of the transfer thread. Apart from the wakeup, curl's multi handle must not
// be used from two threads at once.
enum class Op { kStart, kCancel, kResume };

// Owns the multi handle and the thread that drives it. Callers reach that thread through the
// command queue, which like `stopping_` is guarded by `m_`.
class Engine {
 public:
  explicit Engine(ClientOptions options, CaList cas)
      : options_(std::move(options)), extra_cas_(std::move(cas)) {}
  Engine(const Engine&) = delete;
  Engine& operator=(const Engine&) = delete;
  ~Engine() { shutdown(); }

  Duration connect_timeout() const { return options_.connect_timeout; }

  // On a failed step the half-built engine is destroyed by the return, and shutdown() copes with a
  // missing multi handle or thread.
  static Result<std::shared_ptr<Engine>> start(ClientOptions options) {
    global_init();
    CaList cas;
    if (!options.extra_ca_file.empty()) {
      auto loaded = CaList::load(options.extra_ca_file);
      if (!loaded.ok()) return std::move(loaded).error();
      cas = std::move(*loaded);
    }
    auto engine = std::make_shared<Engine>(std::move(options), std::move(cas));
    engine->multi_ = curl_multi_init();
    if (!engine->multi_) return Error("curl_multi_init failed");
    // Loopback never goes through a proxy; the environment's list is kept.
    engine->no_proxy_ = "127.0.0.1,localhost,::1";
    const char* env = std::getenv("NO_PROXY");
    if (!env) env = std::getenv("no_proxy");
    if (env && std::string_view(env) == "*") {
      engine->no_proxy_ = "*";
    } else if (env && *env) {
      engine->no_proxy_ += std::string(",") + env;
    }
    try {
      // A plain pointer, since a shared one would keep the engine alive from its own thread. It
      // stays valid because the destructor joins. The thread starts last, when the fields it reads
      // are set.
      Engine* raw = engine.get();
      engine->thread_ = std::thread([raw] { raw->run(); });
    } catch (const std::system_error& e) {
      return Error(e.what()).context("could not start the HTTP thread");
    }
    return engine;
  }

  // Ends the thread; running transfers end with Cancelled. Idempotent.
  void shutdown() {
    {
      std::lock_guard lock(m_);
      // A second caller returns at once, without waiting for the first one's join.
      if (stopping_) return;
      stopping_ = true;
      if (multi_) curl_multi_wakeup(multi_);
    }
    // The thread settles its running transfers before it leaves; from here on nobody else touches
    // the queue or the multi handle.
    if (thread_.joinable()) thread_.join();
    for (auto& [op, t] : commands_) {
      // These starts were never picked up, and without an outcome their tasks would wait forever.
      // Leftover cancels and resumes need no answer of their own.
      if (op == Op::kStart) settle(*t, Cancelled{});
    }
    commands_.clear();
    if (multi_) curl_multi_cleanup(multi_);
    multi_ = nullptr;
  }

  // False once the engine is shutting down.
  bool post(Op op, std::shared_ptr<Transfer> t) {
    // The lock also covers the wakeup: shutdown() sets `stopping_` under it before it frees the
    // multi handle, so a handle already freed is not used here. Commands keep their order, so a
    // start comes before its cancel.
    std::lock_guard lock(m_);
    if (stopping_) return false;
    commands_.emplace_back(op, std::move(t));
    curl_multi_wakeup(multi_);
    return true;
  }

  // Runs on the caller's side and touches no state of the thread; the handle gets there with
  // kStart. A failure on the way frees what was built through the transfer's destructor.
  Result<std::shared_ptr<Transfer>> prepare(const Request& req, bool streaming) const {
    if (auto r = check_url(req.url); !r.ok()) return std::move(r).error();
    // "scheme://host:port": what comes before the path.
    const size_t authority = req.url.find("://");
    const size_t path = authority == std::string::npos ? std::string::npos
                                                       : req.url.find_first_of("/?#", authority + 3);
    auto t = std::make_shared<Transfer>(req.url.substr(0, path));
    t->easy = curl_easy_init();
    if (!t->easy) return Error("curl_easy_init failed");
    t->streaming = streaming;
    t->stream_limit = options_.stream_buffer;
    // A stream has no bound on its total size, just on what lies unread.
    if (!streaming) t->body_limit = req.body_limit;
    CURL* e = t->easy;
    CURLcode rc = CURLE_OK;
    // After the first refusal the rest is skipped, so `rc` keeps the error that mattered.
    auto set = [&](CURLoption opt, auto value) {
      if (rc == CURLE_OK) rc = curl_easy_setopt(e, opt, value);
    };
    set(CURLOPT_URL, req.url.c_str());
    set(CURLOPT_PROTOCOLS_STR, "http,https");
    set(CURLOPT_NOSIGNAL, 1L);
    set(CURLOPT_FOLLOWLOCATION, 0L);  // followed by hand, to control what crosses origins
    set(CURLOPT_ERRORBUFFER, t->error_text);
    set(CURLOPT_HEADERFUNCTION, &on_header);
    set(CURLOPT_HEADERDATA, t.get());
    set(CURLOPT_WRITEFUNCTION, &on_body);
    set(CURLOPT_WRITEDATA, t.get());
    set(CURLOPT_NOPROXY, no_proxy_.c_str());
    // The request's own limit goes before the client's. curl reads 0 as its built-in default, not
    // as no time at all.
    const auto connect = req.connect_timeout.value_or(options_.connect_timeout);
    set(CURLOPT_CONNECTTIMEOUT_MS,
        static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(connect).count()));
    if (!options_.user_agent.empty()) set(CURLOPT_USERAGENT, options_.user_agent.c_str());
    if (!extra_cas_.empty()) {
      set(CURLOPT_SSL_CTX_FUNCTION, &add_extra_cas);
      set(CURLOPT_SSL_CTX_DATA, const_cast<CaList*>(&extra_cas_));
    }

    // POST, PUT and PATCH send a body even when it is empty, so the server sees a length of 0. GET
    // and DELETE do so only if there is one, and HEAD does not.
    const bool with_body = req.method == Method::kPost || req.method == Method::kPut ||
                           req.method == Method::kPatch ||
                           (req.method != Method::kHead && !req.body.empty());
    // NOBODY rather than a custom method name: with the name alone curl would wait for a body that
    // a HEAD answer does not have.
    if (req.method == Method::kHead) {
      set(CURLOPT_NOBODY, 1L);
    } else if (with_body) {
      // Copied into the transfer before curl gets the pointer: `req` may be gone while the body is
      // still being sent.
      t->request_body = req.body;
      set(CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(t->request_body.size()));
      set(CURLOPT_POSTFIELDS, t->request_body.data());
      // Post fields make curl send POST; the method name alone is replaced, the body handling
      // stays.
      if (req.method != Method::kPost) set(CURLOPT_CUSTOMREQUEST, to_string(req.method).data());
    } else {
      set(CURLOPT_HTTPGET, 1L);
      if (req.method != Method::kGet) set(CURLOPT_CUSTOMREQUEST, to_string(req.method).data());
    }

    curl_slist* list = nullptr;
    auto append = [&](const std::string& line) {
      if (curl_slist* next = curl_slist_append(list, line.c_str())) list = next;
    };
    for (const auto& h : req.headers) {
      // "Name;" is curl's way to send a header with an empty value.
      append(h.value.empty() ? h.name + ";" : h.name + ": " + h.value);
    }
    // No "Expect: 100-continue" round trip, and no form content type the caller did not ask for.
    if (!req.headers.contains("expect")) append("Expect:");
    // A name with nothing after the colon tells curl to leave out the header it would add by
    // itself.
    if (with_body && !req.headers.contains("content-type")) append("Content-Type:");
    // Stored before the check of `rc`, so that the destructor frees the list on the error path
    // too.
    t->header_list = list;
    set(CURLOPT_HTTPHEADER, list);

    if (rc != CURLE_OK) {
      return Error(std::string("curl refused an option: ") + curl_easy_strerror(rc));
    }
    return t;
  }

 private:
  void run() {
    // Linux allows 15 characters and a null; a longer name would be refused as a whole.
    pthread_setname_np(pthread_self(), options_.name.substr(0, 15).c_str());
    std::vector<std::pair<Op, std::shared_ptr<Transfer>>> batch;
    for (;;) {
      {
        std::lock_guard lock(m_);
        if (stopping_) break;
        // `batch` is empty here, so the swap empties the queue, and the commands run without the
        // lock, leaving post() free to add more. A wakeup that comes before the poll below is
        // remembered by curl and ends that poll at once.
        batch.swap(commands_);
      }
      for (auto& [op, t] : batch) apply(op, std::move(t));
      batch.clear();
      int running = 0;
      curl_multi_perform(multi_, &running);
      collect_done();
      // curl shortens the wait to its own next timeout; post() wakes it early.
      curl_multi_poll(multi_, nullptr, 0, 1000, nullptr);
    }
    for (auto& [easy, t] : running_) {
      // The handles must leave the multi handle before shutdown() frees it.
      curl_multi_remove_handle(multi_, easy);
      settle(*t, Cancelled{});
    }
    running_.clear();
  }

  void apply(Op op, std::shared_ptr<Transfer> t) {
    switch (op) {
      case Op::kStart: {
        {
          std::lock_guard lock(t->m);
          // The task was dropped between post() and now; curl need not see the handle.
          if (t->done) return;  // cancelled before it started
        }
        if (auto rc = curl_multi_add_handle(multi_, t->easy); rc != CURLM_OK) {
          settle(*t, TransferError{curl_multi_strerror(rc)});
          return;
        }
        running_.emplace(t->easy, std::move(t));
        return;
      }
      case Op::kCancel: {
        auto it = running_.find(t->easy);
        // The transfer ended, or was not added, before the cancel was read.
        if (it == running_.end()) return;
        curl_multi_remove_handle(multi_, t->easy);  // closes the connection mid-answer
        running_.erase(it);
        settle(*t, Cancelled{});
        return;
      }
      case Op::kResume:
        // The transfer may have ended since the reader asked. curl can call on_body() from within
        // this call, and that takes the transfer's mutex, so it must not be held here.
        if (running_.count(t->easy)) curl_easy_pause(t->easy, CURLPAUSE_CONT);
        return;
    }
  }

  void collect_done() {
    int left = 0;
    while (CURLMsg* msg = curl_multi_info_read(multi_, &left)) {
      if (msg->msg != CURLMSG_DONE) continue;
      CURL* easy = msg->easy_handle;
      // Copied now, because the message is no longer valid once the handle is removed.
      const CURLcode code = msg->data.result;
      auto it = running_.find(easy);
      if (it == running_.end()) continue;
      // This reference keeps the transfer, and with it the easy handle, alive after the map lets
      // go.
      auto t = std::move(it->second);
      running_.erase(it);
      curl_multi_remove_handle(multi_, easy);
      {
        std::lock_guard lock(t->m);
        // No status line was parsed, so curl is asked; it also says 0 when no answer came at all.
        if (t->status == 0) {
          long status = 0;
          curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &status);
          t->status = static_cast<int>(status);
        }
        t->head_done = true;
      }
      settle(*t, outcome(code, t->error_text));
    }
  }

  const ClientOptions options_;
  // curl gets its address from prepare(), so it must stay in place for as long as transfers run.
  const CaList extra_cas_;
  std::string no_proxy_;
  CURLM* multi_ = nullptr;
  std::mutex m_;
  std::vector<std::pair<Op, std::shared_ptr<Transfer>>> commands_;
  bool stopping_ = false;
  std::thread thread_;
  // Holds a reference to each transfer on the multi handle, so none is destroyed under curl.
  std::unordered_map<CURL*, std::shared_ptr<Transfer>> running_;  // the transfer thread's own
};

}  // namespace detail

size_t unsettled_transfers(std::string_view origin) {
  auto& u = detail::Unsettled::get();
  std::lock_guard lock(u.m);
  return u.count(origin);
}

uint64_t settled_transfers() {
  auto& u = detail::Unsettled::get();
  std::lock_guard lock(u.m);
  return u.settlings;
}

bool wait_transfers_settled(std::string_view origin, std::chrono::milliseconds limit,
                            size_t left) {
  auto& u = detail::Unsettled::get();
  std::unique_lock lock(u.m);
  // False if more than `left` remain when the limit runs out. A caller that keeps one stream open
  // passes 1. The test runs with the mutex held, as count() needs.
  return u.settled.wait_for(lock, limit, [&] { return u.count(origin) <= left; });
}

namespace {

using detail::Engine;
using detail::Op;
using detail::Transfer;

// Ends a transfer from the caller's side with `e` (unless it has an outcome already) and takes
// it off the transfer thread; a reader waiting elsewhere (`wake`) is woken to see the outcome.
void abandon(Engine& engine, const std::shared_ptr<Transfer>& t, Error e, bool wake) {
  async::Waker w;
  {
    std::lock_guard lock(t->m);
    if (t->done) return;
    t->done.emplace(std::move(e));
    // A reader is given buffered bytes before it is shown the outcome; without this it would read
    // on after a cancel.
    t->data.clear();
    w = std::exchange(t->waker, async::Waker());
  }
  // An owner that is letting go passes false, as it is not waiting for the result.
  if (wake) w.wake();
  // Posted even if the thread has not seen the start yet: the queue's order and the check for
  // `done` in apply() cover that case. A stopping engine refuses it and removes the handle itself.
  engine.post(Op::kCancel, t);
}

// One hop in flight, seen from the task that waits for it; dropping it cancels the transfer.
class Flight {
 public:
  Flight(std::shared_ptr<Engine> engine, std::shared_ptr<Transfer> t, std::string url)
      : engine_(std::move(engine)), t_(std::move(t)), url_(std::move(url)) {}
  // The source's transfer pointer becomes null, so its destructor cancels nothing.
  Flight(Flight&& o) noexcept
      : engine_(std::move(o.engine_)),
        t_(std::move(o.t_)),
        url_(std::move(o.url_)),
        started_(o.started_) {}
  Flight& operator=(Flight&& o) noexcept {
    if (this != &o) {
      drop();
      engine_ = std::move(o.engine_);
      t_ = std::move(o.t_);
      url_ = std::move(o.url_);
      started_ = o.started_;
    }
    return *this;
  }
  ~Flight() { drop(); }

  const std::string& url() const { return url_; }
  const std::shared_ptr<Transfer>& transfer() const { return t_; }
  // Hands the transfer over (to a BodyStream); this flight no longer cancels it.
  std::shared_ptr<Transfer> release() { return std::exchange(t_, nullptr); }

  // Ready once the transfer ended, or (`head_only`) once the final head arrived.
  std::optional<Result<void>> poll(async::Context& cx, bool head_only) {
    {
      std::lock_guard lock(t_->m);
      // A copy, so the outcome stays in place for whoever looks next.
      if (t_->done) return *t_->done;
      if (head_only && t_->head_done) return ok();
      // The waker is in place before the start is posted below, so an answer that comes at once is
      // not missed.
      if (!t_->waker.will_wake(cx.waker)) t_->waker = cx.waker;
    }
    if (!started_) {
      // The transfer begins at the first poll; a flight that is never awaited sends nothing.
      started_ = true;
      if (!engine_->post(Op::kStart, t_)) return Result<void>(Cancelled{});
    }
    return std::nullopt;
  }

 private:
  void drop() {
    // Not started means the thread has no knowledge of it, and releasing the reference is enough.
    // A transfer that has ended is left as it is by abandon().
    if (t_ && started_) abandon(*engine_, t_, Cancelled{}, false);
    t_.reset();
  }

  std::shared_ptr<Engine> engine_;
  std::shared_ptr<Transfer> t_;
  std::string url_;
  bool started_ = false;
};

struct Landing {
  // Points at the flight, which must therefore stay where it is during the wait.
  Flight* flight;
  bool head_only;
  std::optional<Result<void>> poll(async::Context& cx) { return flight->poll(cx, head_only); }
};

void log_request(const Request& req) {
  const auto& log = logger();
  log.debug("{} {}", to_string(req.method), loggable(req.url));
  // Saves the walk through the headers when nothing would be written.
  if (!log.enabled(log::Level::trace)) return;
  for (const auto& h : req.headers) log.trace("> {}: {}", h.name, shown(h));
}

void log_answer(const Request& req, Transfer& t, bool streaming) {
  const auto& log = logger();
  // A stream's transfer is still running at this point and may be changing these fields.
  std::lock_guard lock(t.m);
  if (streaming) {
    log.debug("{} {} {} (streaming)", t.status, to_string(req.method), loggable(req.url));
  } else {
    log.debug("{} {} {} ({} bytes)", t.status, to_string(req.method), loggable(req.url),
              t.data.size());
  }
  if (!log.enabled(log::Level::trace)) return;
  for (const auto& h : t.headers) log.trace("< {}: {}", h.name, shown(h));
}

// Runs the hops of a request until an answer that is not followed; yields its flight, whose
// transfer is complete (or, `streaming`, has its head).
async::Task<Result<Flight>> fly(std::shared_ptr<Engine> engine, Request req, bool streaming) {
  int followed = 0;
  for (;;) {
    auto prepared = engine->prepare(req, streaming);
    if (!prepared.ok()) {
      logger().debug("{} {} failed: {}", to_string(req.method), loggable(req.url),
                     prepared.error().to_string());
      co_return std::move(prepared).error();
    }
    log_request(req);
    // Lives for one turn of the loop: when a streamed redirect is followed, its unread body is
    // cancelled here.
    Flight flight(engine, std::move(*prepared), req.url);
    Result<void> landed = co_await Landing{&flight, streaming};
    if (!landed.ok()) {
      logger().debug("{} {} failed: {}", to_string(req.method), loggable(req.url),
                     landed.error().to_string());
      co_return std::move(landed).error();
    }
    log_answer(req, *flight.transfer(), streaming);

    int status = 0;
    std::optional<std::string> location;
    {
      auto& t = *flight.transfer();
      std::lock_guard lock(t.m);
      status = t.status;
      // Copied, because the view is good only under the lock and as long as the headers stay.
      if (auto l = t.headers.get("location")) location.emplace(*l);
    }
    if (!is_redirect(status) || !req.redirects.follows() || !location) {
      co_return std::move(flight);
    }
    auto next = resolve(req.url, *location);
    if (!next) co_return std::move(flight);  // an unusable Location: the caller sees the 3xx
    // With a maximum of 3, three redirects are followed and the fourth fails, after four requests.
    // This comes before the origin check, so at the limit a redirect to another origin fails as
    // well.
    if (followed >= req.redirects.max()) {
      logger().debug("{} {} failed: more than {} redirects", to_string(req.method),
                     loggable(req.url), req.redirects.max());
      co_return TooManyRedirects{req.redirects.max()};
    }
    if (req.redirects.same_origin_only() && !same_origin(req.url, *next)) {
      // The caller gets the redirect answer itself, not an error.
      co_return std::move(flight);
    }
    ++followed;
    redirect(req, status, std::move(*next));
  }
}

TimedOut timed_out(const Request& req, Duration limit) {
  logger().debug("{} {} timed out after {} ms", to_string(req.method), loggable(req.url),
                 std::chrono::duration_cast<std::chrono::milliseconds>(limit).count());
  return TimedOut{limit};
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Streams

void CancelHandle::cancel() const {
  // The handle holds a weak pointer, so it does not keep a dropped stream's transfer alive, and
  // cancelling after that does nothing.
  if (auto t = t_.lock()) abandon(*engine_, t, Cancelled{}, true);
}

BodyStream::BodyStream(std::shared_ptr<detail::Engine> engine, std::shared_ptr<detail::Transfer> t,
                       std::optional<async::Instant> deadline, std::optional<Duration> limit,
                       std::optional<Duration> read_limit)
    : engine_(std::move(engine)),
      t_(std::move(t)),
      deadline_(deadline),
      limit_(limit),
      read_limit_(read_limit) {}

BodyStream::BodyStream(BodyStream&& o) noexcept
    : engine_(std::move(o.engine_)),
      t_(std::move(o.t_)),
      deadline_(o.deadline_),
      limit_(o.limit_),
      read_limit_(o.read_limit_),
      delivered_(o.delivered_) {}

BodyStream& BodyStream::operator=(BodyStream&& o) noexcept {
  if (this != &o) {
    // The stream held so far is given up first, or its transfer would run on with no reader.
    if (t_) abandon(*engine_, t_, Cancelled{}, false);
    engine_ = std::move(o.engine_);
    t_ = std::move(o.t_);
    deadline_ = o.deadline_;
    limit_ = o.limit_;
    read_limit_ = o.read_limit_;
    delivered_ = o.delivered_;
  }
  return *this;
}

BodyStream::~BodyStream() {
  if (t_) abandon(*engine_, t_, Cancelled{}, false);
}

void BodyStream::cancel() { finish(Cancelled{}); }

void BodyStream::finish(Error e) {
  // The transfer stays attached, so the next read finds the recorded error.
  if (t_) abandon(*engine_, t_, std::move(e), true);
}

CancelHandle BodyStream::cancel_handle() const { return CancelHandle(engine_, t_); }

std::optional<Result<std::optional<Chunk>>> BodyStream::Next::poll(async::Context& cx) {
  using Out = Result<std::optional<Chunk>>;
  auto& s = *s_;
  // The stream was moved from.
  if (!s.t_) return Out(Cancelled{});
  auto& t = *s.t_;
  bool resume = false;
  std::optional<Out> out;
  {
    std::lock_guard lock(t.m);
    // Data goes before the outcome: bytes that arrived ahead of a broken connection are delivered,
    // and the error comes with the following read. The chunk is all that has piled up.
    if (!t.data.empty()) {
      Chunk c;
      c.data = std::move(t.data);
      // A moved-from string may hold anything, and on_body() measures this one.
      t.data.clear();
      s.delivered_ += c.data.size();
      c.received = s.delivered_;
      c.total = t.total;
      resume = std::exchange(t.paused, false);
      out.emplace(std::optional<Chunk>(std::move(c)));
    } else if (t.done) {
      // A chunk that is absent marks the regular end of the body.
      out.emplace(t.done->ok() ? Out(std::optional<Chunk>()) : Out(t.done->error()));
    } else if (!t.waker.will_wake(cx.waker)) {
      t.waker = cx.waker;
    }
  }
  // Sent after the lock is released, and only now that the buffer has been emptied and there is
  // room.
  if (resume) s.engine_->post(Op::kResume, s.t_);
  if (out) return out;
  if (s.deadline_) {
    // Timers are looked at only when nothing was ready, so data that is already there wins over an
    // expired limit. Polling the timer also arranges for the task to be woken by it.
    if (!limit_) limit_.emplace(*s.deadline_);
    if (limit_->poll(cx)) {
      logger().debug("stream timed out after {} ms",
                     std::chrono::duration_cast<std::chrono::milliseconds>(*s.limit_).count());
      // `limit_` is set whenever `deadline_` is: run_stream() takes both from the request's
      // timeout.
      s.finish(TimedOut{*s.limit_});
      return Out(TimedOut{*s.limit_});
    }
  }
  if (s.read_limit_) {
    // Measured from this piece's first wait: each piece of the body gets the whole limit.
    if (!idle_) idle_.emplace(async::clock::now() + *s.read_limit_);
    if (idle_->poll(cx)) {
      logger().debug("stream idle for {} ms",
                     std::chrono::duration_cast<std::chrono::milliseconds>(*s.read_limit_).count());
      s.finish(TimedOut{*s.read_limit_});
      return Out(TimedOut{*s.read_limit_});
    }
  }
  return std::nullopt;
}

// ---------------------------------------------------------------------------------------------
// The client

Result<Client> Client::create(ClientOptions options) {
  auto engine = detail::Engine::start(std::move(options));
  if (!engine.ok()) return std::move(engine).error().context("could not create the HTTP client");
  return Client(std::move(*engine));
}

Client::Client(std::shared_ptr<detail::Engine> engine) : engine_(std::move(engine)) {}
Client::Client(Client&&) noexcept = default;
Client& Client::operator=(Client&& o) noexcept {
  if (this != &o) {
    // Requests still running on the old engine end as cancelled. Their tasks may keep the engine
    // object alive, but its thread is gone.
    if (engine_) engine_->shutdown();
    engine_ = std::move(o.engine_);
  }
  return *this;
}
Client::~Client() {
  if (engine_) engine_->shutdown();
}

async::Task<Result<Response>> Client::send(Request request) const {
  // The engine and request are parameters, not captures: a coroutine copies its parameters into
  // its frame, while captures would die with the lambda at the end of this statement. The task may
  // thus outlive the client object.
  return [](std::shared_ptr<Engine> engine, Request req) -> async::Task<Result<Response>> {
    const auto limit = req.timeout;
    std::optional<Result<Flight>> flown;
    if (limit) {
      // One limit for all hops together. `req` is copied, as it is needed again for the message if
      // the time runs out.
      flown = co_await async::timeout(*limit, fly(engine, req, false));
      if (!flown) co_return timed_out(req, *limit);
    } else {
      flown = co_await fly(engine, req, false);
    }
    if (!flown->ok()) co_return std::move(*flown).error();
    Flight& flight = **flown;
    Response resp;
    resp.url = flight.url();
    auto& t = *flight.transfer();
    // Released before `flown` destroys the transfer, because it is declared later; the mutex must
    // not be held when it goes.
    std::lock_guard lock(t.m);
    resp.status = t.status;
    // Moving is fine here: the transfer is complete and on_header() and on_body() add nothing
    // more.
    resp.headers = std::move(t.headers);
    resp.body = std::move(t.data);
    co_return std::move(resp);
  }(engine_, std::move(request));
}

async::Task<Result<StreamResponse>> Client::stream(Request request) const {
  return run_stream(engine_, std::move(request));
}

async::Task<Result<StreamResponse>> Client::run_stream(std::shared_ptr<detail::Engine> engine,
                                                       Request req) {
  std::optional<async::Instant> deadline;
  if (req.timeout) deadline = async::clock::now() + *req.timeout;
  std::optional<Result<Flight>> flown;
  // The head must come within the read limit (after the connect limit, which curl keeps).
  std::optional<async::Instant> head_by;
  if (req.read_timeout) {
    // With a read limit of 5 s and a connect limit of 10 s the head must be there after 15 s,
    // redirects included.
    head_by = async::clock::now() + *req.read_timeout +
              req.connect_timeout.value_or(engine->connect_timeout());
  }
  if (deadline || head_by) {
    // The earlier of the two ends the wait, and the error names the limit it came from. With a
    // total of 30 s and the figures above, the head limit fires at 15 s and reports 5 s.
    const bool total_first = deadline && (!head_by || *deadline <= *head_by);
    flown = co_await async::Timeout(fly(engine, req, true), total_first ? *deadline : *head_by);
    if (!flown) {
      co_return total_first ? timed_out(req, *req.timeout) : timed_out(req, *req.read_timeout);
    }
  } else {
    flown = co_await fly(engine, req, true);
  }
  if (!flown->ok()) co_return std::move(*flown).error();
  Flight& flight = **flown;
  int status = 0;
  Headers headers;
  {
    auto& t = *flight.transfer();
    std::lock_guard lock(t.m);
    status = t.status;
    // Copied, not moved, since the transfer lives on in the body stream.
    headers = t.headers;
  }
  // Release hands the transfer to the stream, so the flight's destructor does not cancel it. The
  // total deadline goes along and keeps running while the body is read.
  std::string url = flight.url();
  co_return StreamResponse{status, std::move(headers), std::move(url),
                           BodyStream(engine, flight.release(), deadline, req.timeout,
                                      req.read_timeout)};
}

}  // namespace base::http
