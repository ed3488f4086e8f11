#include "apple/x_clipboard.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <atomic>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>

#include "base/async.h"
#include "base/channel.h"
#include "base/log.h"

namespace apple {
namespace {

base::log::Logger& logger() {
  static base::log::Logger l = base::log::get("sim_apple::clipboard");
  return l;
}

// A stuck or vanished client must not end the program: Xlib's default handler exits.
int ignore_x_error(Display*, XErrorEvent* e) {
  logger().debug("X error {} on request {}", int(e->error_code), int(e->request_code));
  return 0;
}

}  // namespace

struct XClipboard::Impl {
  using Answer = base::async::oneshot::Sender<std::optional<Content>>;
  Display* dpy = nullptr;
  Window win = 0;
  Atom clipboard = 0, targets = 0, utf8 = 0, text = 0, plain = 0, png = 0, prop = 0, incr = 0,
       uri_list = 0;
  int wake = -1;
  std::thread thread;
  std::atomic<bool> stop{false};
  std::atomic<bool> is_owner{false};
  std::atomic<bool> alive{true};  // false once the X server has gone
  std::atomic<std::uint64_t> next_read{0};
  // The read whose silent holder was logged; 0 once the clipboard has changed hands since. A
  // starved X thread can make several reads of one holder time out before it marks the holder.
  std::atomic<std::uint64_t> logged_read{0};

  std::mutex m;
  std::deque<std::function<void()>> commands;  // guarded by m

  // X thread only from here on.
  Content offered;
  Window silent_owner = 0;  // a holder that did not answer in time
  struct Fetch {
    std::shared_ptr<Answer> done;
    std::deque<Atom> wanted;  // targets still to ask for, TARGETS first
    Content got;
    Window owner = 0;
  };
  std::optional<Fetch> fetch;

  ~Impl() {
    if (thread.joinable()) {
      stop = true;
      poke();
      thread.join();
    }
    if (dpy) XCloseDisplay(dpy);
    if (wake >= 0) ::close(wake);
  }

  void poke() {
    std::uint64_t one = 1;
    (void)!::write(wake, &one, sizeof one);
  }

  void post(std::function<void()> f) {
    {
      std::lock_guard lock(m);
      commands.push_back(std::move(f));
    }
    poke();
  }

  void run() {
    const int xfd = ConnectionNumber(dpy);
    while (!stop) {
      std::deque<std::function<void()>> now;
      {
        std::lock_guard lock(m);
        now.swap(commands);
      }
      for (auto& f : now) f();
      while (XPending(dpy)) {
        XEvent e;
        XNextEvent(dpy, &e);
        handle(e);
      }
      // A flush also reads what the server has sent into the queue, where poll cannot see it:
      // the answer to a fetch would wait there for the next event, maybe for ever.
      if (XEventsQueued(dpy, QueuedAfterFlush) > 0) continue;
      pollfd fds[2] = {{xfd, POLLIN, 0}, {wake, POLLIN, 0}};
      if (::poll(fds, 2, -1) < 0) continue;
      if (fds[0].revents & (POLLHUP | POLLERR)) {
        logger().warn("the X server went away; the clipboard stays inside the program");
        is_owner = false;
        alive = false;
        finish();
        return;
      }
      if (fds[1].revents & POLLIN) {
        std::uint64_t n;
        (void)!::read(wake, &n, sizeof n);
      }
    }
  }

  bool is_text(Atom a) const { return a == utf8 || a == text || a == plain || a == XA_STRING; }
  // What a text target gives: the text, else the address of a URL item.
  const std::optional<std::string>& offered_text() const {
    return offered.text ? offered.text : offered.url;
  }

  void handle(const XEvent& e) {
    if (e.type == SelectionClear && e.xselectionclear.selection == clipboard) {
      // Giving the clipboard up and taking it again (a copy over our own) sends this notice
      // after the new offer is in place: only a holder other than us ends the offer.
      if (XGetSelectionOwner(dpy, clipboard) == win) return;
      is_owner = false;
      offered = {};
    } else if (e.type == SelectionRequest) {
      answer(e.xselectionrequest);
    } else if (e.type == SelectionNotify && e.xselection.requestor == win) {
      received(e.xselection);
    }
  }

