/*
 * Raises threads to a better scheduling priority, trying RealtimeKit over the system bus, then
 * SCHED_RR, then a nice value, and stopping at the first that succeeds. An audio thread only puts
 * its id in a free atomic slot and releases a semaphore; the helper thread wakes, empties the
 * slots and makes the requests, which may block. Failed attempts leave their reasons behind, and
 * these go into a log line written once per outcome for the whole process.
 */
#include "webrtc/audio_priority.h"

#include <gio/gio.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "base/log.h"

namespace webrtc::audio_priority {
namespace {

base::log::Logger& logger() {
  static base::log::Logger l = base::log::get("webrtc::audio_device");
  return l;
}

// Low among real-time threads (the sound server's own run at 5 and above, the kernel's higher):
// enough to run ahead of every normal thread, never ahead of the sound server.
constexpr int kRealtimePriority = 4;
constexpr int kNice = -11;
constexpr int kBusTimeoutMs = 1000;

constexpr const char* kRtkitName = "org.freedesktop.RealtimeKit1";
constexpr const char* kRtkitPath = "/org/freedesktop/RealtimeKit1";

// Takes ownership of `error` and frees it, so the caller must not touch it afterwards. A null
// error, or one without a message, gives "no answer".
std::string error_text(GError* error) {
  std::string text = error && error->message ? error->message : "no answer";
  if (error) g_error_free(error);
  return text;
}

// A property of RealtimeKit's as a 64-bit number; false with `why` set when there is none.
bool rtkit_property(GDBusConnection* bus, const char* name, long long& value, std::string& why) {
  GError* error = nullptr;
  GVariant* reply = g_dbus_connection_call_sync(
      bus, kRtkitName, kRtkitPath, "org.freedesktop.DBus.Properties", "Get",
      g_variant_new("(ss)", kRtkitName, name), G_VARIANT_TYPE("(v)"), G_DBUS_CALL_FLAGS_NONE,
      kBusTimeoutMs, nullptr, &error);
  if (!reply) {
    why = "RealtimeKit: " + error_text(error);
    return false;
  }
  GVariant* inner = nullptr;
  // Unpacking "v" hands over a new reference, so both `inner` and `reply` have to be released
  // below.
  g_variant_get(reply, "(v)", &inner);
  bool ok = true;
  // The two properties read here may differ in width, so both integer types are accepted and
  // widened to 64 bits.
  if (g_variant_is_of_type(inner, G_VARIANT_TYPE_INT32)) {
    value = g_variant_get_int32(inner);
  } else if (g_variant_is_of_type(inner, G_VARIANT_TYPE_INT64)) {
    value = g_variant_get_int64(inner);
  } else {
    why = std::string("RealtimeKit: ") + name + " is not a number";
    ok = false;
  }
  g_variant_unref(inner);
  g_variant_unref(reply);
  return ok;
}

bool by_realtime_kit(pid_t tid, std::string& why) {
  GError* error = nullptr;
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SYSTEM, nullptr, &error);
  if (!bus) {
    why = "RealtimeKit: no system bus (" + error_text(error) + ")";
    return false;
  }
  long long most_priority = 0, most_rttime = 0;
  bool ok = rtkit_property(bus, "MaxRealtimePriority", most_priority, why) &&
            rtkit_property(bus, "RTTimeUSecMax", most_rttime, why);
  if (ok && most_priority < 1) {
    why = "RealtimeKit: grants no real-time priority";
    ok = false;
  }
  if (ok) {
    // RealtimeKit grants only to a process that bounds its real-time threads' CPU time without
    // a pause: past it the kernel stops the process, rather than let it hold a core.
    rlimit limit{};
    getrlimit(RLIMIT_RTTIME, &limit);
    // The floor of 1 keeps a zero or negative answer from turning into no time at all or, once
    // unsigned, a huge limit.
    const rlim_t most = rlim_t(std::max(most_rttime, 1LL));
    // Limits are only lowered, never raised: with 200000 granted, an infinite hard limit becomes
    // 200000 while one of 100000 stays. The soft limit then follows, since setrlimit rejects one
    // above the hard limit. The change covers the whole process and remains even if the request
    // below is refused.
    if (limit.rlim_max == RLIM_INFINITY || limit.rlim_max > most) limit.rlim_max = most;
    if (limit.rlim_cur == RLIM_INFINITY || limit.rlim_cur > limit.rlim_max) {
      limit.rlim_cur = limit.rlim_max;
    }
    if (setrlimit(RLIMIT_RTTIME, &limit) != 0) {
      why = std::string("RealtimeKit: cannot bound the real-time CPU time: ") + std::strerror(errno);
      ok = false;
    }
  }
  if (ok) {
    // `error` is still null here, as GLib requires, because a failed g_bus_get_sync has already
    // returned. The priority asked for is capped by the grant: a maximum of 20 gives 4, a maximum
    // of 2 gives 2.
    GVariant* reply = g_dbus_connection_call_sync(
        bus, kRtkitName, kRtkitPath, kRtkitName, "MakeThreadRealtimeWithPID",
        g_variant_new("(ttu)", guint64(getpid()), guint64(tid),
                      guint32(std::min<long long>(kRealtimePriority, most_priority))),
        nullptr, G_DBUS_CALL_FLAGS_NONE, kBusTimeoutMs, nullptr, &error);
    if (reply) {
      g_variant_unref(reply);
    } else {
      why = "RealtimeKit refused: " + error_text(error);
      ok = false;
    }
  }
  g_object_unref(bus);
  return ok;
}

bool by_realtime_class(pid_t tid, std::string& why) {
  sched_param param{};
  param.sched_priority = kRealtimePriority;
  // Programs this one starts do not inherit the class.
  if (sched_setscheduler(tid, SCHED_RR | SCHED_RESET_ON_FORK, &param) == 0) return true;
  why = std::string("SCHED_RR: ") + std::strerror(errno);
  return false;
}

bool by_nice(pid_t tid, std::string& why) {
  // On Linux, PRIO_PROCESS with a thread id changes that one thread's nice value, not the whole
  // process's.
  if (setpriority(PRIO_PROCESS, id_t(tid), kNice) == 0) return true;
  why = std::string("nice ") + std::to_string(kNice) + ": " + std::strerror(errno);
  return false;
}

std::atomic<unsigned> logged_outcomes{0};

// Whether this is the first time the process has `outcome`.
bool first_time(Outcome outcome) {
  // One bit per outcome, so kNice (2) uses mask 4. fetch_or returns the earlier mask, so just one
  // of several concurrent callers sees the bit clear.
  const unsigned bit = 1u << unsigned(outcome);
  return !(logged_outcomes.fetch_or(bit) & bit);
}

}  // namespace

