// libcurl loaded on first use (see base/lazy_link.h): the program is not linked with it, whose
// tree (GnuTLS, Kerberos, LDAP, SSH, RTMP and more) costs start-up time before the first request.
//
// Threads: any.
#include "base/lazy_link.h"

// library, function (with the tag)
#define FENLA_CURL_FUNCTIONS(X, tag)   \
  X(tag, curl, curl_easy_cleanup)      \
  X(tag, curl, curl_easy_getinfo)      \
  X(tag, curl, curl_easy_init)         \
  X(tag, curl, curl_easy_pause)        \
  X(tag, curl, curl_easy_setopt)       \
  X(tag, curl, curl_easy_strerror)     \
  X(tag, curl, curl_free)              \
  X(tag, curl, curl_global_init)       \
  X(tag, curl, curl_multi_add_handle)  \
  X(tag, curl, curl_multi_cleanup)     \
  X(tag, curl, curl_multi_info_read)   \
  X(tag, curl, curl_multi_init)        \
  X(tag, curl, curl_multi_perform)     \
  X(tag, curl, curl_multi_poll)        \
  X(tag, curl, curl_multi_remove_handle) \
  X(tag, curl, curl_multi_strerror)    \
  X(tag, curl, curl_multi_wakeup)      \
  X(tag, curl, curl_slist_append)      \
  X(tag, curl, curl_slist_free_all)    \
  X(tag, curl, curl_url)               \
  X(tag, curl, curl_url_cleanup)       \
  X(tag, curl, curl_url_get)           \
  X(tag, curl, curl_url_set)           \
  X(tag, curl, curl_url_strerror)

namespace {

constexpr const char* kSoname_curl = "libcurl.so.4";

}  // namespace

FENLA_LAZY_LIBRARY(curl, FENLA_CURL_FUNCTIONS, "libcurl")
