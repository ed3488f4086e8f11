#include "fenla_core/screen_mac.h"

namespace fenla_core::screen_mac {

async::Task<base::Result<Started>> start_capture(screen::SourceId id, std::uint32_t fps,
                                                 bool motion, std::function<void()> on_stopped,
                                                 FrameTarget target) {
  if (auto size = synthetic_size()) {
    on_stopped = nullptr;  // the synthetic screen never stops by itself
    auto synthetic = Synthetic::start(size->first, size->second, fps, std::move(target));
    if (!synthetic) co_return std::move(synthetic).error();
    co_return Started{std::move(*synthetic), size->first, size->second};
  }
  (void)id;
  (void)motion;
  co_return base::Error("screen capture didn't start");
}

}  // namespace fenla_core::screen_mac
