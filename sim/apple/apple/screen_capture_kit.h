// ScreenCaptureKit and the CoreGraphics capture check, as screen sharing calls them: the
// shareable displays, windows and applications, content filters, screenshots and streams. On an
// X display (control::use_x_screen) they are the display's own monitors and windows, and a
// stream ends when its window closes or the server goes. Otherwise the displays are
// CoreGraphics' (control::set_displays); windows, answers and faults are scripted here. Every display and window shows a moving picture of its own colour; a display shows its
// on-screen windows in z order, less those of excluded applications. Frames are real full-range
// NV12 buffers of the configured size.
//
// Threads: any. Completion handlers run on threads of the framework's own; a stream's samples
// arrive on its sample-handler queue (a thread named after the queue's label), paced on
// base::async's clock.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "apple/core_graphics.h"
#include "apple/core_media.h"
#include "apple/dispatch.h"
#include "apple/foundation.h"
#include "apple/objc.h"

namespace apple {

// True when the process may capture the screen; never prompts.
bool CGPreflightScreenCaptureAccess();

// ScreenCaptureKit's code for a user who declined.
inline constexpr NSInteger SCStreamErrorUserDeclined = -3801;
inline constexpr const char* SCStreamErrorDomain = "com.apple.ScreenCaptureKit.SCStreamErrorDomain";

class SCRunningApplication : public NSObject {
  APPLE_CLASS(SCRunningApplication)
 public:
  SCRunningApplication(std::string name, std::int32_t pid) : name_(std::move(name)), pid_(pid) {}
  const std::string& applicationName() const { return name_; }
  std::int32_t processID() const { return pid_; }

 private:
  std::string name_;
  std::int32_t pid_;
};

class SCDisplay : public NSObject {
  APPLE_CLASS(SCDisplay)
 public:
  SCDisplay(CGDirectDisplayID id, CGRect frame, CGFloat scale) : id_(id), frame_(frame), scale_(scale) {}
  CGDirectDisplayID displayID() const { return id_; }
  CGRect frame() const { return frame_; }
  CGFloat scale() const { return scale_; }

 private:
  CGDirectDisplayID id_;
  CGRect frame_;
  CGFloat scale_;
};

class SCWindow : public NSObject {
  APPLE_CLASS(SCWindow)
 public:
  SCWindow(std::uint32_t id, CGRect frame, NSInteger layer, bool on_screen,
           std::optional<std::string> title, Ref<SCRunningApplication> owner, std::uint32_t rgb)
      : id_(id), frame_(frame), layer_(layer), on_screen_(on_screen), title_(std::move(title)),
        owner_(std::move(owner)), rgb_(rgb) {}
  std::uint32_t windowID() const { return id_; }
  CGRect frame() const { return frame_; }
  NSInteger windowLayer() const { return layer_; }
  bool isOnScreen() const { return on_screen_; }
  // None for a window without a title.
  const std::optional<std::string>& title() const { return title_; }
  // Null for a window without an owning application.
  SCRunningApplication* owningApplication() const { return owner_.get(); }
  std::uint32_t rgb() const { return rgb_; }

 private:
  std::uint32_t id_;
  CGRect frame_;
  NSInteger layer_;
  bool on_screen_;
  std::optional<std::string> title_;
  Ref<SCRunningApplication> owner_;
  std::uint32_t rgb_;
};

class SCShareableContent : public NSObject {
  APPLE_CLASS(SCShareableContent)
 public:
  std::vector<Ref<SCDisplay>> displays() const { return displays_; }
  // Front to back.
  std::vector<Ref<SCWindow>> windows() const { return windows_; }
  std::vector<Ref<SCRunningApplication>> applications() const { return applications_; }

  // The handler runs once on a framework thread with the content (+0, valid during the call)
  // or an error.
  static void getShareableContentExcludingDesktopWindows_onScreenWindowsOnly_completionHandler(
      bool exclude_desktop, bool on_screen_only,
      std::function<void(SCShareableContent* content, const NSError* error)> handler);

  std::vector<Ref<SCDisplay>> displays_;
  std::vector<Ref<SCWindow>> windows_;
  std::vector<Ref<SCRunningApplication>> applications_;
};

class SCContentFilter : public NSObject {
  APPLE_CLASS(SCContentFilter)
 public:
  // initWithDisplay:excludingApplications:exceptingWindows:
  SCContentFilter(SCDisplay* display, std::vector<Ref<SCRunningApplication>> excluding,
                  std::vector<Ref<SCWindow>> excepting);
  // initWithDesktopIndependentWindow:
  explicit SCContentFilter(SCWindow* window);
  // Points.
  CGRect contentRect() const;
  float pointPixelScale() const;

  Ref<SCDisplay> display;
  Ref<SCWindow> window;
  std::vector<Ref<SCRunningApplication>> excluded;
};

class SCStreamConfiguration : public NSObject {
  APPLE_CLASS(SCStreamConfiguration)
 public:
  void setWidth(std::size_t w) { width = w; }
  void setHeight(std::size_t h) { height = h; }
  void setMinimumFrameInterval(CMTime t) { minimum_frame_interval = t; }
  void setPixelFormat(OSType f) { pixel_format = f; }
  void setShowsCursor(bool s) { shows_cursor = s; }
  void setQueueDepth(NSInteger d) { queue_depth = d; }

