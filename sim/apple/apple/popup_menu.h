// A pop-up menu as the real desktop shows it: what it lists (hidden items left out), where it
// stands on the screen, which item the keyboard or the pointer points at, and its picture. The
// presenter puts it in an X window of its own and feeds it the X server's input.
//
// Threads: main thread (it reads the NSMenu's items).
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "apple/app_kit.h"
#include "apple/snapshots.h"

namespace apple::popup_menu {

inline constexpr double kItemHeight = 22;
inline constexpr double kSeparatorHeight = 9;
inline constexpr double kPadding = 4;  // above the first row and below the last

struct Row {
  NSInteger index = -1;  // the item's index in the menu
  std::string title;
  bool separator = false;
  bool checked = false;
  bool enabled = true;
  double top = 0;  // from the menu's top edge
  double height = 0;
};

class Model {
 public:
  explicit Model(const NSMenu& menu);

  const std::vector<Row>& rows() const { return rows_; }
  double width() const { return width_; }
  double height() const { return height_; }

  // The menu's top-left corner on the screen (X coordinates, y down) for a pointer at `at`:
  // below and right of it, flipped up or left where the screen would cut it off.
  static std::pair<int, int> place(std::pair<int, int> at, std::pair<int, int> size,
                                   std::pair<int, int> screen_origin,
                                   std::pair<int, int> screen_size);

  // The row at `y` (from the menu's top) that can be picked; none over a separator, a disabled
  // item, the padding or outside.
  std::optional<std::size_t> pickable_at(double x, double y) const;
  // Moves the highlight to the next (+1) or previous (-1) pickable row; from none, the first or
  // the last. Stays when there is none.
  void move(int direction);
  std::optional<std::size_t> highlighted() const { return highlighted_; }
  void set_highlighted(std::optional<std::size_t> row) { highlighted_ = row; }

  // The menu's picture at scale 1.
  snapshots::Image draw() const;

 private:
  bool pickable(std::size_t row) const;
  std::vector<Row> rows_;
  double width_ = 0, height_ = 0;
  std::optional<std::size_t> highlighted_;
};

}  // namespace apple::popup_menu
