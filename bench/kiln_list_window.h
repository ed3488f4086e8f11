// The list window kiln's benchmarks draw: 40 rows of 5 elements (an avatar, a truncated line of
// text, a time and a hover action), about 200 elements with text.
#pragma once

#include <string>

#include "kiln/div.h"
#include "kiln/window.h"

namespace kiln::bench {

// Renders a fixed tree as the load for the frame benchmarks. Each of the 40 rows has four
// children, so the tree holds 1 + 40 × 5 = 201 divs. Row and action ids carry the index to stay
// distinct, and hovering a row also restyles its action through the shared group name. The message
// text takes the spare width, and its zero minimum lets it shrink until it truncates.
struct ListWindow {
  AnyElement render(Window&, Context<ListWindow>&) {
    auto rows = div().id("rows").size_full().flex_col().p(px(8)).gap(px(2)).bg(rgb(0x141519));
    for (size_t i = 0; i < 40; ++i) {
      rows = std::move(rows).child(
          div()
              .id({"row", i})
              .group("list_row")
              .flex_row()
              .items_center()
              .gap(px(6))
              .h(px(36))
              .padding_x(px(8))
              .rounded(6)
              .hover([](StylePatch s) { return std::move(s).bg(rgb(0x24262D)); })
              .child(div().size(px(20)).rounded(10).bg(rgb(0x4F8CFF)))
              .child(
                  div()
                      .flex_1()
                      .min_w(px(0))
                      .truncate()
                      .text_color(rgb(0xE6E6E6))
                      .child("Participant " + std::to_string(i) + " said something worth reading"))
              .child(div()
                         .text_size(px(12))
                         .text_color(rgb(0x8A8F98))
                         .child("12:0" + std::to_string(i % 10)))
              .child(div()
                         .id({"action", i})
                         .w(px(28))
                         .h(px(28))
                         .rounded(6)
                         .group_hover("list_row",
                                      [](StylePatch s) { return std::move(s).bg(rgb(0x3A3D46)); })
                         .on_click([](const ClickEvent&, Window&, App&) {})));
    }
    return rows;
  }
};

inline constexpr Size kListWindowSize{480, 1720};

}  // namespace kiln::bench
