// Files and links handed to the Linux desktop: opened with xdg-open, shown selected in the file
// manager through org.freedesktop.FileManager1 on the session bus. Paths come from outside the
// program, so nothing goes through a shell: each is one argument of an argument vector.
//
// Threads: any; each call blocks until the helper program has exited or the bus has answered.
#pragma once

#include <string>

#include "base/error.h"

namespace apple::desktop_files {

// Runs `xdg-open target` (a path or a URL) and waits for it; an error when it cannot be started
// or exits with another status than 0.
base::Result<void> open(const std::string& target);
// Asks the file manager to show `path` selected (ShowItems); when no file manager answers on
// the session bus, opens the folder that holds it.
base::Result<void> reveal(const std::string& path);

}  // namespace apple::desktop_files
