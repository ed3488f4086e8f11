#include "webrtc/network.h"

#include <atomic>
#include <map>
#include <mutex>
#include <set>

#include "webrtc/thread.h"

namespace webrtc::control {

namespace {

struct Endpoint {
  Thread* thread;
  Network::Receiver receiver;
  std::atomic<bool> bound{true};
};

}  // namespace

struct Network::State {
  std::mutex lock;
  int next_port = 50000;
  std::map<int, std::shared_ptr<Endpoint>> endpoints;
  std::set<int> cut;
  std::mutex tap_lock;
  Network::Tap tap;
};

Network& Network::instance() {
  static Network* network = new Network();  // lives to the end: threads may send while exiting
  return *network;
}

std::shared_ptr<Network::State> Network::state() {
  static std::shared_ptr<State> state = std::make_shared<State>();
  return state;
}

int Network::Bind(Thread* thread, Receiver receiver) {
  auto s = state();
  std::lock_guard lock(s->lock);
  int port = s->next_port++;
  auto endpoint = std::make_shared<Endpoint>();
  endpoint->thread = thread;
  endpoint->receiver = std::move(receiver);
  s->endpoints[port] = std::move(endpoint);
  return port;
}

void Network::Unbind(int port) {
  auto s = state();
  std::lock_guard lock(s->lock);
  auto it = s->endpoints.find(port);
  if (it == s->endpoints.end()) return;
  it->second->bound = false;
  s->endpoints.erase(it);
  s->cut.erase(port);
}

bool Network::Send(int from_port, const std::string& address, int to_port,
                   std::vector<std::uint8_t> packet) {
  if (address != "127.0.0.1") return false;
  std::shared_ptr<Endpoint> endpoint;
  auto s = state();
  // The tap sees a packet once it is on its way, so whoever saw it can wait behind its delivery.
  auto tap = [&](const std::vector<std::uint8_t>& p) {
    std::lock_guard lock(s->tap_lock);
    if (s->tap) s->tap(from_port, to_port, p);
  };
  {
    std::lock_guard lock(s->lock);
    auto it = s->endpoints.find(to_port);
    if (s->cut.contains(from_port) || s->cut.contains(to_port) || it == s->endpoints.end()) {
      endpoint = nullptr;
    } else {
      endpoint = it->second;
    }
  }
  if (!endpoint) {
    tap(packet);
    return false;
  }
  std::vector<std::uint8_t> copy;
  {
    std::lock_guard lock(s->tap_lock);
    if (s->tap) copy = packet;
  }
  endpoint->thread->PostTask([endpoint, from_port, packet = std::move(packet)]() mutable {
    if (endpoint->bound) endpoint->receiver(from_port, std::move(packet));
  });
  if (!copy.empty()) tap(copy);
  return true;
}

void Network::SetTap(Tap tap) {
  auto s = state();
  std::lock_guard lock(s->tap_lock);
  s->tap = std::move(tap);
}

void Network::Cut(int port, bool cut) {
  auto s = state();
  std::lock_guard lock(s->lock);
  if (cut) {
    s->cut.insert(port);
  } else {
    s->cut.erase(port);
  }
}

}  // namespace webrtc::control