  void answer(const XSelectionRequestEvent& r) {
    XSelectionEvent reply{};
    reply.type = SelectionNotify;
    reply.display = r.display;
    reply.requestor = r.requestor;
    reply.selection = r.selection;
    reply.target = r.target;
    reply.time = r.time;
    Atom property = r.property ? r.property : r.target;
    reply.property = None;
    if (r.selection == clipboard && is_owner) {
      if (r.target == targets) {
        std::vector<Atom> list = {targets};
        if (offered_text()) {
          for (Atom a : {utf8, text, plain, Atom(XA_STRING)}) list.push_back(a);
        }
        if (offered.url) list.push_back(uri_list);
        if (offered.png) list.push_back(png);
        XChangeProperty(dpy, r.requestor, property, XA_ATOM, 32, PropModeReplace,
                        reinterpret_cast<unsigned char*>(list.data()), int(list.size()));
        reply.property = property;
      } else if (is_text(r.target) && offered_text()) {
        const std::string& t = *offered_text();
        XChangeProperty(dpy, r.requestor, property, r.target, 8, PropModeReplace,
                        reinterpret_cast<const unsigned char*>(t.data()), int(t.size()));
        reply.property = property;
      } else if (r.target == uri_list && offered.url) {
        // RFC 2483: one address per line, each ended by CR LF.
        const std::string list = *offered.url + "\r\n";
        XChangeProperty(dpy, r.requestor, property, uri_list, 8, PropModeReplace,
                        reinterpret_cast<const unsigned char*>(list.data()), int(list.size()));
        reply.property = property;
      } else if (r.target == png && offered.png) {
        XChangeProperty(dpy, r.requestor, property, png, 8, PropModeReplace, offered.png->data(),
                        int(offered.png->size()));
        reply.property = property;
      }
    }
    XSendEvent(dpy, r.requestor, False, NoEventMask, reinterpret_cast<XEvent*>(&reply));
  }

  void ask_next() {
    if (fetch->wanted.empty()) return finish(fetch->got);
    XConvertSelection(dpy, clipboard, fetch->wanted.front(), prop, win, CurrentTime);
  }

  void received(const XSelectionEvent& s) {
    if (!fetch || s.selection != clipboard || fetch->wanted.empty()) return;
    const Atom asked = fetch->wanted.front();
    fetch->wanted.pop_front();
    if (s.property != None) {
      Atom type = 0;
      int format = 0;
      unsigned long count = 0, after = 0;
      unsigned char* data = nullptr;
      if (XGetWindowProperty(dpy, win, prop, 0, 0x7fffffff / 4, True, AnyPropertyType, &type,
                             &format, &count, &after, &data) == Success && data) {
        if (type == incr) {
          logger().info("a clipboard too large for one transfer is left unread");
        } else if (asked == targets && format == 32) {
          auto* atoms = reinterpret_cast<Atom*>(data);
          bool has_utf8 = false, has_string = false, has_png = false;
          for (unsigned long i = 0; i < count; ++i) {
            has_utf8 |= atoms[i] == utf8;
            has_string |= atoms[i] == XA_STRING;
            has_png |= atoms[i] == png;
          }
          if (has_utf8 || has_string) fetch->wanted.push_back(has_utf8 ? utf8 : XA_STRING);
          if (has_png) fetch->wanted.push_back(png);
        } else if (format == 8 && is_text(asked)) {
          fetch->got.text = std::string(reinterpret_cast<char*>(data), count);
        } else if (format == 8 && asked == png) {
          fetch->got.png = std::vector<std::uint8_t>(data, data + count);
        }
        XFree(data);
      }
    } else if (asked == targets) {
      fetch->wanted.push_back(utf8);  // a holder that lists nothing may still give text
    }
    ask_next();
  }

  void finish(std::optional<Content> c = std::nullopt) {
    if (!fetch) return;
    fetch->done->send(std::move(c));
    fetch.reset();
  }

