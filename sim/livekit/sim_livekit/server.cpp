/*
 * Runs a small media server on a loopback port: HTTP requests and WebSocket signalling come in
 * through one acceptor, rooms and participants are kept in memory, and RTP is forwarded between
 * the participants' peer connections. A connection passes from accept through serve_http and route
 * to serve_rtc, which checks the token and ends in do_join or do_resume; from then on on_text
 * dispatches the client's JSON messages. A track carries media once its publish message and a
 * section of the publisher's offer have met in bind_tracks, after which subscribe_down and
 * offer_down bring it to the subscribers. The room state belongs to one I/O thread, so the public
 * methods post a closure to it through run and block for the result. Rules set from outside can
 * refuse, drop or hold an answer, and watchers receive a notice of what happened.
 */
#include "sim_livekit/server.h"

#include <pthread.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <cctype>
#include <cmath>
#include <future>
#include <set>
#include <thread>

#include "base/async.h"
#include "base/encoding.h"
#include "base/json.h"
#include "base/log.h"
#include "base/serve.h"
#include "livekit/internal/fields.h"
#include "livekit/internal/ws_peer.h"
#include "sim_livekit/forwarder.h"
#include "sim_livekit/rate_guard.h"
#include "sim_livekit/server_peer.h"
#include "sim_livekit/token.h"
#include "webrtc/net/dtls.h"
#include "webrtc/net/task_queue.h"
#include "webrtc/rtp/rtp_packet.h"

namespace sim::livekit {

namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
namespace asio = boost::asio;
namespace json = base::json;
namespace lk = ::livekit;
namespace wire = ::livekit::wire;
using tcp = asio::ip::tcp;
using Json = json::Value;
using lk::internal::WsPeer;

namespace {

auto log() { return base::log::get("sim_livekit::server"); }

using ::livekit::wire::flag;
using ::livekit::wire::num;
using ::livekit::wire::real;
using ::livekit::wire::str;

// A participant is speaking while one of its last 30 audio blocks (300 ms) was louder than this.
constexpr double kSpeakingLevel = 0.01;
constexpr int kSpeakingHold = 30;

// Query text as sent by clients; a malformed escape is kept as it stands.
std::string query_text(std::string_view s) {
  return base::percent_decode(s, true).value_or(std::string(s));
}

// A request target split at the first '?'. The query is decoded, the path is kept as it was sent.
struct Target {
  std::string path;
  std::map<std::string, std::string> query;
};

// "/rtc?room=a&x" gives the path "/rtc" and the entries room = "a" and x = "". When a key is
// repeated, the last one wins.
Target parse_target(std::string_view t) {
  Target out;
  size_t q = t.find('?');
  // Without a '?' q is npos, and substr then takes the whole target as the path.
  out.path = std::string(t.substr(0, q));
  if (q == std::string_view::npos) return out;
  std::string_view rest = t.substr(q + 1);
  while (!rest.empty()) {
    size_t amp = rest.find('&');
    std::string_view pair = rest.substr(0, amp);
    // The split is at the first '=', so further ones stay in the value: "a=b=c" stores "b=c" under
    // "a".
    size_t eq = pair.find('=');
    out.query[query_text(pair.substr(0, eq))] =
        eq == std::string_view::npos ? "" : query_text(pair.substr(eq + 1));
    // Leaving here matters: npos + 1 wraps to 0, so the step below would hand back the same rest
    // and the loop would not end.
    if (amp == std::string_view::npos) break;
    rest = rest.substr(amp + 1);
  }
  return out;
}

// A track exists from its publish message on, but carries no media until bind_tracks finds the
// section of the publisher connection that belongs to it. The two may come in either order.
struct Track {
  TrackSnapshot info;
  std::string cid;     // the client's id of the track: the msid its offer names
  // Zero until the track is first bound, so code that talks to the forwarder tests it first. Later
  // bindings of the same track keep the number.
  TrackId num = 0;     // the forwarder's name for it
  bool bound = false;  // a section of the publisher connection carries it
  // Meaningful once bound is set. It is compared with later offers to see whether the SSRCs or
  // rids changed, and it supplies the kind and codecs offered to subscribers.
  webrtc::SdpMedia section;
};

// The engine's transport runs its tasks on the server's I/O thread, so the connections share the
// server's state without locks.
class IoQueue : public webrtc::net::TaskQueue {
 public:
  explicit IoQueue(asio::io_context& io) : io_(io) {}
  // post does not run the task inside this call, so a task posted from a handler starts after that
  // handler has returned.
  void Post(std::function<void()> task) override { asio::post(io_, std::move(task)); }
  void PostDelayed(std::function<void()> task, std::chrono::microseconds delay) override {
    // The timer is captured by its own handler, which keeps it alive until it fires. If the wait
    // ends with an error, the task is dropped without running.
    auto timer = std::make_shared<asio::steady_timer>(io_, delay);
    timer->async_wait([timer, task = std::move(task)](beast::error_code ec) {
      if (!ec) task();
    });
  }
  bool IsCurrent() const override { return io_.get_executor().running_in_this_thread(); }

 private:
  // Held by reference, so the context has to outlive the queue. Impl declares io ahead of queue
  // for that reason.
  asio::io_context& io_;
};

// Taken from the steady clock, so that a change of the wall clock does not stretch or shrink the
// windows of the rate guards.
int64_t steady_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// Simulcast layers from the lowest: the usual rids in their order, others as offered.
int rid_rank(const std::string& rid) {
  if (rid == "q") return 0;
  if (rid == "h") return 1;
  if (rid == "f") return 2;
  // Unknown rids share one rank; the stable sort in bind_tracks then leaves them in the order of
  // the offer.
  return 3;
}

// A participant outlives its socket: after a lost connection it stays in the room without a
// session until it resumes or the grace time runs out. Callbacks hold it weakly or by number,
// since its own peer connections own those callbacks.
struct Participant {
  // Made afresh at each join and kept over a resume. A client has to name it to resume.
  std::string sid;
  std::string identity;
  std::string name;
  std::string metadata;
  lk::Attributes attributes;
  bool auto_subscribe = true;
  // Null while the connection is lost. Handlers compare it with their own socket, so that events
  // of a replaced socket are ignored.
  std::shared_ptr<WsPeer> session;
  uint64_t epoch = 0;  // bumped at every (re)attachment, so old timers know they are stale
  std::map<std::string, Track> tracks;
  // An entry does not mean that the track is subscribed: a track_setting message creates one too,
  // to remember the quality choice.
  std::map<std::string, SubscriptionSnapshot> subs;  // track sid -> our subscription
  // The last level above the speaking threshold. It stays as it is through the quiet blocks that
  // follow and sets the order of the speakers.
  double level = 0;
  // Starts at the limit, so a newcomer counts as silent until its first loud packet.
  int quiet_blocks = kSpeakingHold;
  std::optional<uint32_t> last_audio_timestamp;  // of its voice packets, 48 kHz
  // One promise for each stats script sent and not yet acknowledged, oldest first. The caller
  // blocks on it, so every way out of the room, a lost connection and the server's stop must
  // settle what is left here.
  std::vector<std::promise<base::Result<void>>> stats_acks;

  std::string token;  // the one it joined or last resumed with
  // Bad signal messages: more than 10 in 10 s and the participant is put out.
  RateGuard bad_messages{10, 10000, 1};
  // RTP on its publisher connection: past 4000 packets a second is dropped, for 3 s in a row it
  // is a flood and the participant is put out.
  RateGuard rtp_packets{4000, 1000, 3};

  // Media over peer connections, once the client asked for them.
  ParticipantId num = 0;
  // Set by start_rtc and cleared by end_rtc. While it is false, subscriptions are recorded but no
  // offer goes out.
  bool rtc = false;
  std::unique_ptr<ServerPeer> publisher_pc;
  std::unique_ptr<ServerPeer> subscriber_pc;
  // At most one offer is out at a time; changes made meanwhile are folded into a single later
  // offer through the two flags below.
  bool awaiting_answer = false;  // an offer of the subscriber connection is out
  bool offer_again = false;      // and another is due once it is answered
  bool restart_again = false;    // that one with an ICE restart
  std::map<std::string, std::string> down_mids;  // track sid -> mid on the subscriber connection
  std::map<std::string, uint32_t> down_ssrcs;    // track sid -> the SSRC it arrives with
  // Only counts up, so a mid once given on this connection is not given to another track.
  int next_mid = 1;
  // A reliable data packet went to it by the signal socket (its data channel was not open yet).
  bool reliable_data_on_socket = false;
};
using ParticipantPtr = std::shared_ptr<Participant>;

// A room stays in the map after its last participant left, until the empty timeout ends it or
// DeleteRoom erases it.
struct Room {
  std::string name;
  std::string sid;
  std::string metadata;
  // An identity has one entry: when it joins a second time, do_join removes the earlier
  // participant first.
  std::map<std::string, ParticipantPtr> participants;  // by identity
  std::vector<std::string> speakers;                   // as last announced
  // Reported as creation_time by ListRooms. A room that emptied and filled again within the
  // timeout keeps its sid but gets a new value here.
  int64_t call_started = 0;  // Unix seconds at which the room last went from empty to occupied
  // Set while nobody is in: the session ends when it is due, unless someone joins first.
  std::optional<base::async::Sleep> emptied;
  uint64_t emptied_epoch = 0;  // bumped at every start of that wait, so stale wakes know it
};

// Wakes the server's I/O thread when a room's empty wait is due. The wait is on base's clock, so
// tests move it with a paused clock; the posted step counts as activity until it has run, so an
// advance of that clock settles only after the room ended.
class RoomEmptyWake final : public base::async::WakeTarget {
 public:
  // `io` shares ownership with the server, which may be gone by the time the clock fires.
  RoomEmptyWake(std::weak_ptr<asio::io_context> io, std::function<void()> due)
      : io_(std::move(io)), due_(std::move(due)) {}
  void wake() override {
    // Both the clock and wait_while_empty may call wake; the exchange lets the first call through
    // and makes the others do nothing.
    if (fired_.exchange(true)) return;
    // The lock fails once the server is gone, and then there is no room left to end.
    auto io = io_.lock();
    if (!io) return;
    // Counted before the post, so there is no moment at which the step is queued but the clock
    // believes that nothing is going on.
    base::async::detail::activity_begin();
    struct Activity {
      // The end is tied to destruction, so it is counted both when the step ran and when it was
      // thrown away. Sharing one object keeps copies of the handler from counting it twice.
      ~Activity() { base::async::detail::activity_end(); }
    };
    // Never run when the server stops first: the step then ends with its queue.
    asio::post(*io, [due = due_, held = std::make_shared<Activity>()] { due(); });
  }

