// Capture authorisation as AVFoundation's AVCaptureDevice offers it, with a control face for
// tests and the Linux run: set each media type's status and script how the next prompt is
// answered.
#pragma once

#include <functional>
#include <string_view>

namespace apple {

enum class AVMediaType { AVMediaTypeVideo, AVMediaTypeAudio };
inline constexpr AVMediaType AVMediaTypeVideo = AVMediaType::AVMediaTypeVideo;
inline constexpr AVMediaType AVMediaTypeAudio = AVMediaType::AVMediaTypeAudio;

enum AVAuthorizationStatus : int {
  AVAuthorizationStatusNotDetermined = 0,
  AVAuthorizationStatusRestricted = 1,
  AVAuthorizationStatusDenied = 2,
  AVAuthorizationStatusAuthorized = 3,
};

class AVCaptureDevice {
 public:
  static AVAuthorizationStatus authorizationStatusForMediaType(AVMediaType type);
  // Shows the system prompt; the handler is called once, on a thread of the system's choosing,
  // with the user's answer (or, as the system may, never, or dropped unrun).
  static void requestAccessForMediaType(AVMediaType type, std::function<void(bool)> handler);
};

namespace control {

// How the user (or the system) answers the next prompt.
enum class Answer {
  kYes,    // granted at once, on another thread
  kNo,     // refused at once, on another thread
  kLate,   // held until release_held() answers it
  kNever,  // kept and never called
  kDrop,   // dropped without being called
};

void set_status(AVMediaType type, AVAuthorizationStatus status);
// Scripts the answer to prompts for `type`; a yes or no also records the decision as the status.
void answer_prompts(AVMediaType type, Answer answer);
// Answers every held (kLate) prompt with `granted`.
void release_held(bool granted);
// Prompts shown so far, per type.
int prompts(AVMediaType type);
// Back to "not determined" for both types, kYes answers, no prompts counted, nothing held.
void reset();

}  // namespace control

}  // namespace apple
