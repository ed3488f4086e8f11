// Files and links handed to the Linux desktop: opened with xdg-open, shown selected in the file
// manager through org.freedesktop.FileManager1 on the session bus. Paths come from outside the
// program, so nothing goes through a shell: each is one argument of an argument vector.
// xdg-open's own output (and that of what it starts) goes to the log at debug level, never to the
// program's terminal.
//
// Threads: open() and reveal() block their caller until the helper program has exited or the bus
// has answered; in_background() runs them on threads of the desktop's own, which end_jobs() ends.
#pragma once

#include <chrono>
#include <functional>
#include <string>

#include "base/error.h"

namespace apple::desktop_files {

// Runs `xdg-open target` (a path or a URL) and waits for it; an error when it cannot be started,
// exits with another status than 0, or was ended by end_jobs().
base::Result<void> open(const std::string& target);
// Asks the file manager to show `path` selected (ShowItems); when no file manager answers on
// the session bus, opens the folder that holds it.
base::Result<void> reveal(const std::string& path);

// Runs `job` (an open or a reveal) on a thread of the desktop's own, so its caller never waits
// for the helper program; when it fails and was not ended, `failed` gets the error on that
// thread. Any thread.
void in_background(std::function<base::Result<void>()> job,
                   std::function<void(const base::Error&)> failed);

// How long a running xdg-open has to end by itself once the program ends.
inline constexpr std::chrono::milliseconds kEndGrace{1000};

// Ends every open and reveal still running: each xdg-open has `grace` to end by itself and is then
// killed (what it started stays); a file manager still being asked is given up on. The threads of
// in_background() have ended when this returns. Runs by itself at exit once in_background() was
// used; any thread but a job's.
void end_jobs(std::chrono::milliseconds grace = kEndGrace);

}  // namespace apple::desktop_files
