// A failed connect: whether joining again may help (`transient`), from the error alone and as the
// interface hears it in ConnectFailed.
#include <gtest/gtest.h>

#include <cstdlib>

#include "apple/av_foundation.h"
#include "fenla_core/engine.h"
#include "fenla_core/http.h"
#include "fenla_core/internal/call.h"
#include "livekit/platform_audio.h"
#include "livekit/types.h"

namespace fenla_core {
namespace {

using livekit::RoomError;
using livekit::SignalError;

// The status stays empty unless a row gives one, which lets the table tell a client error with a
// code from one without.
base::Error signal(SignalError::Kind kind, std::optional<int> status = std::nullopt) {
  return base::Error(SignalError{kind, status, "detail"});
}
base::Error room(RoomError::Kind kind) { return base::Error(RoomError{kind, "detail"}); }

// The verdict depends on the error's type and kind, and for client errors on the status too: 408
// and 429 are worth another join, while 400, 401, 403, 404 and a missing status are not.
TEST(ConnectFailure, TransientOnlyWhereJoiningAgainMayHelp) {
  using S = SignalError::Kind;
  using R = RoomError::Kind;
  struct Row {
    const char* name;
    base::Error error;
    bool transient;
  };
  // The context rows check that added text doesn't hide the error beneath it: 429 stays transient
  // and 401 stays lasting under the same "region lookup". Among the room errors listed, only
  // Device is lasting, with or without a context.
  const Row rows[] = {
      // Not the room client's: nothing a second join changes.
      {"a closed event channel", base::Error("the event channel is closed"), false},
      {"the product server out of reach", base::Error(http::Unreachable{}), false},
      {"the audio device", room(R::Device).context("audio device"), false},
      {"the audio processing", room(R::Device), false},
      // The room client's, outside signalling.
      {"a request timed out", room(R::RequestTimeout), true},
      {"a request refused", room(R::Refused), true},
      {"the room closed", room(R::Closed), true},
      {"a wrong call", room(R::InvalidArgument), true},
      // Signalling.
      {"a malformed server URL", signal(S::InvalidUrl), false},
      {"a token with invalid characters", signal(S::InvalidToken), false},
      {"no network transport", signal(S::NoTransport), false},
      {"a leave while reconnecting", signal(S::LeaveReconnecting), false},
      {"400", signal(S::Client, 400), false},
      {"401", signal(S::Client, 401), false},
      {"403", signal(S::Client, 403), false},
      {"404", signal(S::Client, 404), false},
      {"408", signal(S::Client, 408), true},
      {"429", signal(S::Client, 429), true},
      {"a client error without a status", signal(S::Client), false},
      {"500", signal(S::Server, 500), true},
      {"503", signal(S::Server, 503), true},
      {"unreachable", signal(S::Unreachable), true},
      {"the handshake", signal(S::Handshake), true},
      {"an answer that does not read", signal(S::Decode), true},
      {"no join answer in time", signal(S::Timeout), true},
      {"closed before the join answer", signal(S::Closed), true},
      {"a failed send", signal(S::SendFailed), true},
      {"429 under a context", signal(S::Client, 429).context("region lookup"), true},
      {"401 under a context", signal(S::Client, 401).context("region lookup"), false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(transient(row.error), row.transient) << row.error.to_string();
  }
}

// Connects that fail before any media server is reached, through the engine's own wrapper.
class ConnectFailed : public ::testing::Test {
 protected:
  // Resets the shared platform state first and then grants audio access, as the reset would
  // otherwise undo the grant. The environment variables are cleared so that settings of the
  // machine running the tests can't change the path a connect takes.
  void SetUp() override {
    apple::control::reset();
    apple::control::set_status(apple::AVMediaTypeAudio, apple::AVAuthorizationStatusAuthorized);
    ::unsetenv("FENLA_NO_MIC");
    ::unsetenv("LARKMOOT_NO_MIC");
  }
  // The platform state outlives the fixture, so the granted access must not leak into later tests.
  void TearDown() override { apple::control::reset(); }

  // The one ConnectFailed a connect to `url` ends with.
  event::ConnectFailed connect(std::string url) {
    // Each call makes its own engine and event channel, so no event of an earlier row can be taken
    // for this one's.
    auto made = Engine::create();
    // An ASSERT can't be used here, because it returns without a value and this function returns
    // one.
    EXPECT_TRUE(made.ok());
    auto [engine, events] = std::move(made).value();
    engine->connect(JoinInfo{std::move(url), "token", "room", "me", "poke"});
    // Other events are skipped, and the wait has no time limit. A row must therefore use a connect
    // that is sure to fail.
    while (auto e = events.blocking_recv()) {
      if (auto* failed = std::get_if<event::ConnectFailed>(&*e)) return *failed;
    }
    ADD_FAILURE() << "the events ended without ConnectFailed";
    // Reached only when the channel closes early. The failure is already recorded, and the empty
    // event just satisfies the return type.
    return {};
  }
};

TEST_F(ConnectFailed, TheInterfaceHearsTheChainAndWhetherToTryAgain) {
  struct Row {
    const char* name;
    // Runs right before the row's connect to arm the failure it needs. A plain function pointer is
    // enough because the lambdas capture nothing.
    void (*arrange)();
    std::string url;
    const char* message_start;
    bool transient;
  };
  // The first message carries the "audio device" context between the prefix and the cause, while
  // the processing failure follows the prefix directly. For the bad URL only the prefix is pinned,
  // leaving the wording after it free.
  const Row rows[] = {
      {"no audio device", [] { livekit::PlatformAudio::fail_next_acquire("no output device"); },
       "ws://127.0.0.1:9", "connect failed: audio device: no output device", false},
      {"audio processing refused",
       [] { livekit::PlatformAudio::fail_next_configure("processing refused"); },
       "ws://127.0.0.1:9", "connect failed: processing refused", false},
      {"a server URL that does not parse", [] {}, "not a url", "connect failed: ", false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    row.arrange();
    const auto failed = connect(row.url);
    // Searching backwards from position 0 can only match at the very start, so this is a prefix
    // test.
    EXPECT_EQ(failed.message.rfind(row.message_start, 0), 0u) << failed.message;
    // The event must carry the verdict itself, since the interface receives only the message text
    // and not the typed error.
    EXPECT_EQ(failed.transient, row.transient) << failed.message;
  }
}

}  // namespace
}  // namespace fenla_core