Means system_means() { return {by_realtime_kit, by_realtime_class, by_nice}; }

bool logged(Outcome outcome) { return logged_outcomes.load() & (1u << unsigned(outcome)); }

Outcome raise(pid_t tid, const Means& means) {
  std::string why[3];
  Outcome outcome = Outcome::kUnchanged;
  if (means.realtime_kit && means.realtime_kit(tid, why[0])) {
    outcome = Outcome::kRealtimeKit;
  } else if (means.realtime_class && means.realtime_class(tid, why[1])) {
    outcome = Outcome::kRealtimeClass;
  } else if (means.nice && means.nice(tid, why[2])) {
    outcome = Outcome::kNice;
  }
  if (!first_time(outcome)) return outcome;
  // Joins the reasons of the first `upto` means, the ones that ranked above the outcome: kNice
  // passes 2, for RealtimeKit and SCHED_RR. A means that was not supplied leaves its reason empty
  // and is skipped.
  auto reasons = [&](int upto) {
    std::string text;
    for (int i = 0; i < upto; ++i) {
      if (why[i].empty()) continue;
      text += text.empty() ? "" : "; ";
      text += why[i];
    }
    return text.empty() ? std::string("none tried") : text;
  };
  switch (outcome) {
    case Outcome::kRealtimeKit:
      logger().info("sound threads run real-time, granted by RealtimeKit");
      break;
    case Outcome::kRealtimeClass:
      logger().info("sound threads run real-time (SCHED_RR), without RealtimeKit ({})", reasons(1));
      break;
    case Outcome::kNice:
      logger().info("sound threads run at nice {}, not real-time ({})", kNice, reasons(2));
      break;
    case Outcome::kUnchanged:
      logger().warn("sound threads run at normal priority: a busy machine may break up the sound "
                    "({})",
                    reasons(3));
      break;
  }
  return outcome;
}

AudioPriority::AudioPriority(Means means) : means_(std::move(means)) {
  helper_ = std::thread([this] { run(); });
  // Linux allows 15 characters in a thread name; this one has 14.
  pthread_setname_np(helper_.native_handle(), "audio_priority");
}

AudioPriority::~AudioPriority() {
  // The flag must be set before the release, so that the helper sees it on waking; otherwise it
  // could go back to waiting and the join would hang.
  stop_.store(true);
  wake_.release();
  helper_.join();
}

void AudioPriority::raise_this_thread() {
  // Belongs to the thread, not to this object: a thread that handed its id to one AudioPriority
  // does not ask another.
  thread_local bool asked = false;
  if (asked) return;
  const pid_t tid = pid_t(::syscall(SYS_gettid));
  for (auto& slot : slots_) {
    // Reset for each slot, because a failed exchange writes the slot's current id into it. Zero
    // marks a free slot.
    pid_t empty = 0;
    if (slot.compare_exchange_strong(empty, tid)) {
      asked = true;
      wake_.release();
      return;
    }
  }
}

void AudioPriority::run() {
  for (;;) {
    wake_.acquire();
    // One wake may serve several slots: if three threads file ids before the first sweep, it
    // raises all three and the next two wakes find nothing. The sweep comes before the stop test,
    // so ids already filed are still handled at shutdown.
    for (auto& slot : slots_) {
      // Taking the id frees the slot before the slow request, so another thread can use it
      // meanwhile.
      if (const pid_t tid = slot.exchange(0)) {
        // Stored before the count goes up, so whoever sees the new count also sees this outcome or
        // a later one.
        last_.store(raise(tid, means_));
        raised_.fetch_add(1);
      }
    }
    if (stop_.load()) return;
  }
}

}  // namespace webrtc::audio_priority
