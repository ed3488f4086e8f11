// The media server's server-side API as the product server uses it: who is in which call,
// removing people, closing rooms and sending data packets. Safe to call from any thread; each
// call blocks its caller until the media server answered.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "base/error.h"

namespace sim::product {

struct LiveParticipant {
  std::string identity;
  std::string name;
};

struct LiveRoom {
  std::string name;
  int64_t since = 0;  // Unix seconds at which its current call began
  std::vector<LiveParticipant> participants;
};

class MediaAdmin {
 public:
  // `media_url` is the room clients' "ws://host:port"; the API is on the same port over HTTP.
  static base::Result<std::unique_ptr<MediaAdmin>> create(std::string media_url,
                                                          std::string secret);
  ~MediaAdmin();

  // Every room with a call going on, with its participants.
  base::Result<std::vector<LiveRoom>> rooms();
  base::Result<std::vector<LiveParticipant>> participants(const std::string& room);
  // Gone already counts as done.
  base::Result<void> remove(const std::string& room, const std::string& identity);
  base::Result<void> delete_room(const std::string& room);
  base::Result<void> send_data(const std::string& room, const std::string& payload,
                               const std::string& topic, const std::vector<std::string>& to);

  struct Impl;

 private:
  explicit MediaAdmin(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace sim::product