 private:
  std::weak_ptr<asio::io_context> io_;
  std::function<void()> due_;
  std::atomic<bool> fired_{false};
};

// A video track with codec "vp8" is shown as "video/vp8". An audio track is shown as "audio/pcm"
// whatever codec its publisher named.
Json track_json(const TrackSnapshot& t) {
  return Json{{"sid", t.sid},
              {"name", t.name},
              {"kind", t.kind == lk::TrackKind::Video ? "video" : "audio"},
              {"source", static_cast<int>(t.source)},
              {"muted", t.muted},
              {"simulcast", t.simulcast},
              {"width", t.width},
              {"height", t.height},
              {"mime_type", (t.kind == lk::TrackKind::Video ? "video/" : "audio/") +
                                (t.kind == lk::TrackKind::Video ? t.codec : std::string("pcm"))}};
}

// The full state of a participant as clients see it; updates carry all of it rather than a
// difference. The state differs from "active" when remove announces a departure.
Json participant_json(const Participant& p, const char* state = "active") {
  // Created as an empty object, and the tracks as an empty array, so that a participant with
  // neither is sent {} and [] instead of null.
  Json attrs = Json::object();
  for (auto& [k, v] : p.attributes) attrs[k] = v;
  Json tracks = Json::array();
  for (auto& [sid, t] : p.tracks) tracks.push_back(track_json(t.info));
  return Json{{"sid", p.sid},           {"identity", p.identity}, {"name", p.name},
              {"metadata", p.metadata}, {"attributes", attrs},    {"state", state},
              {"tracks", tracks}};
}

// The text is shared and constant, so broadcast can serialise a message once and queue the same
// string on many sockets.
std::shared_ptr<const std::string> text(const Json& j) {
  return std::make_shared<const std::string>(json::to_compact(j));
}

}  // namespace

// ---------------------------------------------------------------------------------------------

struct MediaServer::Impl : std::enable_shared_from_this<Impl>, ForwarderSink {
  explicit Impl(Options o) : options(std::move(o)), acceptor(io) {}

  Options options;
  // Declared ahead of the acceptor and the queue, which refer to it: members are destroyed in
  // reverse order, so the context goes after them.
  asio::io_context io;
  tcp::acceptor acceptor;
  std::thread thread;
  // The port really bound, which differs from options.port when that is 0. It is written before
  // the thread starts, so other threads can read it without a lock.
  uint16_t port = 0;

  // Everything below lives on the I/O thread.
  std::map<std::string, Room> rooms;
  // One rule for each operation; setting another replaces it.
  std::map<Op, Rule> rules;
  // Answers kept back by a Hold rule, in order of arrival, until release runs them.
  std::map<Op, std::vector<std::function<void()>>> held;
  // A watcher is dropped at the first notice it no longer takes.
  std::vector<base::async::mpsc::Sender<Notice>> watchers;
  // Atomic because forwarded_media reads it straight from the caller's thread.
  std::atomic<uint64_t> forwarded{0};
  // Holds the upgraded sockets, including those whose join is still held and that belong to no
  // participant yet. Being in here is also the test for whether such a socket is still open.
  std::set<std::shared_ptr<WsPeer>> sessions;
  // Kept so that the destructor can cancel the grace timers. The references are weak: a pending
  // wait owns its timer, and a finished one frees it.
  std::vector<std::weak_ptr<asio::steady_timer>> timers;

  // The forwarding of RTP between the participants' connections.
  IoQueue queue{io};
  // One certificate, shared by all peer connections of this server.
  std::shared_ptr<const webrtc::net::Certificate> certificate;
  Forwarder forwarder{this};
  // Raw pointers, so end_rtc has to erase an entry before its participant is destroyed.
  std::map<ParticipantId, Participant*> by_num;

  // Members the server-side API removed: the tokens they used, and any token of theirs issued
  // before the removal, are refused until they expire.
  struct Removal {
    int64_t at = 0;       // Unix seconds
    int64_t until = 0;    // when the last refused token expires
    std::set<std::string> tokens;
  };
  std::map<std::pair<std::string, std::string>, Removal> removed;  // by room and identity
  // Participants are numbered upwards and a number is not handed out again, so a late packet
  // cannot be taken for a newcomer's.
  ParticipantId next_participant = 1;
  // Starts at 1, because 0 in Track::num means that the forwarder does not know the track yet.
  TrackId next_track = 1;

  // ---- Plumbing

  template <class F>
  auto run(F fn) -> decltype(fn()) {
    using R = decltype(fn());
    // Runs fn on the I/O thread and blocks until it is done; the captures by reference hold
    // because this frame waits. It must not be called on the I/O thread, which would wait for a
    // step only it can run, nor after the context has stopped, when the step would stay queued.
    std::promise<R> p;
    auto f = p.get_future();
    asio::post(io, [&] {
      // A void result has no value to pass on, so the promise is set on its own after the call.
      if constexpr (std::is_void_v<R>) {
        fn();
        p.set_value();
      } else {
        p.set_value(fn());
      }
    });
    return f.get();
  }

  void notify(Notice n) {
    // Sending and tidying in one pass: a watcher whose send reports failure is removed.
    std::erase_if(watchers, [&](const auto& w) { return !w.send(n); });
  }

  // The answer a rule gives to the next `op`; consumes one use of it.
  Rule take_rule(Op op) {
    // A rule with times = 2 answers two calls: the first leaves 1, the second brings it to 0 and
    // erases the rule. A rule whose times is 0 from the start is not counted and stays until it is
    // replaced or cleared.
    auto it = rules.find(op);
    if (it == rules.end()) return Rule{};
    // Copied first, since the next line may erase the entry.
    Rule r = it->second;
    if (it->second.times > 0 && --it->second.times == 0) rules.erase(it);
    return r;
  }

  void hold(Op op, const std::string& room, const std::string& identity,
            std::function<void()> answer) {
    // The notice goes out after the answer is stored, so whoever sees it can call release and find
    // the answer there.
    held[op].push_back(std::move(answer));
    notify(Notice{.kind = Notice::Kind::Held, .room = room, .identity = identity, .op = op});
  }

  static void send(const ParticipantPtr& p, const Json& j) {
    // Without a socket the message is lost, not queued. do_resume makes up for that by sending the
    // current state anew.
    if (p->session) p->session->send(text(j));
  }

  // The pointer stays good while other rooms come and go, as map nodes do not move, but not beyond
  // the erasure of this room.
  Room* find_room(const std::string& name) {
    auto it = rooms.find(name);
    return it == rooms.end() ? nullptr : &it->second;
  }

  ParticipantPtr find(const std::string& room, const std::string& identity) {
    Room* r = find_room(room);
    if (!r) return nullptr;
    auto it = r->participants.find(identity);
    return it == r->participants.end() ? nullptr : it->second;
  }

  void broadcast(Room& room, const Json& j, const Participant* except) {
    // Serialised once for everybody. A null `except` means that no one is left out.
    auto msg = text(j);
    for (auto& [id, p] : room.participants) {
      if (p.get() != except && p->session) p->session->send(msg);
    }
  }

  // ---- Accepting connections

  void accept() {
    // The handler holds the server weakly, so a pending accept does not keep it alive. After each
    // connection, and after a failed accept too, it arms itself again; an aborted wait or a closed
    // acceptor ends the chain.
    acceptor.async_accept([weak = weak_from_this()](beast::error_code ec, tcp::socket socket) {
      auto self = weak.lock();
      if (!self || ec == asio::error::operation_aborted || !self->acceptor.is_open()) return;
      if (!ec) {
        beast::error_code ignored;
        // Signal messages are small and wait for answers, so they should not sit in the kernel to
        // be merged with later ones. A failure costs only delay and is ignored.
        socket.set_option(tcp::no_delay(true), ignored);
        self->serve_http(std::make_shared<beast::tcp_stream>(std::move(socket)));
      }
      self->accept();
    });
  }

  // The buffer and the request have to live as long as the read. They sit in a shared object that
  // the handler holds, and an upgrade uses the request again for the handshake.
  struct HttpState {
    beast::flat_buffer buffer;
    http::request<http::string_body> req;
  };

  void serve_http(std::shared_ptr<beast::tcp_stream> stream) {
    // One request is read per connection: it is either upgraded to a WebSocket or answered and
    // closed.
    auto st = std::make_shared<HttpState>();
    http::async_read(*stream, st->buffer, st->req,
                     [weak = weak_from_this(), stream, st](beast::error_code ec, size_t) {
                       auto self = weak.lock();
                       // On a read error nothing is answered; dropping the last reference to the
                       // stream closes the socket.
                       if (ec || !self) return;
                       self->route(std::move(stream), std::move(st));
                     });
  }

  void reply_http(const std::shared_ptr<beast::tcp_stream>& stream, http::status status,
                  const Json& body) {
    // The response must outlive the asynchronous write, so the completion handler holds it
    // together with the stream. 11 stands for HTTP/1.1.
    auto res = std::make_shared<http::response<http::string_body>>(status, 11);
    res->set(http::field::content_type, "application/json");
    res->set(http::field::connection, "close");
    res->body() = json::to_compact(body);
    // Sets the Content-Length from the body, so it has to come after the body was filled in.
    res->prepare_payload();
    http::async_write(*stream, *res, [stream, res](beast::error_code, size_t) {
      // The connection is shut whether or not the write worked, in line with the "close" header
      // above.
      beast::error_code ec;
      stream->socket().shutdown(tcp::socket::shutdown_both, ec);
      stream->socket().close(ec);
    });
  }

  void route(std::shared_ptr<beast::tcp_stream> stream, std::shared_ptr<HttpState> st) {
    Target target = parse_target(std::string_view(st->req.target().data(), st->req.target().size()));
    // A plain request to /rtc without the upgrade headers matches none of the branches and gets
    // the 404.
    if (target.path == "/rtc" && websocket::is_upgrade(st->req)) {
      serve_rtc(std::move(stream), std::move(st), std::move(target));
    } else if (target.path == "/twirp/livekit.RoomService/SendData" &&
               st->req.method() == http::verb::post) {
      // Tested ahead of the general prefix below, which matches this path as well and would send
      // it to a function that does not know SendData.
      serve_send_data(stream, st->req);
    } else if (target.path.rfind(kRoomService, 0) == 0 && st->req.method() == http::verb::post) {
      // What follows the prefix is the method name: "/twirp/livekit.RoomService/ListRooms" passes
      // "ListRooms".
      serve_room_service(stream, st->req, target.path.substr(kRoomService.size()));
    } else {
      reply_http(stream, http::status::not_found, Json{{"error", "not found"}});
    }
  }

