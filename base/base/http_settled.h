// What tests read of the HTTP client's transfer thread (kept out of http.h, which most of the
// program includes).
#pragma once

#include <cstddef>
#include <string_view>

namespace base::http {

// Transfers to `origin` ("http://127.0.0.1:8080"; empty: to any) of every client in the process
// whose outcome has not yet been handed to the task awaiting it. Tests wait for zero, then for
// the runtimes to idle, to know that every answer their loopback server sent has been taken in.
size_t unsettled_transfers(std::string_view origin);

}  // namespace base::http
