#include "apple/av_foundation.h"

#include <mutex>
#include <thread>
#include <vector>

namespace apple {

namespace {

struct Kind {
  AVAuthorizationStatus status = AVAuthorizationStatusNotDetermined;
  control::Answer answer = control::Answer::kYes;
  int prompts = 0;
};

struct System {
  std::mutex m;
  Kind kinds[2];
  std::vector<std::function<void(bool)>> held;   // answered by release_held
  std::vector<std::function<void(bool)>> never;  // kept alive, never called

  Kind& of(AVMediaType t) { return kinds[t == AVMediaTypeVideo ? 0 : 1]; }
};

System& sys() {
  static System* s = new System();
  return *s;
}

}  // namespace

AVAuthorizationStatus AVCaptureDevice::authorizationStatusForMediaType(AVMediaType type) {
  std::lock_guard lock(sys().m);
  return sys().of(type).status;
}

void AVCaptureDevice::requestAccessForMediaType(AVMediaType type,
                                                std::function<void(bool)> handler) {
  control::Answer answer;
  {
    std::lock_guard lock(sys().m);
    Kind& k = sys().of(type);
    ++k.prompts;
    answer = k.answer;
    switch (answer) {
      case control::Answer::kYes:
      case control::Answer::kNo:
        k.status = answer == control::Answer::kYes ? AVAuthorizationStatusAuthorized
                                                   : AVAuthorizationStatusDenied;
        break;
      case control::Answer::kLate:
        sys().held.push_back(std::move(handler));
        return;
      case control::Answer::kNever:
        sys().never.push_back(std::move(handler));
        return;
      case control::Answer::kDrop:
        return;  // the handler goes unrun with this scope
    }
  }
  bool granted = answer == control::Answer::kYes;
  std::thread([h = std::move(handler), granted] { h(granted); }).detach();
}

namespace control {

void set_status(AVMediaType type, AVAuthorizationStatus status) {
  std::lock_guard lock(sys().m);
  sys().of(type).status = status;
}

void answer_prompts(AVMediaType type, Answer answer) {
  std::lock_guard lock(sys().m);
  sys().of(type).answer = answer;
}

void release_held(bool granted) {
  std::vector<std::function<void(bool)>> held;
  {
    std::lock_guard lock(sys().m);
    held.swap(sys().held);
  }
  for (auto& h : held) h(granted);
}

int prompts(AVMediaType type) {
  std::lock_guard lock(sys().m);
  return sys().of(type).prompts;
}

void reset() {
  std::vector<std::function<void(bool)>> drop;
  {
    std::lock_guard lock(sys().m);
    sys().kinds[0] = Kind{};
    sys().kinds[1] = Kind{};
    drop.swap(sys().held);
    for (auto& h : sys().never) drop.push_back(std::move(h));
    sys().never.clear();
  }
}

}  // namespace control

}  // namespace apple
