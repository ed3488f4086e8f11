/*
 * Turns the system's callback-style consent request into an awaitable yes or no. A status that is
 * already decided returns at once; an undecided one raises the prompt, whose answer reaches the
 * waiting coroutine through a channel.
 */
#include "fenla_core/permissions.h"

#include "apple/av_foundation.h"
#include "base/channel.h"

namespace fenla_core::permissions {

namespace async = base::async;

base::async::Task<bool> request_access(Device device) {
  auto type = device == Device::Camera ? apple::AVMediaTypeVideo : apple::AVMediaTypeAudio;
  switch (apple::AVCaptureDevice::authorizationStatusForMediaType(type)) {
    case apple::AVAuthorizationStatusAuthorized:
      co_return true;
    case apple::AVAuthorizationStatusRestricted:
    case apple::AVAuthorizationStatusDenied:
      co_return false;
    case apple::AVAuthorizationStatusNotDetermined:
      break;
  }
  // One slot is enough for the single answer, and it lets the handler leave it there even before
  // the coroutine starts waiting.
  auto [tx, rx] = async::mpsc::bounded<bool>(1);
  apple::AVCaptureDevice::requestAccessForMediaType(type, [tx = std::move(tx)](bool granted) {
    // Full or gone: the answer is no longer wanted.
    (void)tx.try_send(granted);
  });
  auto answer = co_await rx.recv();
  co_return answer.value_or(false);
}

}  // namespace fenla_core::permissions
