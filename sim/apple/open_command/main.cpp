// open [-R] [--] PATH...: the system's "open" command on the Linux desktop. Without -R each path
// (or URL) opens in its default application through xdg-open; with -R the file manager shows
// each path selected. A failure is printed on standard error and told to the user through the
// desktop's notifications; the exit status is then 1, and 2 for bad usage.
#include <cstdio>
#include <string>
#include <vector>

#include "apple/desktop_files.h"
#include "apple/desktop_notifications.h"

int main(int argc, char** argv) {
  bool reveal = false;
  bool options = true;
  std::vector<std::string> targets;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (options && a == "--") {
      options = false;
    } else if (options && a == "-R") {
      reveal = true;
    } else if (options && a.size() > 1 && a[0] == '-') {
      std::fprintf(stderr, "open: unknown option %s\n", a.c_str());
      return 2;
    } else {
      targets.push_back(a);
    }
  }
  if (targets.empty()) {
    std::fprintf(stderr, "usage: open [-R] [--] PATH...\n");
    return 2;
  }
  int status = 0;
  for (const auto& t : targets) {
    auto done = reveal ? apple::desktop_files::reveal(t) : apple::desktop_files::open(t);
    if (done) continue;
    status = 1;
    const std::string why = done.error().to_string();
    std::fprintf(stderr, "open: %s: %s\n", t.c_str(), why.c_str());
    (void)apple::desktop_notifications::notify_failure(
        reveal ? "Could not show the file" : "Could not open the file", t + "\n" + why);
  }
  return status;
}
