/*
 * Builds one row of the member list, with avatar, name, an optional button and a status icon, and
 * appends it to the caller's elements. The row is a snapshot of the member and the call's poke
 * marks at build time. Clicks go back to the call, which changes its own state and notifies.
 */
#include <fmt/format.h>

#include "fenla_desktop/call/call.h"
#include "fenla_desktop/kit/ui.h"
#include "kiln/div.h"

namespace fenla_desktop::call {

namespace {

// The marks come from Call::poke() and its answer. While one exists the button still takes clicks,
// but poke() ignores them, so the label shows the last outcome until the mark expires.
std::string poke_label(const Call& call, const std::string& principal) {
  auto it = call.poked.find(principal);
  if (it == call.poked.end()) return "Poke";
  switch (it->second) {
    case PokeState::poking:
      return "Poking…";
    case PokeState::poked:
      return "Poked";
    case PokeState::not_in_call:
      return "Not in a call";
  }
  return "Poke";
}

}  // namespace

void member_menu(const kiln::Entity<Member>& member, bool can_ask, bool handing_over,
                 const kiln::Entity<Call>& call, size_t& row, std::vector<kiln::AnyElement>& out,
                 kiln::App& app) {
  const Member& m = member.read(app);
  // The caller's counter moves on by one per row, so element ids stay distinct: with row at 3,
  // this row gets 3 and the next gets 4.
  const size_t index = row++;
  // The click handlers hold the call weakly, so a row left on screen does not keep it alive; a
  // click after the call is gone does nothing.
  auto weak = call.downgrade();

  auto avatar = ui::avatar(m.name, 28);
  if (m.away) avatar = std::move(avatar).opacity(0.4f);
  std::string text = m.is_me  ? fmt::format("{} (you)", m.name)
                     : m.away ? fmt::format("{} · away", m.name)
                              : m.name;

  auto line = kiln::div()
                  .id(kiln::ElementId("member", index))
                  .flex()
                  .flex_row()
                  .items_center()
                  .gap(kiln::px(8))
                  .child(std::move(avatar))
                  .child(kiln::div().flex_1().child(std::move(text)));

  // Handing over shows the button even when can_ask is false; only the label differs, as both
  // cases call ask_to_transcribe().
  if (!m.is_me && m.model && (can_ask || handing_over) && !m.away) {
    auto identity = m.identity;
    line = std::move(line).child(
        ui::row_button("ask-transcribe", index, handing_over ? "Hand over" : "Ask to transcribe",
                       std::nullopt, ui::ButtonKind::Secondary)
            .on_click([weak, identity](const kiln::ClickEvent&, kiln::Window&, kiln::App& app) {
              (void)weak.update(app, [&](Call& c, kiln::Context<Call>& cx) {
                c.ask_to_transcribe(identity, cx);
              });
            }));
  }
  if (m.away) {
    auto principal = principal_of(m.identity);
    auto name = m.name;
    line =
        std::move(line).child(ui::row_button("poke", index, poke_label(call.read(app), principal),
                                             std::nullopt, ui::ButtonKind::Secondary)
                                  .on_click([weak, principal, name](const kiln::ClickEvent&,
                                                                    kiln::Window&, kiln::App& app) {
                                    (void)weak.update(app, [&](Call& c, kiln::Context<Call>& cx) {
                                      c.poke(principal, name, cx);
                                    });
                                  }));
  }
  // Away wins over muted, and muted over speaking.
  auto status = m.away    ? ui::icon(ui::Icon::Moon, ui::palette::kMuted, 15)
                : m.muted ? ui::icon(ui::Icon::MicOff, ui::palette::kDanger, 15)
                          : ui::icon(ui::Icon::Mic,
                                     m.speaking ? ui::palette::kLive : ui::palette::kMuted, 15);
  line = std::move(line).child(std::move(status));
  out.emplace_back(std::move(line));
}

}  // namespace fenla_desktop::call
