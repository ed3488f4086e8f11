// Ids put into URLs: a path segment of a request that carries the user's token, and the room
// link people share. An id from a link, "--room" or a server answer must never change which
// endpoint or which room a URL names.
#pragma once

#include <string>
#include <string_view>

namespace fenla_desktop::auth {

// `id` as one path segment: every byte outside A–Z a–z 0–9 "-._~" percent-encoded, and the dots
// of a "." or ".." segment too. Ordinary ids come out unchanged.
std::string path_segment(std::string_view id);

}  // namespace fenla_desktop::auth

namespace fenla_desktop {

// "{origin}/?room={room}": every trailing "/" of the origin removed, the room percent-encoded.
std::string room_link(std::string_view link_origin, std::string_view room_id);

}  // namespace fenla_desktop