  void serve_rtc(std::shared_ptr<beast::tcp_stream> stream, std::shared_ptr<HttpState> st,
                 Target target) {
    // The checks run while the connection is still plain HTTP, so a refusal reaches the client as
    // a status code. Looking up an absent parameter with [] gives an empty string, which the
    // checks treat as not given.
    auto claims = verify_token(options.secret, target.query["access_token"],
                               std::chrono::system_clock::now());
    auto refuse = [&](http::status status, std::string why) {
      log().info("join refused: {}", why);
      reply_http(stream, status, Json{{"error", why}});
    };
    if (!claims.ok()) return refuse(http::status::unauthorized, claims.error().to_string());
    if (!claims->room_join || claims->room.empty()) {
      return refuse(http::status::unauthorized, "permission denied: no join grant");
    }
    if (claims->identity.empty()) return refuse(http::status::unauthorized, "token has no identity");
    // Copied because the handshake finishes after this function has returned; the participant
    // remembers the token for a later removal.
    const std::string token = target.query["access_token"];
    if (auto r = removed.find({claims->room, claims->identity}); r != removed.end()) {
      // Two tests: the very tokens the removed participant used, and tokens whose validity began
      // before the removal. After a removal at 1000 a token valid from 999 is refused, and one
      // valid from 1000 passes unless it is on the list.
      if (r->second.tokens.contains(token) || claims->not_before < r->second.at)
        return refuse(http::status::unauthorized, "participant was removed from the room");
    }
    // The room parameter is optional; when it is given it must agree with the token, which decides
    // the room.
    if (auto asked = target.query["room"]; !asked.empty() && asked != claims->room) {
      return refuse(http::status::unauthorized, "invalid token: it is for another room");
    }
    bool resume = target.query["reconnect"] == "1";
    Op op = resume ? Op::Resume : Op::Join;
    if (resume) {
      auto p = find(claims->room, claims->identity);
      // The identity alone is not enough: someone who left and joined again under it has another
      // sid, and the older client must not take over that session.
      if (!p || p->sid != target.query["sid"]) {
        return refuse(http::status::not_found, "participant not found");
      }
    }
    // Taken only after the checks above, so a request refused for its token does not use up a
    // rule.
    Rule rule = take_rule(op);
    if (rule.answer == Answer::Refuse) {
      return refuse(static_cast<http::status>(rule.status), rule.message);
    }
    if (rule.answer == Answer::Drop) {
      beast::error_code ec;
      // Closed without a reply, so the client sees a broken connection rather than a refusal.
      stream->socket().close(ec);
      return;
    }
    // Only a literal "0" turns it off; a missing parameter means on.
    bool auto_subscribe = target.query["auto_subscribe"] != "0";
    // The socket moves into the WebSocket stream here, so from now on no HTTP reply can be sent.
    auto ws = std::make_shared<WsPeer::Stream>(std::move(*stream));
    // The handler takes the claims by copy and holds st, because the handshake reads the request
    // until it completes.
    ws->async_accept(st->req, [weak = weak_from_this(), ws, st, c = *claims, resume, rule,
                               auto_subscribe, token](beast::error_code ec) {
      auto self = weak.lock();
      if (ec || !self) return;
      auto peer = std::make_shared<WsPeer>(std::move(*ws), std::make_shared<lk::internal::ByteCounters>());
      // Registered at once, so that the destructor can abort the socket even while its join is
      // held.
      self->sessions.insert(peer);
      // Until the join is answered the connection only listens for its own end.
      peer->start(lk::internal::PeerHandlers{
          nullptr, nullptr, [weak, raw = peer.get()](bool) {
            // Identified by a raw pointer: a shared one would make the socket own itself through
            // its own handler.
            if (auto s = weak.lock()) s->forget_session(raw);
          }});
      auto answer = [weak, peer, c, resume, auto_subscribe, token]() {
        auto s = weak.lock();
        // A held answer may run long after the handshake. If the socket has closed by then it is
        // no longer in the set, and the join or resume is dropped.
        if (!s || !s->sessions.contains(peer)) return;
        if (resume) {
          s->do_resume(peer, c, token);
        } else {
          s->do_join(peer, c, auto_subscribe, token);
        }
      };
      // For a held rule the handshake is complete and the client is connected, but it gets no join
      // message until release.
      if (rule.answer == Answer::Hold) {
        self->hold(resume ? Op::Resume : Op::Join, c.room, c.identity, std::move(answer));
      } else {
        answer();
      }
    });
  }

  void forget_session(WsPeer* raw) {
    std::erase_if(sessions, [raw](const auto& s) { return s.get() == raw; });
  }

  // Makes `peer` the participant's current socket and replaces the handlers that only waited for
  // its end. Each new handler acts only while its socket is still the current one, so late input
  // from a replaced socket is ignored.
  void attach(const ParticipantPtr& p, const std::shared_ptr<WsPeer>& peer) {
    p->session = peer;
    // Voids the grace timer of an earlier loss, which compares its own epoch with this one.
    uint64_t epoch = ++p->epoch;
    std::weak_ptr<Impl> weak = weak_from_this();
    std::weak_ptr<Participant> wp = p;
    WsPeer* raw = peer.get();
    peer->set_handlers(lk::internal::PeerHandlers{
        [weak, wp, raw](std::string&& t) {
          auto s = weak.lock();
          auto p = wp.lock();
          if (s && p && p->session.get() == raw) s->on_text(p, std::move(t));
        },
        [weak, wp, raw](std::string&& b) {
          auto s = weak.lock();
          auto p = wp.lock();
          if (s && p && p->session.get() == raw)
            s->bad_input(p, "message", "a binary message: media goes over the peer connections");
        },
        [weak, wp, raw, epoch](bool) {
          auto s = weak.lock();
          if (!s) return;
          // The socket is forgotten in either case. It counts as a lost connection only while it
          // is still the current one: remove resets the session first, so a deliberate close does
          // not start a grace period.
          s->forget_session(raw);
          if (auto p = wp.lock(); p && p->session.get() == raw) s->connection_lost(p, epoch);
        },
    });
  }

  // ---- Joining, leaving, resuming

  Room& room_for(const std::string& name) {
    // An existing room is returned untouched, also one that is waiting out its empty timeout; only
    // a new one gets a sid.
    auto [it, created] = rooms.try_emplace(name);
    if (created) {
      it->second.name = name;
      it->second.sid = base::random_id("RM_");
      log().info("room {} created ({})", name, it->second.sid);
    }
    return it->second;
  }

  // The room's session ends once it has been empty for the empty timeout; the next join then
  // opens a new one.
  void wait_while_empty(Room& room) {
    // Names this particular wait. If the room fills and empties again, the next wait has a higher
    // number and a late wake of this one is recognised as stale.
    const uint64_t epoch = ++room.emptied_epoch;
    auto self = shared_from_this();
    // Captures the name and not the room, which may be erased before the wait is over.
    auto due = [weak = std::weak_ptr<Impl>(self), name = room.name, epoch] {
      if (auto s = weak.lock()) s->end_if_still_empty(name, epoch);
    };
    // An aliasing pointer: it points at io but shares ownership with the whole server. The wake
    // target keeps only a weak form of it, so the wait does not prolong the server's life.
    auto wake = std::make_shared<RoomEmptyWake>(std::shared_ptr<asio::io_context>(self, &io),
                                                std::move(due));
    // Kept in the room, so that resetting or erasing it also drops the sleep.
    room.emptied.emplace(base::async::clock::now() + options.empty_timeout);
    base::async::Waker waker(wake);
    base::async::Context cx{waker};
    // Polling registers the waker. If the time is already up, nobody will call it, so it is called
    // here. Even then the room ends in a posted step, and callers such as remove can go on using
    // `room`.
    if (room.emptied->poll(cx)) wake->wake();
  }

  void end_if_still_empty(const std::string& name, uint64_t epoch) {
    Room* room = find_room(name);
    // Ends the room only if this very wait is still the current one. With epoch 1 from the first
    // emptying, a join and a leave start epoch 2, and a wake for 1 returns here.
    if (!room || !room->emptied || room->emptied_epoch != epoch || !room->participants.empty()) {
      return;
    }
    log().info("room {} ended ({}): empty for {} ms", name, room->sid,
               options.empty_timeout.count());
    rooms.erase(name);
  }

  void do_join(const std::shared_ptr<WsPeer>& peer, const TokenClaims& c, bool auto_subscribe,
               const std::string& token) {
    Room& room = room_for(c.room);
    // The older participant goes first. If it was alone, remove starts the empty wait, which the
    // reset below then cancels; hence the order.
    if (auto old = room.participants.find(c.identity); old != room.participants.end()) {
      log().info("{} joined {} again: the older connection goes", c.identity, c.room);
      remove(room, old->second, lk::DisconnectReason::DuplicateIdentity, true);
    }
    room.emptied.reset();  // a join within the empty timeout keeps the session
    // Asked after the duplicate was removed, so a sole participant that joins again starts a new
    // call time.
    if (room.participants.empty()) {
      room.call_started = std::chrono::duration_cast<std::chrono::seconds>(
                              std::chrono::system_clock::now().time_since_epoch())
                              .count();
    }
    auto p = std::make_shared<Participant>();
    p->sid = base::random_id("PA_");
    p->identity = c.identity;
    p->name = c.name;
    p->auto_subscribe = auto_subscribe;
    p->num = next_participant++;
    p->token = token;
    // Entered before any media can flow, since the forwarder reaches a participant's connections
    // by this number.
    by_num[p->num] = p.get();
    room.participants[c.identity] = p;
    // Must come before the first send, which needs a session to write to.
    attach(p, peer);

    Json others = Json::array();
    for (auto& [id, o] : room.participants) {
      if (o != p) others.push_back(participant_json(*o));
    }
    Json room_json = {{"name", room.name}, {"metadata", room.metadata}};
    // With late_room_sid the join message leaves the sid out, and the room_update right after it
    // delivers it.
    if (!options.late_room_sid) room_json["sid"] = room.sid;
    send(p, Json{{"type", "join"},
                 {"room", room_json},
                 {"participant", participant_json(*p)},
                 {"other_participants", others},
                 {"server", {{"version", options.version}, {"id", options.node_id}}},
                 {"single_peer_connection", options.single_peer_connection}});
    if (options.late_room_sid) {
      send(p, Json{{"type", "room_update"},
                   {"room", {{"name", room.name}, {"sid", room.sid}, {"metadata", room.metadata}}}});
    }
    // The newcomer is left out, as its own state was part of the join message.
    broadcast(room, Json{{"type", "participant_update"}, {"participants", {participant_json(*p)}}},
              p.get());
    // The rtc flag is still false here, so these calls only record the subscriptions and tell the
    // client. start_rtc below then puts them all into one offer.
    if (p->auto_subscribe) {
      for (auto& [id, o] : room.participants) {
        if (o == p) continue;
        for (auto& [tsid, t] : o->tracks) subscribe(p, *o, tsid, true);
      }
    }
    start_rtc(room, p);
    log().info("{} joined room {}", c.identity, c.room);
    notify(Notice{.kind = Notice::Kind::Joined, .room = room.name, .identity = c.identity});
  }

  void do_resume(const std::shared_ptr<WsPeer>& peer, const TokenClaims& c,
                 const std::string& token) {
    // Looked up again, since a held resume can run after the participant was removed.
    Room* room = find_room(c.room);
    auto p = find(c.room, c.identity);
    if (!room || !p) {
      // Sent on the socket itself, as it was not attached to any participant.
      peer->send_text(json::to_compact(Json{{"type", "leave"},
                                            {"reason", int(lk::DisconnectReason::StateMismatch)}}));
      peer->close();
      return;
    }
    // An older socket that has not noticed its end yet is cut. By the time its close is handled,
    // attach has installed the new one, so it is not reported as a lost connection.
    if (p->session && p->session != peer) p->session->abort();
    p->token = token;
    attach(p, peer);
    Json others = Json::array();
    for (auto& [id, o] : room->participants) {
      if (o != p) others.push_back(participant_json(*o));
    }
    send(p, Json{{"type", "reconnect"},
                 {"room", {{"name", room->name}, {"sid", room->sid}, {"metadata", room->metadata}}},
                 {"participant", participant_json(*p)},
                 {"other_participants", others}});
    // Subscriptions made while the connection was away are told again.
    for (auto& [tsid, sub] : p->subs) {
      if (!sub.subscribed) continue;
      // The publisher is found by looking through the room, because a subscription stores only the
      // track's sid. If no one has the track any more, nothing is said about it.
      for (auto& [id, o] : room->participants) {
        if (o->tracks.contains(tsid)) {
          send(p, Json{{"type", "subscription"},
                       {"participant", o->identity},
                       {"track_sid", tsid},
                       {"subscribed", true}});
        }
      }
    }
    // The subscriber connection checks again with new credentials; an offer that was out when
    // the socket dropped is offered again with them.
    if (p->rtc && p->subscriber_pc) {
      // With awaiting_answer still set, offer_down would merely queue the offer and wait for an
      // answer to the one sent on the old socket. The pending flags go too, as this offer lists
      // everything and restarts ICE anyway.
      p->awaiting_answer = false;
      p->offer_again = false;
      p->restart_again = false;
      offer_down(p, true);
    }
    log().info("{} resumed in room {}", c.identity, c.room);
    notify(Notice{.kind = Notice::Kind::Resumed, .room = room->name, .identity = c.identity});
  }

