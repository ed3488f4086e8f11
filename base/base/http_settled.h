// What tests read of the HTTP client's transfer thread (kept out of http.h, which most of the
// program includes).
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string_view>

namespace base::http {

// Transfers to `origin` ("http://127.0.0.1:8080"; empty: to any) of every client in the process
// whose outcome has not yet been handed to the task awaiting it. Tests wait for zero, then for
// the runtimes to idle, to know that every answer their loopback server sent has been taken in.
size_t unsettled_transfers(std::string_view origin);
// Blocks until at most `left` transfers to `origin` (empty: to any) are unsettled; false when
// `limit` (a guard against a hang, not a timing) ran out first. Each settling wakes it, so it
// never polls.
// Transfers settled so far, to any origin: a wait that saw it unchanged across a run of the app
// knows no task was woken by an answer meanwhile.
uint64_t settled_transfers();
bool wait_transfers_settled(std::string_view origin, std::chrono::milliseconds limit,
                            size_t left = 0);

}  // namespace base::http
