// The product server's room records and their readers: a room with its members, people and
// invitations, the live rooms, and the lists inside answers. Every reader takes exact keys,
// ignores unknown ones, refuses missing required keys and numbers out of range, and reads a list
// whole or not at all (its first bad element's error). A repeated key is refused by the parser
// (base::json::parse) before any reader sees the value.
//
// Threads: any (plain functions over values).
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/json_fwd.h"
#include "fenla_desktop/auth/records.h"
#include "fenla_desktop/shell/shell.h"
#include "fenla_desktop/store/store.h"

namespace fenla_desktop {

// One account that belongs to a room. `kind` is the server's name for it ("guest" for a guest).
struct Member {
  std::string id;
  bool revoked = false;
  std::string name;
  std::string kind;
  friend bool operator==(const Member&, const Member&) = default;
};

// A person of a room.
struct Person {
  std::string id;
  std::string name;
  friend bool operator==(const Person&, const Person&) = default;
};

// An open invitation; no `email` for a one-time link.
struct Invitation {
  std::string hash;
  std::int64_t expires = 0;  // Unix seconds
  std::optional<std::string> email;
  friend bool operator==(const Invitation&, const Invitation&) = default;
};

// One room as GET "/rooms/{id}" answers it. No `people` is not the same as an empty list.
struct Detail {
  store::SavedRoom room;
  std::vector<Member> members;
  std::vector<Invitation> invites;
  std::optional<std::vector<Person>> people;
  friend bool operator==(const Detail&, const Detail&) = default;
};

}  // namespace fenla_desktop

namespace fenla_desktop::auth {

base::Result<store::SavedRoom> read_room(const base::json::Value& value);
base::Result<Member> read_member(const base::json::Value& value);
base::Result<Person> read_person(const base::json::Value& value);
base::Result<Invitation> read_invitation(const base::json::Value& value);
base::Result<Detail> read_detail(const base::json::Value& value);
base::Result<store::CallEvent> read_call_event(const base::json::Value& value);
// The rooms and live answers' readers, and the status of a refused request, are with the
// account's (auth/records.h).
inline std::optional<std::uint16_t> status_of(const base::Error& error) {
  return refused_status(error);
}

}  // namespace fenla_desktop::auth