  // Takes the participant out of the room and tells the others; `tell` sends it a leave first.
  void remove(Room& room, ParticipantPtr p, std::optional<lk::DisconnectReason> tell, bool close) {
    // p is taken by value because a caller may pass the map's own pointer, which this erase
    // destroys.
    room.participants.erase(p->identity);
    // Stops the forwarding and closes the peer connections before the others hear of the
    // departure.
    end_rtc(p);
    if (p->session) {
      if (tell) {
        // The leave has to be queued before the close, or the client would not learn the reason.
        send(p, Json{{"type", "leave"}, {"reason", static_cast<int>(*tell)}, {"can_reconnect", false}});
      }
      if (close) p->session->close();
      // Cleared so that the close event arriving later no longer matches the current session and
      // is not treated as a loss.
      p->session.reset();
    }
    // Their acknowledgement can no longer come, and a thread may be blocked on each of them.
    for (auto& ack : p->stats_acks) ack.set_value(base::Error("the participant left"));
    p->stats_acks.clear();
    for (auto& [id, o] : room.participants) {
      // All of the leaver's tracks are retired first, then each remaining participant gets one
      // offer for the lot.
      for (auto& [tsid, t] : p->tracks) retire_down(o, tsid);
      if (!p->tracks.empty()) offer_down(o);
    }
    broadcast(room,
              Json{{"type", "participant_update"},
                   {"participants", {participant_json(*p, "disconnected")}}},
              nullptr);
    // Runs after the erase, so a participant that left while speaking drops out of the list.
    update_speakers(room);
    log().info("{} left room {}", p->identity, room.name);
    if (room.participants.empty()) wait_while_empty(room);
    notify(Notice{.kind = Notice::Kind::Left, .room = room.name, .identity = p->identity});
  }

  // The participant stays in the room and its tracks stay published; only the session is gone. It
  // is removed if no resume follows within the grace time.
  void connection_lost(const ParticipantPtr& p, uint64_t epoch) {
    p->session.reset();
    std::string room_name;
    for (auto& [name, r] : rooms) {
      // Compared by pointer as well as by identity, so that a newer participant of the same name
      // is not mistaken for this one.
      if (auto it = r.participants.find(p->identity); it != r.participants.end() && it->second == p) {
        room_name = name;
      }
    }
    if (room_name.empty()) return;
    notify(Notice{.kind = Notice::Kind::ConnectionLost, .room = room_name, .identity = p->identity});
    for (auto& ack : p->stats_acks) ack.set_value(base::Error("the connection was lost"));
    p->stats_acks.clear();
    auto timer = std::make_shared<asio::steady_timer>(io, options.resume_grace);
    // Finished timers are swept here, which keeps the list from growing with each lost connection.
    std::erase_if(timers, [](const auto& w) { return w.expired(); });
    timers.push_back(timer);
    std::weak_ptr<Impl> weak = weak_from_this();
    timer->async_wait([weak, timer, p, epoch, room_name](beast::error_code ec) {
      auto s = weak.lock();
      // A resume raises the epoch: a loss at epoch 1 followed by a resume leaves 2, so this timer
      // does nothing, even if the connection has been lost again by then.
      if (ec || !s || p->epoch != epoch || p->session) return;
      if (Room* r = s->find_room(room_name); r && r->participants.contains(p->identity) &&
                                              r->participants[p->identity] == p) {
        // No reason is passed, since there is no socket to send a leave on.
        s->remove(*r, p, std::nullopt, false);
      }
    });
  }

  Room* room_of(const Participant& p) {
    for (auto& [name, r] : rooms) {
      auto it = r.participants.find(p.identity);
      // Matched by address: a participant that was removed or replaced under the same identity
      // yields null, which callers take as "no longer in a room".
      if (it != r.participants.end() && it->second.get() == &p) return &r;
    }
    return nullptr;
  }

  // ---- Messages

  void respond(const ParticipantPtr& p, int64_t id, bool ok, const std::string& error,
               Json extra = Json::object()) {
    Json r = {{"type", "response"}, {"request_id", id}, {"ok", ok}};
    if (!ok) r["error"] = error;
    // Copied in last, so an extra field replaces a standard one of the same name.
    for (auto it = extra.begin(); it != extra.end(); ++it) r[it.key()] = it.value();
    send(p, r);
  }

  // Applies `rule` to a request: true when the caller should answer it now.
  bool scripted(Op op, Room& room, const ParticipantPtr& p, int64_t id,
                std::function<void()> answer) {
    // Uses up one count of the rule with each request, whatever the outcome.
    Rule rule = take_rule(op);
    switch (rule.answer) {
      case Answer::Normal:
        return true;
      case Answer::Hold:
        hold(op, room.name, p->identity, std::move(answer));
        return false;
      case Answer::Refuse:
        // An offer is not answered by a "response" message, so its refusal goes out as an error
        // that names it.
        if (op == Op::Offer) {
          send(p, Json{{"type", "error"}, {"what", "offer"}, {"message", rule.message}});
        } else {
          respond(p, id, false, rule.message);
        }
        notify(Notice{.kind = Notice::Kind::Answered, .room = room.name, .identity = p->identity, .op = op});
        return false;
      case Answer::Drop:
        // The client gets no answer and watchers get no notice.
        return false;
    }
    return true;
  }

  void on_text(const ParticipantPtr& p, std::string&& t) {
    // Text that is not a JSON object counts towards the limit of bad messages.
    auto parsed = json::parse(t);
    if (!parsed.ok() || !parsed->is_object()) return bad_input(p, "message", "not a JSON object");
    Json msg = std::move(*parsed);
    Room* room = room_of(*p);
    // The participant was taken out of its room in the meantime; the message is dropped without an
    // error.
    if (!room) return;
    std::string type = str(msg, "type");
    int64_t id = num(msg, "request_id");
    std::weak_ptr<Participant> wp = p;
    std::string room_name = room->name;
    // A held answer runs later, when the participant may be gone.
    auto later = [this, wp, room_name](auto fn) {
      return [this, wp, room_name, fn]() {
        auto q = wp.lock();
        Room* r = find_room(room_name);
        if (q && r && r->participants.contains(q->identity) && r->participants[q->identity] == q) {
          fn(*r, q);
        }
      };
    };
    if (type == "update_participant") {
      // The message is copied into the closure, which may outlive this call. Immediate and held
      // requests run the same closure, so both behave alike.
      auto act = [this, msg, id](Room& r, const ParticipantPtr& q) { update_participant(r, q, msg, id); };
      if (scripted(Op::UpdateParticipant, *room, p, id, later(act))) act(*room, p);
    } else if (type == "publish") {
      auto act = [this, msg, id](Room& r, const ParticipantPtr& q) { publish(r, q, msg, id); };
      if (scripted(Op::Publish, *room, p, id, later(act))) act(*room, p);
    } else if (type == "unpublish") {
      unpublish(*room, p, str(msg, "track_sid"), id);
    } else if (type == "mute") {
      auto it = p->tracks.find(str(msg, "track_sid"));
      // The map searched is the sender's own, so a client cannot mute someone else's track.
      if (it == p->tracks.end()) return bad_input(p, "mute", "a track it did not publish");
      it->second.info.muted = flag(msg, "muted");
      broadcast(*room, Json{{"type", "participant_update"}, {"participants", {participant_json(*p)}}},
                p.get());
      notify(Notice{.kind = Notice::Kind::Muted, .room = room->name, .identity = p->identity,
                    .track_sid = it->first, .muted = it->second.info.muted});
    } else if (type == "subscribe") {
      auto publisher = find(room->name, str(msg, "participant"));
      std::string tsid = str(msg, "track_sid");
      bool want = flag(msg, "subscribe");
      // An unknown track is answered with subscribed = false and an error, but is not counted as a
      // bad message: the track may have ended while the request was on its way.
      if (!publisher || !publisher->tracks.contains(tsid)) {
        send(p, Json{{"type", "subscription"}, {"participant", str(msg, "participant")},
                     {"track_sid", tsid}, {"subscribed", false}, {"error", "track not found"}});
        return;
      }
      subscribe(p, *publisher, tsid, want);
      notify(Notice{.kind = Notice::Kind::Subscription, .room = room->name, .identity = p->identity,
                    .track_sid = tsid, .subscribed = want});
    } else if (type == "track_setting") {
      std::string tsid = str(msg, "track_sid");
      // Creates the entry if there is none, so a choice made before the track is bound is kept;
      // subscribe_down passes it on later.
      auto& sub = p->subs[tsid];
      sub.enabled = flag(msg, "enabled", true);
      // Clamped before the cast, so the enum stays in range: 7 becomes 2, -1 becomes 0, and a
      // missing value is 2.
      sub.quality = static_cast<lk::VideoQuality>(std::clamp<int64_t>(num(msg, "quality", 2), 0, 2));
      for (auto& [oid, o] : room->participants) {
        auto t = o->tracks.find(tsid);
        // A track without a number is unknown to the forwarder, so there is nothing to tell it
        // yet.
        if (o == p || t == o->tracks.end() || !t->second.num) continue;
        forwarder.SetWish(p->num, t->second.num,
                          DownTrackWish{sub.enabled, static_cast<int>(sub.quality)}, steady_ms());
      }
      notify(Notice{.kind = Notice::Kind::TrackSetting, .room = room->name, .identity = p->identity,
                    .track_sid = tsid, .subscribed = sub.subscribed, .enabled = sub.enabled,
                    .quality = static_cast<int>(sub.quality)});
    } else if (type == "offer") {
      auto act = [this, sdp = str(msg, "sdp")](Room& r, const ParticipantPtr& q) { on_offer(r, q, sdp); };
      if (scripted(Op::Offer, *room, p, id, later(act))) act(*room, p);
    } else if (type == "restart_ice") {
      // The client lost its path for a moment: the subscriber connection checks again too.
      offer_down(p, true);
      notify(Notice{.kind = Notice::Kind::IceRestart, .room = room->name, .identity = p->identity});
    } else if (type == "answer") {
      on_answer(p, str(msg, "sdp"));
    } else if (type == "trickle") {
      on_trickle(p, msg);
    } else if (type == "data") {
      relay_data(*room, p.get(), msg);
    } else if (type == "leave") {
      // The client asked to go, so no leave is sent back; the socket is just closed.
      remove(*room, p, std::nullopt, true);
    } else if (type == "ack" && str(msg, "what") == "stats_script") {
      // Acknowledgements carry no number here: each one settles the oldest script still waiting.
      // One that comes with none waiting is ignored.
      if (!p->stats_acks.empty()) {
        p->stats_acks.front().set_value(base::ok());
        p->stats_acks.erase(p->stats_acks.begin());
      }
    } else if (type != "ack" && type != "ping") {
      bad_input(p, "message", "unknown message type \"" + type + "\"");
    }
  }

