// The X clipboard (the CLIPBOARD selection) under the general pasteboard: what the program puts
// on the pasteboard is offered to other X clients, and what another client holds is read back.
// A client that holds the clipboard but never answers costs a reader at most kAnswerTime (on the
// runtime's clock), and is not asked again until the clipboard changes hands.
//
// Threads: any caller; one thread of its own ("x-clipboard") owns the X connection and answers
// other clients' requests.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace apple {

class XClipboard {
 public:
  static constexpr auto kAnswerTime = std::chrono::milliseconds(500);

  // What the clipboard holds: text (UTF-8), a URL item, a PNG picture, or several. A URL item is
  // offered as "text/uri-list" and, without text beside it, as the text too.
  struct Content {
    std::optional<std::string> text;
    std::optional<std::vector<std::uint8_t>> png;
    std::optional<std::string> url;
    bool operator==(const Content&) const = default;
  };

  // Connects to `display` (empty: $DISPLAY); null when no X server answers.
  static std::unique_ptr<XClipboard> open(const std::string& display = {});
  ~XClipboard();
  XClipboard(const XClipboard&) = delete;
  XClipboard& operator=(const XClipboard&) = delete;

  // Takes the clipboard and offers `content` (nothing: gives it up).
  void publish(const Content& content);
  // What another client offers; nullopt while this program holds the clipboard, when nobody
  // does, or when the holder did not answer in time (logged once per holder).
  std::optional<Content> fetch();
  // Whether this program holds the clipboard now.
  bool owned() const;

 private:
  struct Impl;
  explicit XClipboard(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace apple
