#include "apple/x_cursor.h"

#include <X11/Xlib.h>
#include <X11/extensions/XInput2.h>
#include <X11/extensions/Xfixes.h>
#include <libyuv/planar_functions.h>
#include <libyuv/scale_argb.h>

#include <algorithm>
#include <cmath>

namespace apple::xscreen {

std::unique_ptr<Cursor> Cursor::watch(::_XDisplay* d) {
  int event_base = 0, error_base = 0;
  if (!d || !XFixesQueryExtension(d, &event_base, &error_base)) return nullptr;
  // Cursor-change events and the cursor's image arrived with version 2.
  int major = 2, minor = 0;
  if (!XFixesQueryVersion(d, &major, &minor) || major < 2) return nullptr;
  XFixesSelectCursorInput(d, DefaultRootWindow(d), XFixesDisplayCursorNotifyMask);
  // Raw motion reaches the root whatever window lies under the pointer and whoever grabbed it
  // (from XInput 2.1 on): one event per motion of a device, none while it rests.
  int xi_opcode = -1, xi_event = 0, xi_error = 0;
  if (XQueryExtension(d, "XInputExtension", &xi_opcode, &xi_event, &xi_error)) {
    int xi_major = 2, xi_minor = 2;
    if (XIQueryVersion(d, &xi_major, &xi_minor) != Success || xi_major * 100 + xi_minor < 201) {
      xi_opcode = -1;
    }
  } else {
    xi_opcode = -1;
  }
  if (xi_opcode >= 0) select_motion(d, true);
  XFlush(d);  // changes count from now, not from the connection's next request
  return std::unique_ptr<Cursor>(new Cursor(d, event_base, xi_opcode));
}

Cursor::Cursor(::_XDisplay* d, int event_base, int xi_opcode)
    : d_(d), event_base_(event_base), xi_opcode_(xi_opcode) {}

void Cursor::select_motion(::_XDisplay* d, bool on) {
  unsigned char bits[XIMaskLen(XI_LASTEVENT)] = {};
  if (on) XISetMask(bits, XI_RawMotion);
  XIEventMask mask{XIAllMasterDevices, int(sizeof bits), bits};
  XISelectEvents(d, DefaultRootWindow(d), &mask, 1);
}

Cursor::~Cursor() {
  BASE_DCHECK_RUN_ON(capture_thread_);
  // The connection may outlive us: stop the events it would otherwise go on receiving.
  XFixesSelectCursorInput(d_, DefaultRootWindow(d_), 0);
  if (follows_motion()) select_motion(d_, false);
}

Cursor::Told Cursor::handle_event(const void* xevent) {
  BASE_DCHECK_RUN_ON(capture_thread_);
  const auto* e = static_cast<const XEvent*>(xevent);
  if (!e) return Told::kNothing;
  // The event's kind is in the cookie as read; its data is not needed (nor fetched).
  if (e->type == GenericEvent && e->xcookie.extension == xi_opcode_ &&
      e->xcookie.evtype == XI_RawMotion) {
    return Told::kMotion;
  }
  if (e->type != event_base_ + XFixesCursorNotify) return Told::kNothing;
  if (reinterpret_cast<const XFixesCursorNotifyEvent*>(e)->subtype != XFixesDisplayCursorNotify) {
    return Told::kNothing;
  }
  stale_ = true;
  return Told::kImage;
}

std::optional<CGPoint> Cursor::position() {
  BASE_DCHECK_RUN_ON(capture_thread_);
  ::Window root = 0, child = 0;
  int root_x = 0, root_y = 0, win_x = 0, win_y = 0;
  unsigned int mask = 0;
  if (!XQueryPointer(d_, DefaultRootWindow(d_), &root, &child, &root_x, &root_y, &win_x, &win_y,
                     &mask)) {
    return std::nullopt;  // on another screen of the display
  }
  return CGPoint{CGFloat(root_x), CGFloat(root_y)};
}

bool Cursor::read_image() {
  XFixesCursorImage* got = XFixesGetCursorImage(d_);
  if (!got) return false;
  image_ = pictures::Argb::blank(got->width, got->height);
  // One 0xAARRGGBB in each unsigned long: as bytes, B, G, R, A, already premultiplied.
  const std::size_t n = std::size_t(got->width) * got->height;
  for (std::size_t i = 0; i < n; ++i) {
    const auto p = static_cast<std::uint32_t>(got->pixels[i]);
    image_.pixels[i * 4 + 0] = std::uint8_t(p);
    image_.pixels[i * 4 + 1] = std::uint8_t(p >> 8);
    image_.pixels[i * 4 + 2] = std::uint8_t(p >> 16);
    image_.pixels[i * 4 + 3] = std::uint8_t(p >> 24);
  }
  hot_x_ = got->xhot;
  hot_y_ = got->yhot;
  XFree(got);
  return true;
}

void Cursor::draw(pictures::Argb& frame, CGRect area, CGPoint pointer) {
  BASE_DCHECK_RUN_ON(capture_thread_);
  if (frame.width <= 0 || frame.height <= 0 || area.size.width <= 0 || area.size.height <= 0) {
    return;
  }
  if (pointer.x < area.origin.x || pointer.y < area.origin.y ||
      pointer.x >= area.origin.x + area.size.width ||
      pointer.y >= area.origin.y + area.size.height) {
    return;
  }
  if (stale_) {
    stale_ = false;
    scaled_valid_ = false;
    if (!read_image()) image_ = {};
  }
  if (image_.width <= 0 || image_.height <= 0) return;

  const double sx = frame.width / area.size.width, sy = frame.height / area.size.height;
  const int w = std::max(1, int(std::lround(image_.width * sx)));
  const int h = std::max(1, int(std::lround(image_.height * sy)));
  const pictures::Argb* image = &image_;
  if (w != image_.width || h != image_.height) {
    if (!scaled_valid_ || scaled_.width != w || scaled_.height != h) {
      scaled_ = pictures::Argb::blank(w, h);
      // Premultiplied pixels scale as they are: filtering mixes colour and coverage alike.
      scaled_valid_ =
          libyuv::ARGBScale(image_.pixels.data(), image_.width * 4, image_.width, image_.height,
                            scaled_.pixels.data(), w * 4, w, h, libyuv::kFilterBox) == 0;
      if (!scaled_valid_) return;
    }
    image = &scaled_;
  }

  // The image's corner in the frame, and the part of it the frame holds.
  const int left = int(std::lround((pointer.x - hot_x_ - area.origin.x) * sx));
  const int top = int(std::lround((pointer.y - hot_y_ - area.origin.y) * sy));
  const int x0 = std::max(0, left), y0 = std::max(0, top);
  const int x1 = std::min(frame.width, left + w), y1 = std::min(frame.height, top + h);
  if (x0 >= x1 || y0 >= y1) return;
  const std::uint8_t* src =
      image->pixels.data() + (std::size_t(y0 - top) * std::size_t(w) + std::size_t(x0 - left)) * 4;
  std::uint8_t* dst =
      frame.pixels.data() + (std::size_t(y0) * std::size_t(frame.width) + std::size_t(x0)) * 4;
  // The cursor over the frame (premultiplied source); in place, pixel by pixel.
  libyuv::ARGBBlend(src, w * 4, dst, frame.width * 4, dst, frame.width * 4, x1 - x0, y1 - y0);
}

}  // namespace apple::xscreen
