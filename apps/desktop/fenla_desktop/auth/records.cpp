/*
 * Turns the server's JSON into the Shell's and store's types and reads facts out of errors. Each
 * reader returns at the first missing or mistyped field, so a caller gets a complete value or an
 * error, never a partly filled one.
 */
#include "fenla_desktop/auth/records.h"

#include "base/json.h"
#include "fenla_core/http.h"

namespace fenla_desktop::auth {

namespace json = base::json;

base::Result<Principal> read_principal(const json::Value& value) {
  auto o = TRY(json::object(value));
  Principal p;
  p.id = TRY(o.required<std::string>("id"));
  // Required, but an empty string passes; the Shell treats that as an account still without a
  // name.
  p.name = TRY(o.required<std::string>("name"));
  p.kind = TRY(o.required<std::string>("kind"));
  p.email = TRY(o.optional<std::string>("email"));
  return p;
}

base::Result<std::optional<std::vector<std::string>>> names_from_value(const json::Value& value) {
  return json::read<std::optional<std::vector<std::string>>>(value);
}

base::Result<store::Live> read_live(const json::Value& value) {
  auto o = TRY(json::object(value));
  store::Live live;
  live.count = TRY(o.required<std::uint64_t>("count"));
  // Reading an optional field with a reader that itself gives an optional nests the two; value_or
  // flattens them, so an absent field ends up as no names.
  live.names = TRY(o.optional("names", names_from_value)).value_or(std::nullopt);
  live.since = TRY(o.optional<std::int64_t>("since"));
  return live;
}

base::Result<std::map<std::string, store::Live>> live_from_value(const json::Value& value) {
  if (!value.is_object()) return json::detail::invalid_type(value, "a map");
  std::map<std::string, store::Live> rooms;
  for (const auto& [id, entry] : value.items()) {
    // One bad entry fails the whole answer, so the rooms read before it are discarded.
    auto live = read_live(entry);
    // Which room's record was wrong is half of what the message says.
    if (!live.ok()) return json::DecodeError{id, std::move(live).error().to_string()};
    rooms[id] = std::move(live).value();
  }
  return rooms;
}

base::Result<std::vector<store::SavedRoom>> rooms_from_value(const json::Value& value) {
  return json::array_of(store::read_saved_room)(value);
}

std::string shown_text(const base::Error& error) {
  auto chain = error.chain();
  return chain.empty() ? std::string() : std::move(chain.front());
}

std::optional<std::uint16_t> refused_status(const base::Error& error) {
  const auto* refused = error.as<fenla_core::http::RequestError>();
  // An error that is not a RequestError has no status, and an empty optional never equals 401, so
  // is_unauthorized is false for it.
  if (!refused) return std::nullopt;
  return refused->status();
}

}  // namespace fenla_desktop::auth
