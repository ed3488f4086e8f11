// The application's launch: the store, the Shell, keys, handlers, the quit guard, menus, the
// first window, the observers, the call-link task and the updater, in that order. Also the
// platform callbacks for opened URLs and reopening, and the quit hook.
//
// Threads: main thread only.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "base/async.h"
#include "base/channel.h"
#include "fenla_desktop/shell/start.h"
#include "kiln/app.h"

namespace fenla_desktop {

using OpenedUrls = base::async::mpsc::Receiver<std::string>;
using OpenedUrlSender = base::async::mpsc::Sender<std::string>;

// Runs once when the platform reports that launching has finished.
void launch(auth::Session session, OpenedUrls urls, kiln::App& app);

// Sends each URL into the channel in order; once the channel is closed the rest are dropped.
void send_opened_urls(const OpenedUrlSender& sender, const std::vector<std::string>& urls);

// The application was reopened (its Dock icon clicked): Home comes up while a call is held.
void on_reopen(const std::weak_ptr<kiln::App>& app);

// Drains the opened-URL channel: each call link opens its room unless a call runs.
base::async::Task<void> open_links(OpenedUrls urls, kiln::AsyncApp cx);

// The quit hook: leaves every call and waits for their engines, at most 3 s.
base::async::Task<void> leave_calls_before_quit(kiln::App& app);

// Registers the platform callbacks (opened URLs, reopen) before the platform runs; answers the
// receiving end launch hands to the call-link task.
OpenedUrls register_platform_callbacks(kiln::App& app);

}  // namespace fenla_desktop
