/*
 * Decodes a JSON packet into a poke event and lets it through only when its key equals the call's
 * own. The inner reader names what went wrong in an error; the outer function drops that error, so
 * its caller sees the same empty result for a malformed packet and a foreign one.
 */
#include "fenla_core/poke.h"

#include "base/json.h"

namespace fenla_core {

namespace json = base::json;

namespace {

base::Result<Event> read_poke(std::string_view payload, const std::string& key) {
  auto value = json::parse(payload);
  if (!value.ok()) return std::move(value).error();
  auto o = json::object(*value);
  if (!o.ok()) return std::move(o).error();
  auto type = o->required<std::string>("type");
  auto room = o->required<std::string>("room");
  auto at = o->required<uint64_t>("at");
  auto their_key = o->required<std::string>("key");
  // These four fields are required for either type, so a packet lacking one is refused before its
  // type is looked at.
  if (!type.ok()) return std::move(type).error();
  if (!room.ok()) return std::move(room).error();
  if (!at.ok()) return std::move(at).error();
  if (!their_key.ok()) return std::move(their_key).error();
  if (*type == "poke") {
    auto room_name = o->required<std::string>("room_name");
    auto from = o->required<std::string>("from");
    if (!room_name.ok()) return std::move(room_name).error();
    if (!from.ok()) return std::move(from).error();
    if (*their_key != key) return base::Error("a poke for someone else");
    return Event(event::Poked{*room, *room_name, *from, *at});
  }
  if (*type == "over") {
    if (*their_key != key) return base::Error("a poke for someone else");
    return Event(event::PokeOver{*room, *at});
  }
  return base::Error("unknown variant `" + *type + "`");
}

}  // namespace

std::optional<Event> poke_event(std::string_view payload,
                                const std::optional<std::string>& poke_key) {
  // An empty key counts as no key; otherwise a packet with an empty "key" field would match it.
  if (!poke_key || poke_key->empty()) return std::nullopt;
  auto r = read_poke(payload, *poke_key);
  if (!r.ok()) return std::nullopt;
  return std::move(r).value();
}

}  // namespace fenla_core