  void update_participant(Room& room, const ParticipantPtr& p, const Json& msg, int64_t id) {
    // A partial update: keys that are not named keep their values, an empty string deletes its
    // key, and values that are not strings are skipped. {"a":"1","b":""} sets a and removes b.
    if (auto a = msg.find("attributes"); a != msg.end() && a->is_object()) {
      for (auto it = a->begin(); it != a->end(); ++it) {
        if (!it.value().is_string()) continue;
        std::string v = it.value().get<std::string>();
        if (v.empty()) {
          p->attributes.erase(it.key());
        } else {
          p->attributes[it.key()] = v;
        }
      }
    }
    if (auto m = msg.find("metadata"); m != msg.end() && m->is_string()) p->metadata = *m;
    if (auto n = msg.find("name"); n != msg.end() && n->is_string()) p->name = *n;
    // Everyone, the participant included, sees the update before the answer.
    broadcast(room, Json{{"type", "participant_update"}, {"participants", {participant_json(*p)}}},
              nullptr);
    respond(p, id, true, "");
    notify(Notice{.kind = Notice::Kind::Answered, .room = room.name, .identity = p->identity,
                  .op = Op::UpdateParticipant});
  }

  void publish(Room& room, const ParticipantPtr& p, const Json& msg, int64_t id) {
    TrackSnapshot t;
    // A client publishing again after a reconnect asks for its track's old sid, so that the
    // others' subscriptions and quality choices still name it; granted while nobody holds it.
    std::string again = str(msg, "sid");
    // An empty or malformed sid fails the test as well, so a first publication gets a random one.
    t.sid = sid_free(again) ? again : base::random_id("TR_");
    t.cid = str(msg, "cid");
    t.name = str(msg, "name");
    t.kind = str(msg, "kind") == "video" ? lk::TrackKind::Video : lk::TrackKind::Audio;
    // The clamp keeps the cast within the enum: 9 becomes 4, a negative value 0.
    t.source = static_cast<lk::TrackSource>(std::clamp<int64_t>(num(msg, "source"), 0, 4));
    t.muted = flag(msg, "muted");
    t.simulcast = flag(msg, "simulcast");
    t.width = static_cast<uint32_t>(num(msg, "width"));
    t.height = static_cast<uint32_t>(num(msg, "height"));
    t.codec = str(msg, "codec", "vp8");
    t.max_bitrate = static_cast<uint64_t>(num(msg, "max_bitrate"));
    t.max_framerate = real(msg, "max_framerate");
    t.audio_max_bitrate = static_cast<uint64_t>(num(msg, "audio_max_bitrate"));
    t.dtx = flag(msg, "dtx");
    t.red = flag(msg, "red");
    t.stream = str(msg, "stream");
    t.degradation = str(msg, "degradation");
    t.encoder_backend = static_cast<int>(num(msg, "backend"));
    t.preconnect_buffer = flag(msg, "preconnect_buffer");
    p->tracks[t.sid] = Track{t};
    // Kept beside the snapshot because bind_tracks matches the offer's sections against it.
    p->tracks[t.sid].cid = str(msg, "cid");
    // If the offer came before this message, its section is already waiting and is bound now.
    // Otherwise on_offer does the binding.
    if (p->publisher_pc) bind_tracks(room, p);
    respond(p, id, true, "", Json{{"track", track_json(t)}});
    broadcast(room, Json{{"type", "participant_update"}, {"participants", {participant_json(*p)}}},
              p.get());
    // bind_tracks reaches just those who already had a subscription; this brings in the
    // participants that subscribe to everything.
    for (auto& [oid, o] : room.participants) {
      if (o != p && o->auto_subscribe) subscribe(o, *p, t.sid, true);
    }
    notify(Notice{.kind = Notice::Kind::Published, .room = room.name, .identity = p->identity,
                  .track_sid = t.sid});
    notify(Notice{.kind = Notice::Kind::Answered, .room = room.name, .identity = p->identity,
                  .op = Op::Publish});
  }

  // Whether `sid` has the form of a track sid and no track on this server has it.
  bool sid_free(const std::string& sid) const {
    // At least one character has to follow the "TR_", and the whole is limited to 64.
    if (sid.size() < 4 || sid.size() > 64 || sid.rfind("TR_", 0) != 0) return false;
    for (char ch : sid) {
      // isalnum is undefined for negative values, which a plain char may hold, hence the cast.
      if (!std::isalnum(static_cast<unsigned char>(ch)) && ch != '_') return false;
    }
    // Searches all rooms, since a track sid is meant to be unique on the whole server.
    for (const auto& [name, r] : rooms) {
      for (const auto& [id, o] : r.participants) {
        if (o->tracks.contains(sid)) return false;
      }
    }
    return true;
  }

  void unpublish(Room& room, const ParticipantPtr& p, const std::string& tsid, int64_t id) {
    auto it = p->tracks.find(tsid);
    // Only the sender's own tracks are looked at, so another participant's sid gets the same error
    // as an unknown one.
    if (it == p->tracks.end()) {
      respond(p, id, false, "no such track");
      return;
    }
    // Has to come before the erase, which loses the forwarder's number.
    if (it->second.num) forwarder.RemoveTrack(it->second.num);
    p->tracks.erase(it);
    for (auto& [oid, o] : room.participants) {
      // Read before retire_down, which renames the entry. Only a participant with a section for
      // the track needs a new offer.
      bool sent = o->down_mids.contains(tsid);
      retire_down(o, tsid);
      if (sent) offer_down(o);
    }
    respond(p, id, true, "");
    broadcast(room, Json{{"type", "participant_update"}, {"participants", {participant_json(*p)}}},
              p.get());
    notify(Notice{.kind = Notice::Kind::Unpublished, .room = room.name, .identity = p->identity,
                  .track_sid = tsid});
  }

  void subscribe(const ParticipantPtr& subscriber, const Participant& publisher,
                 const std::string& tsid, bool want) {
    auto& sub = subscriber->subs[tsid];
    // Recorded first, because offer_down reads it to decide whether the section is active. Before
    // rtc is set the record is all there is, and start_rtc acts on it later.
    sub.subscribed = want;
    if (subscriber->rtc) {
      auto t = publisher.tracks.find(tsid);
      if (want) {
        subscribe_down(subscriber, publisher, tsid);
      } else if (t != publisher.tracks.end() && t->second.num) {
        // Stops the forwarding but leaves the mid and SSRC in place, so a later subscription uses
        // the same section again.
        forwarder.Unsubscribe(subscriber->num, t->second.num);
      }
      offer_down(subscriber);
    }
    send(subscriber, Json{{"type", "subscription"},
                          {"participant", publisher.identity},
                          {"track_sid", tsid},
                          {"subscribed", want}});
  }

  // Sends a data packet to its destinations; `from` null means the server side.
  void relay_data(Room& room, const Participant* from, const Json& msg) {
    // An empty set means everyone but the sender.
    std::set<std::string> to;
    if (auto d = msg.find("destinations"); d != msg.end() && d->is_array()) {
      for (const Json& v : *d) {
        if (v.is_string()) to.insert(v.get<std::string>());
      }
    }
    // The payload goes through in the encoding it came in. A missing kind counts as 1, which is
    // reliable.
    Json out = {{"type", "data"}, {"payload", str(msg, "payload")}, {"kind", num(msg, "kind", 1)}};
    if (auto t = msg.find("topic"); t != msg.end() && t->is_string()) out["topic"] = *t;
    // The sender is whoever this connection belongs to, whatever the message claims.
    if (from) out["participant"] = from->identity;
    const bool reliable = num(msg, "kind", 1) != 0;
    auto bytes = text(out);
    for (auto& [id, p] : room.participants) {
      // With a null `from` this matches nobody, so a packet from the server side reaches the whole
      // room.
      if (p.get() == from) continue;
      if (!to.empty() && !to.contains(id)) continue;
      // The subscriber connection's data channel where it is open, else the signal socket. The
      // two may deliver in either order: reliable packets stay on the socket once one took it,
      // so that they arrive in the order they were sent.
      const bool by_channel = !(reliable && p->reliable_data_on_socket);
      // A packet the channel does not take falls through to the signal socket below.
      if (by_channel && p->subscriber_pc && p->subscriber_pc->channel_open() &&
          p->subscriber_pc->SendMessage(
              {reinterpret_cast<const uint8_t*>(bytes->data()), bytes->size()}, false))
        continue;
      if (p->session) {
        // Sticky for reliable packets: once one went by the socket, the later ones follow it
        // there. A lossy packet leaves the flag as it was.
        p->reliable_data_on_socket |= reliable;
        p->session->send(bytes);
      }
    }
    notify(Notice{.kind = Notice::Kind::Data, .room = room.name,
                  .identity = from ? from->identity : "", .topic = str(msg, "topic")});
  }

  // ---- Peer connections

  // ForwarderSink, on the I/O thread.
  bool SendRtp(ParticipantId to, std::span<const uint8_t> packet) override {
    auto it = by_num.find(to);
    // False tells the forwarder that the packet did not go out; the counter rises only for packets
    // the connection took.
    if (it == by_num.end() || !it->second->subscriber_pc) return false;
    if (!it->second->subscriber_pc->SendRtp(packet)) return false;
    forwarded.fetch_add(1);
    return true;
  }
  void SendRtcpToSubscriber(ParticipantId to, std::span<const uint8_t> packet) override {
    auto it = by_num.find(to);
    if (it != by_num.end() && it->second->subscriber_pc) it->second->subscriber_pc->SendRtcp(packet);
  }
  void SendRtcpToPublisher(ParticipantId to, std::span<const uint8_t> packet) override {
    auto it = by_num.find(to);
    if (it != by_num.end() && it->second->publisher_pc) it->second->publisher_pc->SendRtcp(packet);
  }
  bool CanReceive(ParticipantId to) override {
    auto it = by_num.find(to);
    // Merely having a connection is not enough: until it is connected there is nowhere to send to.
    return it != by_num.end() && it->second->subscriber_pc &&
           it->second->subscriber_pc->state() == webrtc::net::TransportState::kConnected;
  }

