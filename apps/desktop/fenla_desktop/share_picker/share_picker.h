// The window in which the user picks a screen or a window, and a quality preset, to share in
// the call or to record with it.
//
// Threads: main thread only; the access request runs on the background executor.
#pragma once

#include <array>
#include <functional>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "base/error.h"
#include "fenla_core/screen_mac.h"
#include "fenla_desktop/call/call.h"
#include "kiln/app.h"
#include "kiln/div.h"
#include "kiln/focus.h"
#include "kiln/window.h"

namespace fenla_desktop::share_picker {

inline constexpr std::array<SharePreset, 4> PRESETS = {
    SharePreset{5, false}, SharePreset{15, false}, SharePreset{30, true}, SharePreset{60, true}};
inline constexpr uint32_t kThumbnailWidth = 416;
inline constexpr call::Duration kListingLimit = std::chrono::seconds(12);
inline constexpr const char* kTimedOut = "macOS took too long to respond. Please try again.";
inline constexpr const char* kPrivacyUrl =
    "x-apple.systempreferences:com.apple.preference.security?Privacy_ScreenCapture";

// "{} fps · {}" with "text" or "motion".
std::string preset_label(SharePreset preset);

struct Loading {};
struct PermissionNeeded {};
struct Failed {
  std::string message;
};
struct Ready {
  std::vector<fenla_core::screen_mac::ShareSource> sources;
};
using SourcesState = std::variant<Loading, PermissionNeeded, Failed, Ready>;

// A fully rounded button: #4F8CFF when primary, #22242B otherwise.
kiln::Div pill_button(kiln::ElementId id, std::string label, bool primary);

// Asks macOS for Screen Recording access (blocking; run off the main thread). A seam for tests.
using AccessRequest = std::function<bool()>;
void set_access_request(kiln::App& app, AccessRequest request);

class SharePicker {
 public:
  SourcesState sources = Loading{};
  std::optional<fenla_core::screen::SourceId> selected;
  SharePreset preset;
  kiln::FocusHandle focus_handle;
  std::optional<call::UiTask> list_task;
  std::optional<call::UiTask> timeout_task;
  kiln::WeakEntity<call::Call> call;
  bool record = false;

  // Opens a picker window for the call and remembers it there.
  static void open(const kiln::Entity<call::Call>& call, bool record, SharePreset preset,
                   kiln::App& app);
  void load_sources(kiln::Context<SharePicker>& cx);
  void apply(base::Result<fenla_core::screen_mac::ShareSourceUpdate> update,
             kiln::Context<SharePicker>& cx);
  void time_out(kiln::Context<SharePicker>& cx);
  void request_access(kiln::Context<SharePicker>& cx);
  void confirm(kiln::Window& window, kiln::Context<SharePicker>& cx);
  void cancel(kiln::Window& window, kiln::Context<SharePicker>& cx);
  void choose(fenla_core::screen::SourceId id, int click_count, kiln::Window& window,
              kiln::Context<SharePicker>& cx);
  kiln::AnyElement render(kiln::Window& window, kiln::Context<SharePicker>& cx);
};

}  // namespace fenla_desktop::share_picker
