/*
 * Checks what request_access reports when both the system's permission status and the user's reply
 * are scripted through apple::control. Each test sets the script first, then starts the request on
 * the fixture's runtime, then compares the result and the number of prompts shown. The scripted
 * state is shared by the tests, so the fixture resets it on both sides of each one.
 */
#include "fenla_core/permissions.h"

#include <gtest/gtest.h>

#include "apple/av_foundation.h"

namespace fenla_core::permissions {
namespace {

namespace async = base::async;
using apple::control::Answer;
using namespace std::chrono_literals;

class PermissionsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    apple::control::reset();
    rt_ = std::move(async::Runtime::build({.name = "fenla-engine", .workers = 2})).value();
  }
  // The runtime is destroyed before the controls are reset, while the script its tasks were
  // started under is still in place.
  void TearDown() override {
    rt_.reset();
    apple::control::reset();
  }
  std::unique_ptr<async::Runtime> rt_;
};

TEST_F(PermissionsTest, AnswersFromTheStatusOrThePrompt) {
  struct Case {
    const char* name;
    Device device;
    apple::AVAuthorizationStatus status;
    // Where the status already decides, this is the opposite of the wanted result, so a request
    // that wrongly consulted the prompt would fail the row.
    Answer answer;
    bool want;
    int prompts;
  } cases[] = {
      {"microphone already allowed", Device::Microphone, apple::AVAuthorizationStatusAuthorized,
       Answer::kNo, true, 0},
      {"camera denied in settings", Device::Camera, apple::AVAuthorizationStatusDenied,
       Answer::kYes, false, 0},
      {"restricted", Device::Microphone, apple::AVAuthorizationStatusRestricted, Answer::kYes,
       false, 0},
      {"first use, user allows", Device::Microphone, apple::AVAuthorizationStatusNotDetermined,
       Answer::kYes, true, 1},
      {"first use, user refuses", Device::Camera, apple::AVAuthorizationStatusNotDetermined,
       Answer::kNo, false, 1},
      {"system drops the handler", Device::Camera, apple::AVAuthorizationStatusNotDetermined,
       Answer::kDrop, false, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Two camera rows in a row each expect exactly one prompt, so counts must not carry over.
    apple::control::reset();
    auto type = c.device == Device::Camera ? apple::AVMediaTypeVideo : apple::AVMediaTypeAudio;
    apple::control::set_status(type, c.status);
    apple::control::answer_prompts(type, c.answer);
    auto r = rt_->block_on(request_access(c.device));
    // A dropped handler also has to come back as a successful false, not as an error.
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(*r, c.want);
    EXPECT_EQ(apple::control::prompts(type), c.prompts);
  }
}

TEST_F(PermissionsTest, TwoOpenPromptsEachGetTheirOwnAnswer) {
  // Answers are held until release_held, so both requests are open together; a count of 2 shows
  // that the second does not share the first one's prompt.
  apple::control::answer_prompts(apple::AVMediaTypeAudio, Answer::kLate);
  auto a = rt_->spawn(request_access(Device::Microphone));
  auto b = rt_->spawn(request_access(Device::Microphone));
  async::clock::wait_idle();
  EXPECT_EQ(apple::control::prompts(apple::AVMediaTypeAudio), 2);
  EXPECT_FALSE(a.is_finished());
  apple::control::release_held(true);
  EXPECT_TRUE(*async::block_on(std::move(a)));
  EXPECT_TRUE(*async::block_on(std::move(b)));
}

TEST_F(PermissionsTest, AnUnansweredPromptKeepsWaiting) {
  async::clock::PauseGuard paused;
  apple::control::answer_prompts(apple::AVMediaTypeVideo, Answer::kNever);
  auto r = rt_->spawn(async::timeout(std::chrono::hours(1), request_access(Device::Camera)));
  // Lets the task start its one-hour timer before the clock moves; a timer started after the
  // advance would still have an hour to go.
  async::clock::wait_idle();
  async::clock::advance(std::chrono::hours(1));
  auto out = async::block_on(std::move(r));
  ASSERT_TRUE(out.ok());
  EXPECT_FALSE(out->has_value()) << "an unanswered prompt must not count as an answer";
}

}  // namespace
}  // namespace fenla_core::permissions