  std::unique_ptr<ServerPeer> make_pc(const ParticipantPtr& p, ServerPeer::Side side) {
    // The participant owns the connection and the connection owns these callbacks, so a strong
    // pointer here would keep both alive for ever.
    std::weak_ptr<Participant> wp = p;
    ServerPeer::Callbacks cb;
    ParticipantId num = p->num;
    if (side == ServerPeer::Side::kPublisher) {
      cb.on_rtp = [this, num, wp](std::span<const uint8_t> b) {
        const int64_t now = steady_ms();
        auto q = wp.lock();
        if (!q) return;
        if (!q->rtp_packets.admit(now)) {
          // Once the participant is out of its room nothing more is reported; packets still
          // arriving are just dropped.
          if (q->rtp_packets.flooding() && room_of(*q)) {
            bad_input(q, "media", "packet flood");
            put_out(q, "packet flood");
          }
          return;
        }
        // The level the sender wrote into its audio packets: the speakers, without decoding.
        if (q->publisher_pc) {
          auto view = webrtc::rtp::parse_rtp(b);
          if (view.ok()) {
            if (auto level = view->audio_level(q->publisher_pc->extensions())) {
              // A packet holds 10 ms or more of voice: the quiet is counted in 10 ms blocks.
              int blocks = 2;
              if (q->last_audio_timestamp) {
                // Unsigned subtraction, so the step stays right when the timestamp wraps past 32
                // bits.
                const uint32_t step = view->timestamp - *q->last_audio_timestamp;
                // At 48 kHz 10 ms is 480 ticks: a step of 960 gives 2 blocks. A repeated timestamp
                // counts as 1, and a gap of a second, 100 blocks, is cut to 12 so that one packet
                // cannot use up the whole hold.
                blocks = std::clamp(int(step / 480), 1, 12);
              }
              q->last_audio_timestamp = view->timestamp;
              if (Room* room = room_of(*q)) {
                // The header gives the level in decibels below full scale: 20 becomes 0.1, which
                // counts as speech, and 60 becomes 0.001, which does not.
                heard(*room, *q, std::pow(10.0, -*level / 20.0), blocks);
              }
            }
          }
        }
        // Reached by each admitted packet, also one that has no level or could not be parsed here.
        forwarder.OnPublisherRtp(num, b, now);
      };
      cb.on_rtcp = [this, num](std::span<const uint8_t> b) {
        forwarder.OnPublisherRtcp(num, b, steady_ms());
      };
    } else {
      cb.on_rtcp = [this, num](std::span<const uint8_t> b) {
        forwarder.OnSubscriberRtcp(num, b, steady_ms());
      };
      // Key frames asked for before the connection was up would have been lost.
      cb.on_state = [this, num](webrtc::net::TransportState state) {
        if (state == webrtc::net::TransportState::kConnected)
          forwarder.SubscriberReady(num, steady_ms());
      };
      cb.on_channel_open = [this, wp] {
        auto q = wp.lock();
        Room* room = q ? room_of(*q) : nullptr;
        if (room) {
          notify(Notice{.kind = Notice::Kind::ChannelOpen, .room = room->name,
                        .identity = q->identity});
        }
      };
    }
    // Data messages come on either connection's channel, as the same JSON as on the socket.
    cb.on_message = [this, wp](std::span<const uint8_t> m, bool) {
      auto q = wp.lock();
      if (!q) return;
      Room* room = room_of(*q);
      auto parsed = json::parse(std::string_view(reinterpret_cast<const char*>(m.data()), m.size()));
      // Unlike on the signal socket, a message of another kind is dropped without an error and
      // without counting against the sender.
      if (!room || !parsed.ok() || !parsed->is_object() || str(*parsed, "type") != "data") {
        log().info("{}: a data channel message that is no data packet, dropped", q->identity);
        return;
      }
      relay_data(*room, q.get(), *parsed);
    };
    auto made = ServerPeer::Create(&queue, certificate, side, std::move(cb));
    if (!made.ok()) {
      log().error("no connection for {}: {}", p->identity, made.error().to_string());
      // Callers have to check for null: on_offer reports it to the client, offer_down gives up
      // quietly.
      return nullptr;
    }
    return std::move(*made);
  }

  // Bad input: an error to the client, and out of the room when it keeps on. The others'
  // media does not wait for any of it.
  void bad_input(const ParticipantPtr& p, const std::string& what, const std::string& why) {
    // May end in the removal of the participant, so a caller should return right after it instead
    // of going on with the room.
    log().info("{}: {} refused: {}", p->identity, what, why);
    send(p, Json{{"type", "error"}, {"what", what}, {"message", why}});
    // The return value is not needed: the call is made to count the message, and flooding tells
    // whether the count went too far.
    p->bad_messages.admit(steady_ms());
    if (p->bad_messages.flooding()) put_out(p, "too many bad messages");
  }

  void put_out(const ParticipantPtr& p, const std::string& why) {
    Room* room = room_of(*p);
    // Already out of the room; this makes a second call in a row harmless, as when bad_input has
    // just removed the participant.
    if (!room) return;
    log().warn("{} put out of room {}: {}", p->identity, room->name, why);
    remove(*room, p, lk::DisconnectReason::StateMismatch, true);
  }

  // The client's offer of its publisher connection.
  void on_offer(Room& room, const ParticipantPtr& p, const std::string& sdp) {
    // Created at the first offer and kept, so later offers renegotiate the same connection.
    if (!p->publisher_pc) p->publisher_pc = make_pc(p, ServerPeer::Side::kPublisher);
    if (!p->publisher_pc) return bad_input(p, "offer", "the server has no connection to give");
    auto answer = p->publisher_pc->Answer(sdp);
    if (!answer.ok()) return bad_input(p, "offer", answer.error().to_string());
    // Goes out before the binding, which may send offers to other participants.
    send(p, Json{{"type", "answer"}, {"sdp", *answer}});
    start_rtc(room, p);
    bind_tracks(room, p);
  }

  // The participant receives over a subscriber connection from now on.
  void start_rtc(Room& room, const ParticipantPtr& p) {
    // Runs once per participant, though both a join and an offer call it.
    if (p->rtc) return;
    p->rtc = true;
    for (auto& [id, o] : room.participants) {
      if (o == p) continue;
      for (auto& [tsid, t] : o->tracks) {
        auto sub = p->subs.find(tsid);
        // Subscriptions made before rtc was set have been recorded only; they get their sections
        // here.
        if (sub != p->subs.end() && sub->second.subscribed) subscribe_down(p, *o, tsid);
      }
    }
    // Sent even when there is nothing to receive yet, because the connection also carries data
    // messages.
    offer_down(p);
  }

  // Published tracks meet the sections of the publisher connection that carry them: by the
  // client's track id, else the first unbound track of the kind. A section naming no track of
  // this participant is not forwarded.
  void bind_tracks(Room& room, const ParticipantPtr& p) {
    // The ids of header extensions are agreed per connection and may change with an offer, so they
    // are handed over each time.
    forwarder.SetPublisherExtensions(p->num, p->publisher_pc->extensions());
    for (const auto& m : p->publisher_pc->remote().media) {
      if (m.rejected || (m.kind != "audio" && m.kind != "video") || m.codecs.empty()) continue;
      // The description is the client's, so send-only and send-receive are the sections on which
      // it sends.
      if (m.direction != webrtc::RtpTransceiverDirection::kSendOnly &&
          m.direction != webrtc::RtpTransceiverDirection::kSendRecv)
        continue;
      // Three attempts, strongest first: the client's track id, then the track already bound to
      // this mid, then the first unbound track of the same kind. The last one takes only tracks
      // published without a cid, so a cid that does not match is not bound by guess.
      Track* track = nullptr;
      for (auto& [tsid, t] : p->tracks)
        if (!t.cid.empty() && t.cid == m.track_id) track = &t;
      for (auto& [tsid, t] : p->tracks)
        if (!track && t.bound && t.section.mid == m.mid) track = &t;
      for (auto& [tsid, t] : p->tracks) {
        bool kind = (t.info.kind == lk::TrackKind::Video) == (m.kind == "video");
        if (!track && kind && !t.bound && t.cid.empty()) track = &t;
      }
      if (!track) {
        log().info("{}: section {} carries no track it published", p->identity, m.mid);
        continue;
      }
      // Each offer lists the old sections again; an unchanged one is skipped, so the forwarder
      // does not have the track added anew.
      if (track->bound && track->section.ssrcs == m.ssrcs && track->section.rids == m.rids) continue;
      if (!track->num) track->num = next_track++;
      track->bound = true;
      track->section = m;
      PublishedTrack pub;
      pub.publisher = p->num;
      pub.kind = m.kind == "video" ? ForwardKind::kVideo : ForwardKind::kAudio;
      pub.mid = m.mid;
      // The first codec of the section decides the payload format and clock rate for the
      // forwarder.
      pub.format = PayloadFormatOf(m.codecs.front().name);
      pub.clock_rate = m.codecs.front().clock_rate;
      // At least one layer is made: a section without rids gives one with the first SSRC, if there
      // is one. Three rids without SSRCs give three layers known by rid alone.
      for (std::size_t i = 0; i < std::max<std::size_t>(1, m.rids.size()); ++i) {
        ForwardLayer layer;
        if (i < m.rids.size()) layer.rid = m.rids[i];
        if (i < m.ssrcs.size()) layer.ssrc = m.ssrcs[i];
        pub.layers.push_back(layer);
      }
      // Brings the layers into rising order, so an offer of f, h, q becomes q, h, f.
      std::stable_sort(pub.layers.begin(), pub.layers.end(), [](const auto& a, const auto& b) {
        return rid_rank(a.rid) < rid_rank(b.rid);
      });
      forwarder.AddTrack(track->num, std::move(pub));
      for (auto& [id, o] : room.participants) {
        // Participants that subscribed before the track was bound could not be given a section
        // then, so they get it and a new offer now.
        if (o == p || !o->rtc) continue;
        auto sub = o->subs.find(track->info.sid);
        if (sub == o->subs.end() || !sub->second.subscribed) continue;
        subscribe_down(o, *p, track->info.sid);
        offer_down(o);
      }
    }
  }

  // The forwarder sends the track to the subscriber's connection.
  // A track that went away leaves its section on the subscriber connection for good (sections
  // are never removed) under a name no track has; the same sid published again (after its
  // publisher rejoined) gets a section and an SSRC of its own.
  void retire_down(const ParticipantPtr& o, const std::string& tsid) {
    // The subscription ends with the track: the same sid published later starts without one.
    o->subs.erase(tsid);
    auto mid = o->down_mids.find(tsid);
    if (mid == o->down_mids.end()) return;
    // A track with mid "3" is renamed "gone:3". A sid asked for by a client cannot take that form,
    // since sid_free allows no colon.
    const std::string gone = "gone:" + mid->second;
    // The SSRC moves along, because offer_down still lists the section and reads it.
    o->down_ssrcs[gone] = o->down_ssrcs[tsid];
    o->down_ssrcs.erase(tsid);
    o->down_mids[gone] = mid->second;
    o->down_mids.erase(mid);
  }

  void subscribe_down(const ParticipantPtr& o, const Participant& publisher, const std::string& tsid) {
    auto it = publisher.tracks.find(tsid);
    // An unbound track has no section to forward from yet; bind_tracks calls again once it has.
    if (it == publisher.tracks.end() || !it->second.bound) return;
    // The mid and SSRC are chosen the first time and reused afterwards, so a renewed subscription
    // lands in the same section.
    if (!o->down_mids.contains(tsid)) {
      std::string mid = std::to_string(o->next_mid++);
      o->down_mids[tsid] = mid;
      // Derived from participant, track and mid, so a new section gets an input of its own. The
      // lowest bit is set, so the SSRC is not 0.
      o->down_ssrcs[tsid] =
          static_cast<uint32_t>(std::hash<std::string>{}(o->sid + tsid + "/" + mid)) | 1u;
    }
    DownTrackConfig config;
    config.ssrc = o->down_ssrcs[tsid];
    config.mid = o->down_mids[tsid];
    config.mid_extension_id = 1;
    const auto& sub = o->subs[tsid];
    // Also passes on the quality and enabled choice, which may have been made before the track was
    // bound.
    forwarder.Subscribe(o->num, it->second.num, config,
                        DownTrackWish{sub.enabled, static_cast<int>(sub.quality)}, steady_ms());
  }