  std::size_t width = 1920;
  std::size_t height = 1080;
  CMTime minimum_frame_interval{};
  OSType pixel_format = kCVPixelFormatType_32BGRA;
  bool shows_cursor = true;
  NSInteger queue_depth = 8;
};

class SCScreenshotManager {
 public:
  // The handler runs once on a framework thread with a sample buffer (+0) or an error.
  static void captureSampleBufferWithFilter_configuration_completionHandler(
      SCContentFilter* filter, SCStreamConfiguration* configuration,
      std::function<void(CMSampleBufferRef sample, const NSError* error)> handler);
};

enum SCStreamOutputType : NSInteger { SCStreamOutputTypeScreen = 0, SCStreamOutputTypeAudio = 1 };

class SCStream;

// The SCStreamOutput and SCStreamDelegate protocols; the objects that adopt them are NSObjects.
class SCStreamOutput {
 public:
  virtual ~SCStreamOutput() = default;
  virtual void stream_didOutputSampleBuffer_ofType(SCStream* stream, CMSampleBufferRef sample,
                                                   SCStreamOutputType type) = 0;
};
class SCStreamDelegate {
 public:
  virtual ~SCStreamDelegate() = default;
  virtual void stream_didStopWithError(SCStream* stream, const NSError& error) = 0;
};

class SCStream : public NSObject {
  APPLE_CLASS(SCStream)
 public:
  // initWithFilter:configuration:delegate: (the delegate is held weakly, as Apple's is).
  SCStream(SCContentFilter* filter, SCStreamConfiguration* configuration, NSObject* delegate);
  // Retains the output and the queue; false with `error` filled when refused.
  bool addStreamOutput_type_sampleHandlerQueue_error(NSObject* output, SCStreamOutputType type,
                                                     dispatch_queue_t queue, NSError* error);
  // The handler runs once on a framework thread: no error means started.
  void startCaptureWithCompletionHandler(std::function<void(const NSError* error)> handler);
  // Stops delivering; the handler (which may be empty) runs on a framework thread.
  void stopCaptureWithCompletionHandler(std::function<void(const NSError* error)> handler);

  struct Impl;

 protected:
  void dealloc() override;

 private:
  std::shared_ptr<Impl> impl_;
};

namespace control {

// The real screen of an X display ("" for $DISPLAY) under the framework: its monitors, windows
// and pixels in place of the scripted ones; nullopt goes back to the synthetic screen. False
// (synthetic) when the display cannot be opened.
bool use_x_screen(std::optional<std::string> display);

struct ScreenApp {
  std::string name;
  std::int32_t pid = 0;
};
struct ScreenWindow {
  std::uint32_t id = 0;
  CGRect frame;  // points, global coordinates
  NSInteger layer = 0;
  bool on_screen = true;
  std::optional<std::string> title;
  std::optional<ScreenApp> owner;
  std::uint32_t rgb = 0x808080;
};
// Front to back.
void set_screen_windows(std::vector<ScreenWindow> windows);
// The picture colour of a display (a dark grey by default).
void set_display_colour(CGDirectDisplayID display, std::uint32_t rgb);
// What CGPreflightScreenCaptureAccess answers (true by default).
void set_screen_capture_allowed(bool allowed);

enum class ContentAnswer { kContent, kDeclined, kError, kNoAnswer, kDropped, kHeld };
// How the next content queries are answered (kError with `description`; kNoAnswer: neither
// content nor error; kHeld: until release_held_content).
void answer_content(ContentAnswer answer, std::string description = {});
void release_held_content();
// Content queries waiting under kHeld.
int held_content_queries();

enum class StartAnswer { kStarted, kError, kDropped };
void answer_starts(StartAnswer answer, std::string description = {});
// Fails addStreamOutput with `description` (empty: succeed again).
void fail_stream_outputs(std::string description);

enum class ScreenshotAnswer { kImage, kImageless, kError, kHeld };
// How screenshots of this window (or display) are answered; others get images.
void answer_screenshots_of(std::uint32_t window_or_display, ScreenshotAnswer answer);
// Runs held screenshot handlers with their images.
void release_held_screenshots();
int screenshots_taken();

// A window closes: it leaves the content, and a stream capturing it stops with an error.
void close_window(std::uint32_t id);
// A display goes: it leaves the display list, and streams of it stop with an error.
void unplug_display(CGDirectDisplayID id);

struct StreamInfo {
  std::size_t width = 0, height = 0;
  CMTime minimum_frame_interval{};
  OSType pixel_format = 0;
  bool shows_cursor = false;
  NSInteger queue_depth = 0;
  std::string queue;
  bool running = false;
  std::size_t buffers = 0;  // the buffers its queue holds now
};
// Streams made so far, oldest first (configuration as given).
std::vector<StreamInfo> streams();
int streams_running();
// Displays of the X screen being read for streams: streams that show one display alike share
// one reading.
int screen_readings();
// How often the threads that read the X screen woke from their wait on the server to look at the
// screen or the pointer (the server told of a change or of motion, or the pointer's place was
// due), and how many wait now: a still screen with a still pointer wakes none. A wait that runs
// to its limit of a second, to look at the stop flag, is not counted.
std::uint64_t screen_wakeups();
int screen_waits();
// Windows, answers, streams and counts back to their defaults (no windows).
void reset_screen_capture();

}  // namespace control

}  // namespace apple
