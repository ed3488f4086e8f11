/*
 * Starts the app: loads the store, creates the Shell, installs keys, handlers and menus, opens the
 * first window and then starts the background tasks. GlobalShell has to be set early, because the
 * handlers, the window observer and the link task all reach the Shell through it. Opened links
 * travel through a channel from the platform callback to open_links, so links that arrive before
 * launch wait there.
 */
#include "fenla_desktop/shell/launch.h"

#include <any>

#include "apple/app_kit.h"
#include "apple/foundation.h"
#include "base/log.h"
#include "fenla_desktop/shell/actions.h"
#include "fenla_desktop/shell/placement.h"
#include "fenla_desktop/shell/quit.h"
#include "fenla_desktop/shell/shell.h"
#include "fenla_desktop/shell/update.h"
#include "fenla_desktop/shell/views.h"
#include "fenla_desktop/store/call_link.h"
#include "fenla_desktop/store/store.h"

namespace fenla_desktop {

namespace {

// The update feed the bundle names, when it is text.
std::optional<std::string> update_feed() {
  auto value =
      apple::NSBundle::mainBundle()->objectForInfoDictionaryKey(apple::NSString("SUFeedURL"));
  if (!value) return std::nullopt;
  // A property list value need not be a string; any other type counts as no feed, and launch then
  // starts no updater.
  if (const auto* text = std::any_cast<apple::NSString>(&*value)) return text->UTF8String();
  return std::nullopt;
}

// The local event monitor and the deactivation observer that feed the quit guard; kept for the
// run (the guard's task lives as long).
void install_quit_monitor(base::async::mpsc::Sender<quit::QuitSignal> signals) {
  struct Installed {
    apple::Ref<apple::NSObject> monitor;
    apple::Ref<apple::NSObject> observer;
  };
  // Static so that the monitor and observer stay referenced after this function returns. A second
  // call removes the earlier pair first, so events are not handled twice.
  static Installed installed;
  auto monitor = std::make_shared<quit::QuitKeyMonitor>(quit::QuitKeyMonitor{signals});
  if (installed.monitor) apple::NSEvent::removeMonitor(installed.monitor.get());
  if (installed.observer)
    apple::NSNotificationCenter::defaultCenter()->removeObserver(installed.observer.get());
  installed.monitor = apple::NSEvent::addLocalMonitorForEventsMatchingMask_handler(
      quit::kMonitorMask, [monitor](apple::NSEvent* event) -> apple::NSEvent* {
        // Returning null swallows the key event; returning the event lets it continue to the app.
        return monitor->handle(quit::monitored(*event)) ? event : nullptr;
      });
  // Leaving the app cancels a quit in progress, as the monitor is local and sees no keys sent to
  // other apps.
  installed.observer =
      apple::NSNotificationCenter::defaultCenter()->addObserverForName_object_queue_usingBlock(
          apple::NSString("NSApplicationDidResignActiveNotification"), nullptr, nullptr,
          [signals](apple::NSNotification*) { signals.send(quit::QuitSignal::Cancel); });
}

}  // namespace

void launch(auth::Session options, OpenedUrls urls, kiln::App& app) {
  const auto log = base::log::get("fenla_desktop");
  auto step = [&](std::string_view what) { log.debug("launch: {}", what); };

  step("store");
  store::Store store = store::Store::load();
  auth::Session session = options;
  // Judged by the launch options alone: a name restored from the store on the next line does not
  // set name_given, so without a token or room the user still gets sign-in first.
  const bool sign_in_first = !options.token && !options.name_given && !options.room;
  if (!options.name_given && store.name) session.name = *store.name;

  step("shell");
  auto handle = app.new_entity(Shell(std::move(store), std::move(session)));
  app.set_global(GlobalShell{handle});
  step("refresh account");
  // Only starts the requests when there is a token; the first window does not wait for their
  // replies.
  handle.update(app, [](Shell& s, kiln::Context<Shell>& cx) { s.refresh_account(cx); });

  step("bindings 1");
  actions::bind_share_picker_keys(app);
  step("bindings 2");
  actions::bind_settings_keys(app);
  step("settings handler");
  actions::register_settings_handler(app);
  step("bindings 3");
  actions::bind_fullscreen_keys(app);
  step("bindings 4-5");
  actions::bind_text_input_keys(app);
  step("quit guard");
  install_quit_monitor(quit::install(app));
  step("bindings 6");
  actions::bind_app_keys(app);
  step("handlers");
  actions::register_app_handlers(app);

  step("menus");
  app.platform().set_menus(actions::menu_bar(), app.keymap());
  step("dock menu");
  app.platform().set_dock_menu(actions::dock_menu(), app.keymap());
  step("call window item hidden");
  menus::show_call_window_item(false);
  step("notifications");
  platform::watch_launch_notifications();

  step("first window");
  handle.update(app, [sign_in_first](Shell& s, kiln::Context<Shell>& cx) {
    s.open_first_window(sign_in_first, cx);
  });

  step("closed observer");
  app.on_window_closed([](kiln::WindowId window, kiln::App& a) {
       // Clearing the id lets open_home create a new home window later; the quit check then
       // decides whether the app has a reason to keep running.
       shell(a).update(a,
                       [window](Shell& s, kiln::Context<Shell>&) { s.forget_home_window(window); });
       Shell::quit_if_windowless(a);
     })
      .detach();
  step("quit hook");
  app.on_app_quit([](kiln::App& a) { return leave_calls_before_quit(a); }).detach();
  step("link task");
  // Started after the first window, so a call begun from the session's room is already under way
  // when queued links are read.
  app.spawn([urls = std::move(urls)](kiln::AsyncApp cx) mutable {
       return open_links(std::move(urls), std::move(cx));
     })
      .detach();
  if (auto feed = update_feed()) {
    step("updater");
    app.spawn(
           [feed = *feed](kiln::AsyncApp cx) { return update::start_updates(feed, std::move(cx)); })
        .detach();
  }
  step("activate");
  app.activate(true);
}

void send_opened_urls(const OpenedUrlSender& sender, const std::vector<std::string>& urls) {
  for (const auto& url : urls) {
    // A failed send means the receiver is gone, so the remaining links could not be delivered
    // either.
    if (!sender.send(url)) return;
  }
}

void on_reopen(const std::weak_ptr<kiln::App>& weak) {
  auto app = weak.lock();
  // The callback is registered before launch, so it can fire while there is no Shell yet, or after
  // the app is gone.
  if (!app || !app->has_global<GlobalShell>()) return;
  if (shell(*app).read(*app).call) show_home(*app);
}

base::async::Task<void> open_links(OpenedUrls urls, kiln::AsyncApp cx) {
  // Runs until the channel closes. Text that is not a call link is logged and skipped, so one bad
  // link does not stop later ones.
  while (auto url = co_await urls.recv()) {
    auto room = parse_call_link(*url);
    if (!room) {
      base::log::get("fenla_desktop").warn("not a call link: {}", *url);
      continue;
    }
    // The app can end while the task waits for a link; the task then finishes.
    auto app = cx.app();
    if (!app) co_return;
    shell(*app).update(*app, [&](Shell& s, kiln::Context<Shell>& c) {
      if (!s.call) s.open_call_link(*room, c);
    });
  }
}

base::async::Task<void> leave_calls_before_quit(kiln::App& app) {
  // The Shell begins leaving its calls inside the update, and the resulting work is handed to the
  // quit code.
  auto closing = shell(app).update(
      app, [](Shell& s, kiln::Context<Shell>& cx) { return s.leave_calls_for_quit(cx); });
  quit::await_calls_left(app, std::move(closing));
  co_return;
}

OpenedUrls register_platform_callbacks(kiln::App& app) {
  // The open-URL callback owns the sending end and the caller gets the receiving end, which must
  // be passed to launch for the links to be read. The queue is unbounded, so links are kept
  // however long launch takes.
  auto [tx, rx] = base::async::mpsc::unbounded<std::string>();
  app.platform().on_open_urls(
      [tx = std::move(tx)](std::vector<std::string> urls) { send_opened_urls(tx, urls); });
  // Held weakly so that the callback does not keep the app alive.
  app.platform().on_reopen([weak = app.weak_from_this()] { on_reopen(weak); });
  return std::move(rx);
}

}  // namespace fenla_desktop