  // A new offer of the subscriber connection with what the participant receives now.
  void offer_down(const ParticipantPtr& o, bool ice_restart = false) {
    // Called freely after any change, since the offer is built from the current state. Before rtc
    // is set it does nothing, and start_rtc sends the first one.
    if (!o->rtc) return;
    if (!o->subscriber_pc) o->subscriber_pc = make_pc(o, ServerPeer::Side::kSubscriber);
    if (!o->subscriber_pc) return;
    // Three calls during one wait lead to a single further offer, with an ICE restart if any of
    // the three asked for it.
    if (o->awaiting_answer) {
      o->offer_again = true;
      o->restart_again = o->restart_again || ice_restart;
      return;
    }
    Room* room = room_of(*o);
    if (!room) return;
    std::vector<OfferedTrack> offered;
    // Lists every section ever made on this connection, ended tracks included, because sections
    // are not removed.
    for (auto& [tsid, mid] : o->down_mids) {
      OfferedTrack t;
      t.mid = mid;
      t.ssrc = o->down_ssrcs[tsid];
      t.track_id = tsid;
      // Stays false unless a publisher in the room has the track bound and this participant is
      // subscribed to it.
      t.active = false;
      for (auto& [id, pub] : room->participants) {
        auto it = pub->tracks.find(tsid);
        if (pub == o || it == pub->tracks.end() || !it->second.bound) continue;
        t.kind = it->second.section.kind;
        t.codecs = it->second.section.codecs;
        // Tracks of the same publisher share its sid as their stream id.
        t.stream_id = pub->sid;
        auto sub = o->subs.find(tsid);
        t.active = sub != o->subs.end() && sub->second.subscribed;
      }
      // No publisher has this track any more, but the section must still name a kind and a codec.
      // Since it is inactive, a VP8 entry fills the place.
      if (t.kind.empty()) {
        t.kind = "video";
        t.codecs = {{96, "VP8", 90000, 0, {}, {}}};
      }
      offered.push_back(std::move(t));
    }
    // From here until the answer, further changes are queued by the check above.
    o->awaiting_answer = true;
    send(o, Json{{"type", "offer"}, {"sdp", o->subscriber_pc->Offer(offered, ice_restart)}});
  }

  void on_answer(const ParticipantPtr& p, const std::string& sdp) {
    // An answer nobody waits for is bad input, for example a second one to the same offer.
    if (!p->subscriber_pc || !p->awaiting_answer)
      return bad_input(p, "answer", "no offer is waiting for an answer");
    // Cleared before the answer is examined, so one that is refused does not block later offers.
    p->awaiting_answer = false;
    if (auto taken = p->subscriber_pc->SetAnswer(sdp); !taken.ok())
      return bad_input(p, "answer", taken.error().to_string());
    // Both flags are cleared as they are read, so that changes arriving during the new offer are
    // counted for the one after it.
    if (std::exchange(p->offer_again, false)) offer_down(p, std::exchange(p->restart_again, false));
  }

  void on_trickle(const ParticipantPtr& p, const Json& msg) {
    // Anything but "subscriber" means the publisher connection, which does not exist before the
    // client's first offer.
    auto& pc = str(msg, "target") == "subscriber" ? p->subscriber_pc : p->publisher_pc;
    if (!pc) return bad_input(p, "trickle", "no such connection");
    if (auto added = pc->AddCandidate(str(msg, "candidate")); !added.ok())
      bad_input(p, "trickle", added.error().to_string());
  }

  // The participant's connections and forwarding end (it left, or lost its session for good).
  void end_rtc(const ParticipantPtr& p) {
    // The forwarder lets go first, so it has no business left with a participant whose connections
    // are about to close. The destructor calls this too, for participants still in their rooms.
    forwarder.RemoveParticipant(p->num);
    by_num.erase(p->num);
    p->publisher_pc.reset();
    p->subscriber_pc.reset();
    p->rtc = false;
  }

  // ---- Media

  // `blocks` 10 ms blocks of the participant's voice at `level` (a fraction of full scale).
  void heard(Room& room, Participant& p, double level, int blocks = 1) {
    // One loud packet makes the participant a speaker at once; quiet ones add their blocks until
    // the hold is reached. With packets of 20 ms, 2 blocks each, that takes 15 quiet packets, or
    // 300 ms.
    if (level > kSpeakingLevel) {
      p.quiet_blocks = 0;
      p.level = level;
    } else if (p.quiet_blocks < kSpeakingHold) {
      p.quiet_blocks = std::min(kSpeakingHold, p.quiet_blocks + blocks);
    }
    update_speakers(room);
  }

  void update_speakers(Room& room) {
    std::vector<std::pair<double, std::string>> speaking;
    for (auto& [id, p] : room.participants) {
      if (p->quiet_blocks < kSpeakingHold) speaking.emplace_back(p->level, id);
    }
    // Loudest first; at equal levels the pair's second part, the identity, decides.
    std::sort(speaking.begin(), speaking.end(), std::greater<>());
    std::vector<std::string> ids;
    for (auto& [level, id] : speaking) ids.push_back(id);
    std::set<std::string> now(ids.begin(), ids.end());
    std::set<std::string> before(room.speakers.begin(), room.speakers.end());
    // Compared as sets, so a mere change in the order of loudness is not announced. Without this
    // check each audio packet would cause a broadcast.
    if (now == before) return;
    room.speakers = ids;
    broadcast(room, Json{{"type", "speakers"}, {"speakers", ids}}, nullptr);
  }

  // ---- Server-side API

  void twirp_error(const std::shared_ptr<beast::tcp_stream>& stream, http::status status,
                   std::string code, std::string msg) {
    reply_http(stream, status, Json{{"code", code}, {"msg", msg}});
  }

  // The checked claims and JSON body of a server-side API call, or nothing once it was refused.
  std::optional<std::pair<TokenClaims, Json>> admin_call(
      const std::shared_ptr<beast::tcp_stream>& stream,
      const http::request<http::string_body>& req) {
    // An empty result means that the error reply has already been sent, so the caller just
    // returns. The token is judged before the body, and a bad token (401), a missing grant (403)
    // and a malformed body (400) are kept apart.
    std::string auth(req[http::field::authorization]);
    if (auth.rfind("Bearer ", 0) != 0) {
      twirp_error(stream, http::status::unauthorized, "unauthenticated", "missing bearer token");
      return std::nullopt;
    }
    // 7 is the length of "Bearer ", the prefix tested above.
    auto claims = verify_token(options.secret, auth.substr(7), std::chrono::system_clock::now());
    if (!claims.ok()) {
      twirp_error(stream, http::status::unauthorized, "unauthenticated",
                  claims.error().to_string());
      return std::nullopt;
    }
    if (!claims->room_admin) {
      twirp_error(stream, http::status::forbidden, "permission_denied", "no room admin grant");
      return std::nullopt;
    }
    auto body = json::parse(req.body());
    if (!body.ok() || !body->is_object()) {
      twirp_error(stream, http::status::bad_request, "malformed", "body is not a JSON object");
      return std::nullopt;
    }
    return std::make_pair(std::move(*claims), std::move(*body));
  }

  void serve_send_data(const std::shared_ptr<beast::tcp_stream>& stream,
                       const http::request<http::string_body>& req) {
    auto twirp_error = [&](http::status status, std::string code, std::string msg) {
      this->twirp_error(stream, status, std::move(code), std::move(msg));
    };
    auto call = admin_call(stream, req);
    if (!call) return;
    auto& [claims_value, body_value] = *call;
    auto* claims = &claims_value;
    auto* body = &body_value;
    std::string room_name = str(*body, "room");
    // A token that names no room is good for every room; one that names a room is good for that
    // room alone.
    if (!claims->room.empty() && claims->room != room_name) {
      return twirp_error(http::status::forbidden, "permission_denied", "token is for another room");
    }
    // Decoded only as a check; relay_data gets the original text, since clients expect base64 as
    // well.
    auto payload = base::base64_decode(str(*body, "data"));
    if (!payload.ok()) {
      return twirp_error(http::status::bad_request, "malformed", "data is not base64");
    }
    Room* room = find_room(room_name);
    if (!room) return twirp_error(http::status::not_found, "not_found", "room not found");
    Json msg = {{"payload", str(*body, "data")}};
    auto kind = body->find("kind");
    // The kind may come as a name or as a number. Everything except "LOSSY" and 0, a missing field
    // included, is sent as reliable.
    bool lossy = kind != body->end() &&
                 ((kind->is_string() && *kind == "LOSSY") || (kind->is_number() && *kind == 0));
    msg["kind"] = lossy ? 0 : 1;
    if (auto t = body->find("topic"); t != body->end() && t->is_string()) msg["topic"] = *t;
    if (auto d = body->find("destination_identities"); d != body->end()) msg["destinations"] = *d;
    // The null sender leaves the "participant" field out of the packet.
    relay_data(*room, nullptr, msg);
    reply_http(stream, http::status::ok, Json::object());
  }

  static constexpr std::string_view kRoomService = "/twirp/livekit.RoomService/";

  // ListRooms, ListParticipants, RemoveParticipant and DeleteRoom of the server-side API.
  void serve_room_service(const std::shared_ptr<beast::tcp_stream>& stream,
                          const http::request<http::string_body>& req, std::string method) {
    // An unknown method is a 404 before the token is looked at.
    if (method != "ListRooms" && method != "ListParticipants" && method != "RemoveParticipant" &&
        method != "DeleteRoom") {
      return twirp_error(stream, http::status::not_found, "bad_route", "no such method");
    }
    auto call = admin_call(stream, req);
    if (!call) return;
    const auto& [claims, body] = *call;
    if (method == "ListRooms") {
      if (!claims.room.empty()) {
        return twirp_error(stream, http::status::forbidden, "permission_denied",
                           "listing rooms needs a token for every room");
      }
      // An empty filter lists all occupied rooms.
      std::set<std::string> names;
      if (auto n = body.find("names"); n != body.end() && n->is_array()) {
        for (const Json& v : *n) {
          if (v.is_string()) names.insert(v.get<std::string>());
        }
      }
      Json rooms_json = Json::array();
      for (auto& [name, r] : rooms) {
        // Rooms waiting out their empty timeout still exist but are not listed.
        if (r.participants.empty() || (!names.empty() && !names.contains(name))) continue;
        rooms_json.push_back(Json{{"name", r.name},
                                  {"sid", r.sid},
                                  {"metadata", r.metadata},
                                  {"num_participants", r.participants.size()},
                                  {"creation_time", r.call_started}});
      }
      return reply_http(stream, http::status::ok, Json{{"rooms", rooms_json}});
    }
    std::string room_name = str(body, "room");
    if (!claims.room.empty() && claims.room != room_name) {
      return twirp_error(stream, http::status::forbidden, "permission_denied",
                         "token is for another room");
    }
    // Finds an empty room that has not timed out yet too, for which ListParticipants gives an
    // empty list.
    Room* room = find_room(room_name);
    if (!room) return twirp_error(stream, http::status::not_found, "not_found", "room not found");
    if (method == "ListParticipants") {
      Json list = Json::array();
      for (auto& [id, p] : room->participants) list.push_back(participant_json(*p));
      return reply_http(stream, http::status::ok, Json{{"participants", list}});
    }
    if (method == "RemoveParticipant") {
      auto p = find(room_name, str(body, "identity"));
      if (!p) {
        return twirp_error(stream, http::status::not_found, "not_found", "participant not found");
      }
      // Revoked before the socket closes, so a client that reconnects at once with the same token
      // is refused.
      revoke(room_name, *p);
      remove(*room, p, lk::DisconnectReason::ParticipantRemoved, true);
      return reply_http(stream, http::status::ok, Json::object());
    }
    // DeleteRoom: everyone leaves, and the room's next call starts afresh.
    std::vector<ParticipantPtr> everyone;
    // remove erases from the participants map, so the loop below runs over a copy.
    for (auto& [id, p] : room->participants) everyone.push_back(p);
    for (auto& p : everyone) remove(*room, p, lk::DisconnectReason::RoomDeleted, true);
    // Ends the room now instead of after the empty wait that the last removal started. Tokens are
    // not revoked here, so the same clients may join the room again.
    rooms.erase(room_name);
    log().info("room {} deleted", room_name);
    reply_http(stream, http::status::ok, Json::object());
  }

