// The pages of code and read-only data a call brings in (the program's own call code, OpenSSL's
// DTLS, the codec libraries that stay loaded) stay mapped into the process after the call: clean
// pages of files, shared with the system's file cache, but counted as the process's memory all
// the same, megabytes of it. remember_code_pages() notes which are mapped before a call;
// hand_back_code_pages() lets go of those mapped since. They stay in the file cache, so the next
// call maps them again without reading the disk.
//
// Only the read-only, never-written segments of loaded objects are handed back (not those of an
// object with text relocations), and only pages that are still the file's: nothing a handed-back
// page held is lost. The scan holds the loader's list lock, so no object can be unloaded under
// it.
//
// Threads: any.
#pragma once

#include <cstddef>

namespace base {

// Notes the code pages mapped now (before a call starts).
void remember_code_pages() noexcept;
// Unmaps the code pages mapped since remember_code_pages(), the bytes let go; nothing when
// nothing was remembered.
std::size_t hand_back_code_pages() noexcept;

}  // namespace base