  void start_fetch(std::shared_ptr<Answer> done, std::uint64_t read) {
    finish();  // an older read that is still waiting has given up by now
    Window owner = XGetSelectionOwner(dpy, clipboard);
    // A later read than the logged one, and a holder other than the silent one: a new holder.
    std::uint64_t logged = logged_read;
    if (logged != 0 && read > logged && owner != silent_owner)
      logged_read.compare_exchange_strong(logged, 0);
    if (owner == None || owner == win || owner == silent_owner) {
      done->send(std::nullopt);
      return;
    }
    fetch = Fetch{std::move(done), {targets}, {}, owner};
    ask_next();
  }
};

XClipboard::XClipboard(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
XClipboard::~XClipboard() = default;

std::unique_ptr<XClipboard> XClipboard::open(const std::string& display) {
  auto impl = std::make_unique<Impl>();
  impl->dpy = XOpenDisplay(display.empty() ? nullptr : display.c_str());
  if (!impl->dpy) return nullptr;
  XSetErrorHandler(ignore_x_error);
  Display* d = impl->dpy;
  impl->win = XCreateSimpleWindow(d, DefaultRootWindow(d), 0, 0, 1, 1, 0, 0, 0);
  impl->clipboard = XInternAtom(d, "CLIPBOARD", False);
  impl->targets = XInternAtom(d, "TARGETS", False);
  impl->utf8 = XInternAtom(d, "UTF8_STRING", False);
  impl->text = XInternAtom(d, "TEXT", False);
  impl->plain = XInternAtom(d, "text/plain;charset=utf-8", False);
  impl->png = XInternAtom(d, "image/png", False);
  impl->uri_list = XInternAtom(d, "text/uri-list", False);
  impl->prop = XInternAtom(d, "FENLA_CLIPBOARD", False);
  impl->incr = XInternAtom(d, "INCR", False);
  XFlush(d);
  impl->wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (impl->wake < 0) return nullptr;
  Impl* raw = impl.get();
  impl->thread = std::thread([raw] {
    pthread_setname_np(pthread_self(), "x-clipboard");
    raw->run();
  });
  return std::unique_ptr<XClipboard>(new XClipboard(std::move(impl)));
}

void XClipboard::publish(const Content& content) {
  Impl* i = impl_.get();
  i->post([i, content] {
    i->offered = content;
    if (!content.text && !content.png && !content.url) {
      if (XGetSelectionOwner(i->dpy, i->clipboard) == i->win)
        XSetSelectionOwner(i->dpy, i->clipboard, None, CurrentTime);
      i->is_owner = false;
      return;
    }
    XSetSelectionOwner(i->dpy, i->clipboard, i->win, CurrentTime);
    i->is_owner = XGetSelectionOwner(i->dpy, i->clipboard) == i->win;
    if (!i->is_owner) logger().warn("the X clipboard could not be taken");
  });
}

std::optional<XClipboard::Content> XClipboard::fetch() {
  // Asked of the X thread every time: another client may have just taken the clipboard.
  if (!impl_->alive) return std::nullopt;
  auto [sender, answer] = base::async::oneshot::channel<std::optional<Content>>();
  auto done = std::make_shared<Impl::Answer>(std::move(sender));
  Impl* i = impl_.get();
  const std::uint64_t read = ++i->next_read;
  i->post([i, done, read] { i->start_fetch(done, read); });
  // On the runtime's clock: a test holds it still, and a loaded machine's slow holder is not
  // taken for a silent one there.
  if (auto got = base::async::block_on(base::async::timeout(kAnswerTime, std::move(answer))))
    return got->value_or(std::nullopt);
  // Logged here, before the caller goes on: the X thread may come to it later.
  std::uint64_t none = 0;
  if (i->logged_read.compare_exchange_strong(none, read))
    logger().warn("the clipboard's holder did not answer within {} ms; it is not asked again",
                  kAnswerTime.count());
  i->post([i] {
    if (!i->fetch) return;
    i->silent_owner = i->fetch->owner;
    i->finish();
  });
  return std::nullopt;
}

bool XClipboard::owned() const { return impl_->is_owner; }

}  // namespace apple