  void revoke(const std::string& room_name, const Participant& p) {
    const int64_t now = std::chrono::duration_cast<std::chrono::seconds>(
                            std::chrono::system_clock::now().time_since_epoch())
                            .count();
    // Entries whose refused tokens have all expired serve no purpose and are swept at each
    // removal.
    std::erase_if(removed, [now](const auto& kv) { return kv.second.until < now; });
    auto& r = removed[{room_name, p.identity}];
    r.at = now;
    r.tokens.insert(p.token);
    // Used when the token no longer verifies and so yields no expiry of its own.
    int64_t expires = now + 24 * 3600;
    if (auto claims = verify_token(options.secret, p.token, std::chrono::system_clock::now());
        claims.ok())
      expires = claims->expires;
    // A second removal may extend the time but not shorten it: 5000 stays when the newer token
    // expires at 4000.
    r.until = std::max(r.until, expires);
  }

  // ---- Snapshots

  RoomSnapshot snapshot(const Room& r) const {
    RoomSnapshot s{r.name, r.sid, r.metadata, {}};
    for (auto& [id, p] : r.participants) {
      ParticipantSnapshot ps{p->sid, p->identity, p->name, p->metadata, p->attributes,
                             p->session != nullptr, {}, p->subs};
      for (auto& [tsid, t] : p->tracks) ps.tracks.push_back(t.info);
      s.participants.push_back(std::move(ps));
    }
    return s;
  }
};

// ---------------------------------------------------------------------------------------------

base::Result<std::unique_ptr<MediaServer>> MediaServer::start(Options options) {
  if (options.secret.empty()) return base::Error("the media server needs a secret");
  // Owned by a shared pointer from the start, because accept and the handlers rely on
  // weak_from_this.
  auto impl = std::make_shared<Impl>(std::move(options));
  auto certificate = webrtc::net::Certificate::Generate();
  if (!certificate.ok())
    return base::Error("media server: no DTLS certificate: " + certificate.error().to_string());
  impl->certificate = std::move(*certificate);
  try {
    // Loopback only. Port 0 lets the system choose a free one, which is read back after the bind.
    tcp::endpoint ep(asio::ip::make_address("127.0.0.1"), impl->options.port);
    impl->acceptor.open(ep.protocol());
    impl->acceptor.set_option(asio::socket_base::reuse_address(true));
    impl->acceptor.bind(ep);
    impl->acceptor.listen();
    impl->port = impl->acceptor.local_endpoint().port();
  } catch (const std::exception& e) {
    // The throwing forms of the socket calls are used above, so any failure ends here and becomes
    // an error result, for example when the port is taken.
    return base::Error(e.what()).context("media server: listen on 127.0.0.1:" +
                                         std::to_string(impl->options.port));
  }
  // Armed before the thread starts, so the context already has work when it begins to run.
  impl->accept();
  // The thread holds the server's state until its loop has ended. An exception from a handler is
  // logged by the callback.
  impl->thread = std::thread([impl] {
    pthread_setname_np(pthread_self(), "sim-livekit");
    base::run_io_until_done(impl->io, [](const std::exception& e) {
      log().error("media server handler failed: {}", e.what());
    });
  });
  log().info("media server listening on 127.0.0.1:{}", impl->port);
  return std::unique_ptr<MediaServer>(new MediaServer(std::move(impl)));
}

MediaServer::MediaServer(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}

MediaServer::~MediaServer() {
  // Teardown starts on the I/O thread, where handlers cannot interleave with it and where the peer
  // connections have to be closed. It must therefore not be run from that thread itself.
  impl_->run([impl = impl_.get()] {
    beast::error_code ec;
    impl->acceptor.close(ec);
    for (auto& s : impl->sessions) s->abort();
    // Held answers are dropped without being run.
    for (auto& [op, answers] : impl->held) answers.clear();
    for (auto& [name, r] : impl->rooms) {
      for (auto& [id, p] : r.participants) {
        // Frees callers still blocked in script_stats or clear_stats_script.
        for (auto& ack : p->stats_acks) ack.set_value(base::Error("the server stopped"));
        p->stats_acks.clear();
        impl->end_rtc(p);
      }
    }
    impl->watchers.clear();
    for (auto& w : impl->timers) {
      if (auto t = w.lock()) t->cancel();
    }
  });
  // Handlers still queued hold only weak references; they go with the io_context.
  impl_->io.stop();
  // The loop has to be stopped first, or the join could wait on it without end.
  if (impl_->thread.joinable()) impl_->thread.join();
  // The thread has ended, so the state can be touched from here without posting.
  impl_->rooms.clear();
  impl_->sessions.clear();
  impl_->held.clear();
}

uint16_t MediaServer::port() const { return impl_->port; }
std::string MediaServer::url() const { return "ws://127.0.0.1:" + std::to_string(impl_->port); }
std::string MediaServer::http_url() const {
  return "http://127.0.0.1:" + std::to_string(impl_->port);
}

void MediaServer::set_rule(Op op, Rule rule) {
  // In force once the call returns, because run waits for it; the same holds for the other
  // setters.
  impl_->run([&] { impl_->rules[op] = rule; });
}

void MediaServer::clear_rules() {
  impl_->run([&] { impl_->rules.clear(); });
}

void MediaServer::release(Op op) {
  impl_->run([&] {
    // Moved out and erased before the answers run, so that whatever they do to the held list does
    // not disturb this loop.
    auto answers = std::move(impl_->held[op]);
    impl_->held.erase(op);
    for (auto& a : answers) a();
  });
}

base::async::mpsc::Receiver<Notice> MediaServer::watch() {
  auto [tx, rx] = base::async::mpsc::unbounded<Notice>();
  // The watcher is registered when watch returns, so no notice of a later event is missed.
  impl_->run([&, &sender = tx] { impl_->watchers.push_back(sender); });
  return std::move(rx);
}

std::optional<RoomSnapshot> MediaServer::room(const std::string& name) const {
  return impl_->run([&]() -> std::optional<RoomSnapshot> {
    // A room within its empty timeout is still reported, with no participants.
    Room* r = impl_->find_room(name);
    if (!r) return std::nullopt;
    return impl_->snapshot(*r);
  });
}

void MediaServer::disconnect(const std::string& room, const std::string& identity,
                             lk::DisconnectReason reason) {
  impl_->run([&] {
    Room* r = impl_->find_room(room);
    auto p = impl_->find(room, identity);
    // An unknown room or participant is passed over without an error.
    if (r && p) impl_->remove(*r, p, reason, true);
  });
}

void MediaServer::force_reconnect(const std::string& room, const std::string& identity) {
  impl_->run([&] {
    // Cuts the socket but leaves the participant in its room, so the client can resume within the
    // grace time.
    if (auto p = impl_->find(room, identity); p && p->session) p->session->abort();
  });
}

void MediaServer::set_active_speakers(const std::string& room,
                                      const std::vector<std::string>& identities) {
  impl_->run([&] {
    if (Room* r = impl_->find_room(room)) {
      // Stored as the last announced list, so the next measured change is compared with it and
      // replaces it.
      r->speakers = identities;
      impl_->broadcast(*r, Json{{"type", "speakers"}, {"speakers", identities}}, nullptr);
    }
  });
}

void MediaServer::set_room_metadata(const std::string& room, const std::string& metadata) {
  impl_->run([&] {
    if (Room* r = impl_->find_room(room)) {
      // Also stored, so that participants who join or resume later are told it.
      r->metadata = metadata;
      impl_->broadcast(*r,
                       Json{{"type", "room_update"},
                            {"room", {{"name", r->name}, {"sid", r->sid}, {"metadata", metadata}}}},
                       nullptr);
    }
  });
}

base::Result<void> MediaServer::send_data(const std::string& room, std::vector<uint8_t> payload,
                                          std::optional<std::string> topic,
                                          std::vector<std::string> destination_identities,
                                          bool reliable) {
  return impl_->run([&]() -> base::Result<void> {
    // Success means that the room exists, not that the packet arrived anywhere. An empty
    // destination list addresses everyone in the room.
    Room* r = impl_->find_room(room);
    if (!r) return base::Error("no room " + room);
    Json msg = {{"payload", base::base64_encode(std::string_view(
                                reinterpret_cast<const char*>(payload.data()), payload.size()))},
                {"kind", reliable ? 1 : 0},
                {"destinations", destination_identities}};
    if (topic) msg["topic"] = *topic;
    impl_->relay_data(*r, nullptr, msg);
    return base::ok();
  });
}

namespace {

// Field names follow the camel case of the WebRTC statistics, so the list can stand for a real
// report.
Json stats_json(const std::vector<lk::RtcStats>& list) {
  Json out = Json::array();
  for (auto& s : list) {
    out.push_back(Json{{"type", s.type},
                       {"id", s.id},
                       {"localCertificateId", s.local_certificate_id},
                       {"bytesSent", s.bytes_sent},
                       {"bytesReceived", s.bytes_received}});
  }
  return out;
}

}  // namespace

base::Result<void> MediaServer::script_stats(const std::string& room, const std::string& identity,
                                             const lk::StatsScript& script) {
  Json msg = {{"type", "stats_script"}, {"fail", script.fail}, {"hang", script.hang}};
  if (script.publisher) msg["publisher"] = stats_json(*script.publisher);
  if (script.subscriber) msg["subscriber"] = stats_json(*script.subscriber);
  // Only queueing and sending run on the I/O thread. The future is carried out and waited for on
  // the caller's thread, because the I/O thread has to stay free to read the acknowledgement.
  auto ack = impl_->run([&]() -> std::optional<std::future<base::Result<void>>> {
    auto p = impl_->find(room, identity);
    if (!p || !p->session) return std::nullopt;
    // Queued in the same step as the send, so acknowledgements and promises stay in the same
    // order.
    p->stats_acks.emplace_back();
    auto f = p->stats_acks.back().get_future();
    Impl::send(p, msg);
    return f;
  });
  if (!ack) return base::Error("no connected participant " + identity + " in " + room);
  // Blocks until the client acknowledges. If the participant leaves, loses its connection or the
  // server stops, the promise is settled with an error instead.
  return ack->get();
}

base::Result<void> MediaServer::clear_stats_script(const std::string& room,
                                                   const std::string& identity) {
  // Waits in the same queue as script_stats, so a clear sent after a script is acknowledged after
  // it.
  auto ack = impl_->run([&]() -> std::optional<std::future<base::Result<void>>> {
    auto p = impl_->find(room, identity);
    if (!p || !p->session) return std::nullopt;
    p->stats_acks.emplace_back();
    auto f = p->stats_acks.back().get_future();
    Impl::send(p, Json{{"type", "stats_script"}, {"clear", true}});
    return f;
  });
  if (!ack) return base::Error("no connected participant " + identity + " in " + room);
  return ack->get();
}

void MediaServer::inject(const std::string& room, const std::string& identity,
                         const std::string& message) {
  impl_->run([&] {
    if (auto p = impl_->find(room, identity); p && p->session) {
      // Sent exactly as given, without parsing, so text that is not valid JSON can be delivered
      // too.
      p->session->send(std::make_shared<const std::string>(message));
    }
  });
}

uint64_t MediaServer::forwarded_media() const { return impl_->forwarded.load(); }

}  // namespace sim::livekit
