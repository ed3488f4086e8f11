// libsecret loaded on first use (see base/lazy_link.h): the program is not linked with it, so it
// and its cipher libraries (libgcrypt, libgpg-error) are loaded only when the Secret Service is
// asked, which without a session bus never happens.
//
// Threads: any.
#include "base/lazy_link.h"

// library, function (with the tag)
#define FENLA_SECRET_FUNCTIONS(X, tag)      \
  X(tag, secret, secret_item_get_attributes) \
  X(tag, secret, secret_item_get_created)    \
  X(tag, secret, secret_item_get_secret)     \
  X(tag, secret, secret_service_clear_sync)  \
  X(tag, secret, secret_service_get_sync)    \
  X(tag, secret, secret_service_search_sync) \
  X(tag, secret, secret_service_store_sync)  \
  X(tag, secret, secret_value_get)           \
  X(tag, secret, secret_value_new)           \
  X(tag, secret, secret_value_unref)

namespace {

constexpr const char* kSoname_secret = "libsecret-1.so.0";

}  // namespace

FENLA_LAZY_LIBRARY(secret, FENLA_SECRET_FUNCTIONS, "libsecret")
