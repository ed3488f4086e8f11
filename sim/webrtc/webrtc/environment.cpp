#include "webrtc/environment.h"

#include <openssl/err.h>
#include <openssl/ssl.h>

#include <atomic>

namespace webrtc {

namespace {

class NoFieldTrials : public FieldTrialsView {
 public:
  std::string Lookup(std::string_view) const override { return {}; }
};

std::atomic<int> initializations{0};
std::atomic<int> cleanups{0};
std::atomic<bool> fail_next{false};

}  // namespace

Environment EnvironmentFactory::Create() const {
  return Environment(trials_ ? trials_ : std::make_shared<NoFieldTrials>());
}

bool InitializeSSL() {
  if (fail_next.exchange(false)) return false;
  if (OPENSSL_init_ssl(OPENSSL_INIT_LOAD_SSL_STRINGS | OPENSSL_INIT_LOAD_CRYPTO_STRINGS, nullptr) !=
      1) {
    return false;
  }
  ++initializations;
  return true;
}

bool CleanupSSL() {
  if (fail_next.exchange(false)) return false;
  // OpenSSL 3 frees its state at exit; clearing this thread's error queue is all that is left.
  ERR_clear_error();
  ++cleanups;
  return true;
}

namespace control {
int ssl_initializations() { return initializations; }
int ssl_cleanups() { return cleanups; }
void fail_next_ssl_call() { fail_next = true; }
}  // namespace control

}  // namespace webrtc
