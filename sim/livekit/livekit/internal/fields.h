// Lenient readers of signalling fields, shared by the room client and the server: a missing or
// ill-typed field gives the default, so a bad message never takes an I/O thread down.
#pragma once

#include <cstdint>
#include <string>

#include "base/json.h"

namespace livekit::wire {

inline std::string str(const base::json::Value& j, const char* key, std::string def = "") {
  auto it = j.find(key);
  return it != j.end() && it->is_string() ? it->get<std::string>() : def;
}
inline bool flag(const base::json::Value& j, const char* key, bool def = false) {
  auto it = j.find(key);
  return it != j.end() && it->is_boolean() ? it->get<bool>() : def;
}
inline int64_t num(const base::json::Value& j, const char* key, int64_t def = 0) {
  auto it = j.find(key);
  return it != j.end() && it->is_number_integer() ? it->get<int64_t>() : def;
}
inline double real(const base::json::Value& j, const char* key, double def = 0) {
  auto it = j.find(key);
  return it != j.end() && it->is_number() ? it->get<double>() : def;
}
inline const base::json::Value& member(const base::json::Value& j, const char* key) {
  static const base::json::Value null;
  auto it = j.find(key);
  return it != j.end() ? *it : null;
}

}  // namespace livekit::wire
