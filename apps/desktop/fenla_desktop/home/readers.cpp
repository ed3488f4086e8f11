/*
 * Turns parsed JSON values into the records of a room, filling a local record key by key; `TRY`
 * returns the first error at once, so a half-filled record never reaches the caller. The detail
 * reader sits on top and hands the room, member, invitation and person readers to its nested keys.
 * Rooms and call events are delegated to the store's readers.
 */
#include "fenla_desktop/home/readers.h"

#include "base/json.h"
#include "fenla_core/http.h"

namespace fenla_desktop::auth {

namespace json = base::json;
using base::Result;

Result<store::SavedRoom> read_room(const json::Value& value) {
  return store::read_saved_room(value);
}

Result<Member> read_member(const json::Value& value) {
  auto o = TRY(json::object(value));
  Member m;
  m.id = TRY(o.required<std::string>("id"));
  m.revoked = TRY(o.required<bool>("revoked"));
  m.name = TRY(o.required<std::string>("name"));
  m.kind = TRY(o.required<std::string>("kind"));
  return m;
}

Result<Person> read_person(const json::Value& value) {
  auto o = TRY(json::object(value));
  Person p;
  p.id = TRY(o.required<std::string>("id"));
  p.name = TRY(o.required<std::string>("name"));
  return p;
}

Result<Invitation> read_invitation(const json::Value& value) {
  auto o = TRY(json::object(value));
  Invitation i;
  i.hash = TRY(o.required<std::string>("hash"));
  i.expires = TRY(o.required<std::int64_t>("expires"));
  i.email = TRY(o.optional<std::string>("email"));
  return i;
}

Result<Detail> read_detail(const json::Value& value) {
  auto o = TRY(json::object(value));
  Detail d;
  d.room = TRY(o.required("room", read_room));
  // A missing "members" or "invites" becomes an empty list, while a missing "people" stays unset;
  // a list that is present but malformed fails the whole detail.
  d.members = TRY(o.or_default("members", json::array_of(read_member), std::vector<Member>{}));
  d.invites =
      TRY(o.or_default("invites", json::array_of(read_invitation), std::vector<Invitation>{}));
  d.people = TRY(o.optional("people", json::array_of(read_person)));
  return d;
}

Result<store::CallEvent> read_call_event(const json::Value& value) {
  return store::read_call_event(value);
}


}  // namespace fenla_desktop::auth
