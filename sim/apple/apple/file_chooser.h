// Open and save dialogs on the Linux desktop, under NSOpenPanel and NSSavePanel: the desktop
// portal's file chooser (org.freedesktop.portal.FileChooser on the session bus) when a portal
// answers, else zenity's file selection. Paths and names come from the user, so nothing goes
// through a shell: each is one argument of an argument vector.
//
// Threads: choose() blocks until the user has answered, so it runs off the main thread; the
// panels use choose_in_background(), whose threads are the chooser's own and end with
// end_open_dialogs(). The rest is pure and runs anywhere.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace apple::file_chooser {

struct Request {
  bool save = false;         // a new path (save) instead of existing ones (open)
  bool files = true;         // open: files may be chosen
  bool directories = false;  // open: folders may be chosen (a dialog offers one or the other)
  bool multiple = false;     // open: more than one item
  std::string title;         // the dialog's title (the panel's prompt)
  std::string folder;        // where it starts; empty: the dialog's own choice
  std::string name;          // save: the suggested file name
  std::vector<std::string> extensions;  // file types offered, without the dot; empty: any
};

// The user's answer: the chosen paths, or none when the dialog was cancelled or closed. An error
// when no dialog could be shown at all (no portal and no zenity, or zenity failed).
using Answer = base::Result<std::optional<std::vector<std::string>>>;

// Shows the dialog and waits for the answer: the portal first when a session bus is known, else
// (or when no portal answers there) zenity. A dialog killed mid-choice answers none.
Answer choose(const Request& request);

// Each way on its own (tests, and choose()). The portal's error says when none answered.
Answer choose_with_portal(const Request& request);
Answer choose_with_zenity(const Request& request);

// zenity's arguments for the request (the program name first).
std::vector<std::string> zenity_arguments(const Request& request);
// The paths zenity printed, split at its separator; none for empty output.
std::vector<std::string> zenity_paths(std::string_view output);

// Shows the dialog on a thread of the chooser's own and hands the answer to `answered` there.
// Any thread.
void choose_in_background(Request request, std::function<void(Answer)> answered);

// Ends every dialog still open: zenity is terminated, the portal's request closed; each
// choose() answers none, and the threads of choose_in_background() have given their answers
// and ended when this returns. For the end of a run and tests; any thread but a dialog's.
void end_open_dialogs();

}  // namespace apple::file_chooser
