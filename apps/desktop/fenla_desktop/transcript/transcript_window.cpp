#include "fenla_desktop/transcript/transcript_window.h"

#include "fenla_desktop/call/views.h"

namespace fenla_desktop::transcript {

kiln::AnyElement TranscriptWindow::render(kiln::Window&, kiln::Context<TranscriptWindow>& cx) {
  auto status = call.read(
      cx.app(), [](const call::Call& c, kiln::App&) { return call::transcription_status(c); });
  return call::plain_label("transcript-window", status.ok() ? *status : std::string());
}
base::Result<call::WindowRef> TranscriptWindow::open(const kiln::Entity<call::Call>& call,
                                                     kiln::App& app) {
  return call::floating(call::open_view(app, call::transcript_options(call::primary_visible(app)),
                                        TranscriptWindow{call.downgrade()}),
                        app, 16);
}

}  // namespace fenla_desktop::transcript
