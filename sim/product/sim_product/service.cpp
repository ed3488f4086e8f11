/*
 * Answers the product's JSON requests from one SQLite database, with pokes, recent codes, sent
 * mail and a short cache of running calls held in memory. Service::handle() takes the lock, fixes
 * the time in a Handler, opens a transaction and lets dispatch() find the route, check the caller
 * and the room, and run one endpoint. Endpoints report failure as errors: a Refusal carries its
 * own status and text, and anything else becomes a 500. The transaction covers database rows;
 * fields of Service and messages to the media server take effect at once. Control calls, HTML
 * pages and sweep() take the same lock, and several reuse the Handler's helpers.
 */
#include "sim_product/service.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <set>

#include "base/json.h"
#include "base/log.h"
#include "sim_livekit/token.h"
#include "sim_product/icon.h"
#include "sim_product/secrets.h"

namespace sim::product {
namespace {

namespace json = base::json;
using Json = json::Value;
using db::Value;

auto log() { return base::log::get("sim_product"); }

// Lifetimes are in milliseconds, the unit of now_ms(). The one stored time in another unit is a
// room's `expires`, in seconds, so code that mixes the two has to convert.
constexpr int64_t kMinute = 60'000;
constexpr int64_t kCodeLife = 15 * kMinute;
// Wrong tries one code allows: the fifth wrong one spends it.
constexpr int kCodeTries = 5;
// Codes one address may ask for within kCodeLife, used ones included.
constexpr int kCodesPerWindow = 5;
// 30 days are 2,592,000,000 ms, more than a signed 32-bit integer holds, so the type must stay
// 64-bit.
constexpr int64_t kSessionLife = 30LL * 24 * 60 * kMinute;
// How long a direct room lives after it was made or last joined.
constexpr int64_t kDirectLife = 24 * 60 * kMinute;
constexpr int64_t kInviteLife = 7LL * 24 * 60 * kMinute;
constexpr int64_t kPokeLife = 10 * kMinute;
// Shortest time between two pokes from one account to the same target.
constexpr int64_t kPokeGap = 10'000;
constexpr auto kJoinTokenLife = std::chrono::hours(6);
// Longer than kJoinTokenLife, so the row with a participant's poke key outlasts the token it was
// made with.
constexpr int64_t kJoinsKept = 7LL * 24 * 60 * kMinute;
// Kept in SQLite's user_version. open() creates the schema at 0 and refuses a database with a
// higher number than this.
constexpr int kSchemaVersion = 1;
// The query in listed_rooms() spells this id out as well, so the two must change together.
constexpr const char* kLobby = "lobby";
// The account that owns the lobby. It exists because rooms.owner must refer to an account, and its
// kind "system" keeps it out of people().
constexpr const char* kLobbyOwner = "usystem";

// Session tokens, codes and invitation secrets are stored as digests, not as themselves.
// `email_key` is the address in lower case, which makes it unique whatever the letter case; SQLite
// lets several NULLs share a UNIQUE column, so accounts without an address fit. `rooms.expires` is
// in seconds and the other times are in milliseconds. A removed member's row stays with `revoked`
// set, because the row is what bars the account.
const char* kSchema = R"sql(
CREATE TABLE accounts(
  id TEXT PRIMARY KEY,
  email TEXT,
  email_key TEXT UNIQUE,
  name TEXT NOT NULL,
  kind TEXT NOT NULL,
  created INTEGER NOT NULL);
CREATE TABLE sessions(
  token_hash TEXT PRIMARY KEY,
  account TEXT NOT NULL REFERENCES accounts(id),
  expires INTEGER NOT NULL);
CREATE TABLE codes(
  id TEXT PRIMARY KEY,
  email TEXT NOT NULL,
  email_key TEXT NOT NULL,
  salt TEXT NOT NULL,
  digest TEXT NOT NULL,
  created INTEGER NOT NULL,
  expires INTEGER NOT NULL,
  wrong INTEGER NOT NULL DEFAULT 0,
  used INTEGER NOT NULL DEFAULT 0);
CREATE INDEX codes_by_address ON codes(email_key, created);
CREATE TABLE rooms(
  id TEXT PRIMARY KEY,
  name TEXT NOT NULL,
  kind TEXT NOT NULL CHECK(kind IN ('direct', 'public', 'private')),
  owner TEXT NOT NULL REFERENCES accounts(id),
  icon TEXT,
  expires INTEGER,
  closed INTEGER NOT NULL DEFAULT 0,
  created INTEGER NOT NULL);
CREATE TABLE members(
  room TEXT NOT NULL REFERENCES rooms(id),
  account TEXT NOT NULL REFERENCES accounts(id),
  kind TEXT NOT NULL,
  revoked INTEGER NOT NULL DEFAULT 0,
  since INTEGER NOT NULL,
  PRIMARY KEY(room, account));
CREATE INDEX members_by_account ON members(account);
CREATE TABLE personal_names(
  account TEXT NOT NULL REFERENCES accounts(id),
  room TEXT NOT NULL REFERENCES rooms(id),
  name TEXT NOT NULL,
  PRIMARY KEY(account, room));
CREATE TABLE invites(
  hash TEXT PRIMARY KEY,
  room TEXT NOT NULL REFERENCES rooms(id),
  kind TEXT NOT NULL,
  email TEXT,
  email_key TEXT,
  expires INTEGER NOT NULL,
  accepted_by TEXT REFERENCES accounts(id));
CREATE INDEX invites_by_address ON invites(email_key);
CREATE TABLE joins(
  identity TEXT PRIMARY KEY,
  account TEXT NOT NULL REFERENCES accounts(id),
  room TEXT NOT NULL REFERENCES rooms(id),
  poke_key TEXT NOT NULL,
  created INTEGER NOT NULL);
)sql";

// row_counts() walks this list, so a table added to the schema has to be added here to be counted.
const char* kTables[] = {"accounts", "sessions", "codes",   "rooms",
                         "members",  "personal_names", "invites", "joins"};

// An answer other than 2xx, with the text the app shows.
struct Refusal {
  // handle() finds this type inside an error and takes the HTTP status from it.
  int status;
  std::string text;
  std::string message() const { return text; }
};

base::Error refuse(int status, std::string text) { return Refusal{status, std::move(text)}; }

// Built once and shared. A missing header, an unknown token and an expired one all get this same
// answer.
const base::Error& unauthorized() {
  static const base::Error e = refuse(401, "unauthorized");
  return e;
}
// Used alike for an unknown, malformed, closed or expired room, so the caller can't tell which it
// was.
base::Error room_not_found() { return refuse(404, "Room not found"); }
base::Error no_access() { return refuse(403, "You don't have access to this room."); }
base::Error owner_only() { return refuse(403, "Only the room's owner can do that."); }
base::Error media_down() { return refuse(502, "The call server is not answering."); }

// Changes just A to Z, independent of the locale. The bytes of UTF-8 characters outside ASCII pass
// through unchanged, so the key of an address is the same on every system.
std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

std::string trim(std::string_view s) {
  auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
  while (!s.empty() && space(s.front())) s.remove_prefix(1);
  while (!s.empty() && space(s.back())) s.remove_suffix(1);
  return std::string(s);
}

// Counts the bytes that start a character: UTF-8 continuation bytes have the form 10xxxxxx and are
// skipped. "é" is C3 A9; C3 counts, A9 doesn't, and the result is 1.
size_t code_points(std::string_view s) {
  return std::count_if(s.begin(), s.end(), [](char c) { return (c & 0xC0) != 0x80; });
}

bool has_control(std::string_view s) {
  return std::any_of(s.begin(), s.end(), [](char c) {
    // Where char is signed, bytes of non-ASCII text are negative and would pass for control
    // characters without this cast.
    auto u = static_cast<unsigned char>(c);
    return u < 0x20 || u == 0x7f;
  });
}

// A display name after trimming: 1 to 64 characters, no control characters.
base::Result<std::string> clean_name(std::string_view raw, std::string_view empty_text) {
  // Trimming comes first, so a name of nothing but spaces is refused as empty, with the text the
  // caller chose.
  std::string name = trim(raw);
  if (name.empty()) return refuse(400, std::string(empty_text));
  // Counts characters, not bytes: 64 times "é" takes 128 bytes and still passes.
  if (code_points(name) > 64) return refuse(400, "Names are at most 64 characters long.");
  if (has_control(name)) return refuse(400, "Names can't contain control characters.");
  return name;
}

bool valid_email(std::string_view e) {
  if (e.size() < 3 || e.size() > 254 || has_control(e)) return false;
  if (e.find(' ') != std::string_view::npos) return false;
  size_t at = e.find('@');
  // The position of "@" is also the length of the part before it, hence the tests for 0 and 64.
  // The last test refuses a second "@".
  if (at == std::string_view::npos || at == 0 || at > 64 || e.find('@', at + 1) != e.npos) {
    return false;
  }
  std::string_view domain = e.substr(at + 1);
  return domain.size() >= 3 && domain.find('.') != domain.npos && domain.front() != '.' &&
         domain.back() != '.' && domain.find("..") == domain.npos;
}

// Ids in paths: what room ids, hashes and account ids are made of.
bool valid_id(std::string_view s) {
  // 64 is also the length of a SHA-256 digest in hex, which is what invitation hashes in paths
  // are.
  if (s.empty() || s.size() > 64) return false;
  return std::all_of(s.begin(), s.end(), [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
           c == '.' || c == '_' || c == '-';
  });
}

// Strict field readers of a request body: a wrong type is refused naming the field.
struct Body {
  // A reference: the JSON value must outlive this reader, as the local in dispatch() does.
  const Json& v;

  // A null pointer means the field is absent, while a JSON null comes back as a value.
  // patch_room() relies on that difference.
  const Json* find(const char* key) const {
    auto it = v.find(key);
    return it == v.end() ? nullptr : &*it;
  }
  // An absent field and a null both give an empty optional; another type is refused with a 400.
  base::Result<std::optional<std::string>> text(const char* key) const {
    const Json* f = find(key);
    if (!f || f->is_null()) return std::optional<std::string>();
    if (!f->is_string()) return refuse(400, std::string(key) + " must be a string");
    return std::optional<std::string>(f->get<std::string>());
  }
  // Refuses absent and null, but lets an empty string through; callers that mind test for it
  // themselves.
  base::Result<std::string> required_text(const char* key) const {
    auto t = TRY(text(key));
    if (!t) return refuse(400, std::string(key) + " is required");
    return *t;
  }
  base::Result<std::optional<bool>> flag(const char* key) const {
    const Json* f = find(key);
    if (!f || f->is_null()) return std::optional<bool>();
    if (!f->is_boolean()) return refuse(400, std::string(key) + " must be a boolean");
    return std::optional<bool>(f->get<bool>());
  }
};

// "/rooms/r1/keep" gives "rooms", "r1" and "keep". A trailing slash adds an empty segment, so
// "/rooms/" has two and doesn't pass for "/rooms". A path without a leading slash gives no
// segments and matches no route.
std::vector<std::string> split_path(std::string_view path) {
  std::vector<std::string> out;
  if (path.empty() || path[0] != '/') return out;
  path.remove_prefix(1);
  for (;;) {
    size_t slash = path.find('/');
    out.emplace_back(path.substr(0, slash));
    if (slash == std::string_view::npos) break;
    path.remove_prefix(slash + 1);
  }
  return out;
}

// The account part of a participant identity "{account}:{suffix}".
std::string account_of(std::string_view identity) {
  // join() makes identities such as "uabc:1f2e3d4c", which gives "uabc" here. Without a colon the
  // whole text is the account.
  return std::string(identity.substr(0, identity.find(':')));
}

}  // namespace

// ---------------------------------------------------------------------------------------------

struct Service::Pending {
  // A poke that was delivered and isn't over yet. It stays in memory until end_pokes() takes it
  // out and tells the same participant.
  std::string room;       // the room the target is asked into
  std::string target;     // account id
  std::string sent_room;  // where the target was when poked
  // The one participant who got the poke, so the "over" message reaches that client and not
  // another one of the same account.
  std::string identity;
  // The poke key that join() handed to this participant; both messages carry it.
  std::string key;
  // The number that next_at() gave the message, which can run ahead of the clock. The deadline
  // below is a plain time in milliseconds.
  int64_t at = 0;
  int64_t deadline = 0;
};

struct Service::Account {
  std::string id;
  // Empty when the account has no address; principal() shows that as null.
  std::string email;
  std::string name;
  std::string kind;
};

struct Service::Room {
  std::string id;
  // The name the owner gave. What another member sees comes from shown_name().
  std::string name;
  std::string kind;
  std::string owner;
  std::optional<std::string> icon;
  // In seconds, unlike `now`; without a value the room doesn't expire.
  std::optional<int64_t> expires;
  bool closed = false;
};

// Prepares the folder, the file, the connection and the schema in that order, and gives up at the
// first failure. It can run again on a folder that is already set up, since each step then finds
// its work done.
base::Result<std::unique_ptr<Service>> Service::open(ServiceConfig config,
                                                     std::unique_ptr<MediaAdmin> media) {
  namespace fs = std::filesystem;
  std::error_code ec;
  // True when a folder was really made. Just then is the mode changed, because the mode of a new
  // folder depends on the process's umask.
  bool made = fs::create_directories(config.data_dir, ec);
  if (ec) return base::Error(ec.message()).context("make " + config.data_dir);
  if (made && ::chmod(config.data_dir.c_str(), 0700) != 0) {
    return base::Error(std::strerror(errno)).context("chmod " + config.data_dir);
  }
  // A folder that was there already is not ours to change: it must be private as it is.
  struct stat folder {};
  if (::stat(config.data_dir.c_str(), &folder) != 0) {
    return base::Error(std::strerror(errno)).context("stat " + config.data_dir);
  }
  // The mask 077 covers every right of group and others: mode 0750 leaves 050 and is refused,
  // while 0700 leaves 0.
  if (!S_ISDIR(folder.st_mode) || (folder.st_mode & 077) != 0 || folder.st_uid != ::geteuid()) {
    return base::Error("the data folder " + config.data_dir +
                       " must be a folder of this user that only this user can use (0700)");
  }
  std::string path = (fs::path(config.data_dir) / "product.sqlite3").string();
  // Makes the file with mode 0600 before SQLite opens it; SQLite by itself would use wider rights.
  // SQLite gives its WAL and shared-memory files the rights of the database file, so they follow.
  // O_NOFOLLOW makes the open fail if the name is a symbolic link.
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return base::Error(std::strerror(errno)).context("open " + path);
  ::fchmod(fd, 0600);
  ::close(fd);
  auto conn = TRY(db::Connection::open(path));
  // SQLite leaves foreign keys off unless a connection asks for them, and ignores the request
  // inside a transaction, so it is made here on each open, before the first BEGIN.
  TRY(conn->script("PRAGMA journal_mode=WAL; PRAGMA synchronous=NORMAL; PRAGMA foreign_keys=ON;"));
  auto version = TRY(conn->query("PRAGMA user_version"));
  // A new, empty database reports 0, which is what starts the creation of the schema below.
  int64_t v = version.empty() ? 0 : db::as_int(version[0][0]);
  if (v > kSchemaVersion) {
    return base::Error("the database " + path + " is of a newer version (" + std::to_string(v) +
                       ") than this server knows (" + std::to_string(kSchemaVersion) + ")");
  }
  if (v == 0) {
    // Tables and version number are committed together. If the process dies halfway, the version
    // is still 0 and the next start begins afresh.
    TRY(conn->script(std::string("BEGIN;") + kSchema + "PRAGMA user_version=" +
                     std::to_string(kSchemaVersion) + "; COMMIT;")
            .context("create the schema"));
  }
  auto service =
      std::unique_ptr<Service>(new Service(std::move(config), std::move(conn), std::move(media)));
  if (service->config_.lobby) {
    int64_t now = service->now_ms();
    // OR IGNORE lets this run at each start without touching rows that are there. The account goes
    // in before the room, because the room's owner refers to it.
    TRY(service->db_->exec(
        "INSERT OR IGNORE INTO accounts(id, email, email_key, name, kind, created) "
        "VALUES(?, NULL, NULL, 'Fenla', 'system', ?)",
        {std::string(kLobbyOwner), now}));
    // `expires` is left NULL, so the lobby doesn't run out.
    TRY(service->db_->exec(
        "INSERT OR IGNORE INTO rooms(id, name, kind, owner, created) VALUES(?, 'Lobby', 'public', ?, ?)",
        {std::string(kLobby), std::string(kLobbyOwner), now}));
  }
  return service;
}

Service::Service(ServiceConfig config, std::unique_ptr<db::Connection> db,
                 std::unique_ptr<MediaAdmin> media)
    : config_(std::move(config)), db_(std::move(db)), media_(std::move(media)) {}

Service::~Service() = default;

// The system's time plus the offset of the control API. The offset is read with load(), since this
// function may be called without the lock.
int64_t Service::now_ms() const {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
             .count() +
         offset_ms_.load();
}

// ---------------------------------------------------------------------------------------------
// Request handling, with the service's lock held.

struct Handler {
  Service& s;
  db::Connection& db;
  // Read once per request, so every check and every stored time in it agrees.
  int64_t now;

  // ---- Records

  base::Result<std::optional<Service::Account>> account_by_id(const std::string& id) {
    // A database failure comes back as an error, a missing account as an empty optional; callers
    // have to handle both.
    auto rows = TRY(db.query("SELECT id, email, name, kind FROM accounts WHERE id = ?", {id}));
    if (rows.empty()) return std::optional<Service::Account>();
    auto& r = rows[0];
    return std::optional<Service::Account>(Service::Account{
        db::as_text(r[0]), db::as_text(r[1]), db::as_text(r[2]), db::as_text(r[3])});
  }

  // Finds the account behind an Authorization header. The table holds digests, so the token is
  // hashed and the digest looked up.
  base::Result<Service::Account> authenticate(const std::string& authorization) {
    constexpr std::string_view kBearer = "Bearer ";
    // The length test refuses a bare "Bearer " with no token behind it, and makes the
    // seven-character cut below valid.
    if (authorization.size() <= kBearer.size() ||
        authorization.compare(0, kBearer.size(), kBearer) != 0) {
      return unauthorized();
    }
    std::string digest = hex(sha256(authorization.substr(kBearer.size())));
    // The comparison is strict: a session whose end equals `now` is over, which is how
    // expire_session() ends one at once.
    auto rows = TRY(db.query("SELECT account FROM sessions WHERE token_hash = ? AND expires > ?",
                             {digest, now}));
    if (rows.empty()) return unauthorized();
    auto account = TRY(account_by_id(db::as_text(rows[0][0])));
    if (!account) return unauthorized();
    return *account;
  }

  Json principal(const Service::Account& a) {
    Json p = {{"id", a.id}, {"name", a.name}, {"kind", a.kind}};
    p["email"] = a.email.empty() ? Json(nullptr) : Json(a.email);
    return p;
  }

  // Returns closed and expired rooms as well; room_for() applies live() to the result.
  base::Result<std::optional<Service::Room>> find_room(const std::string& id) {
    auto rows = TRY(db.query(
        "SELECT id, name, kind, owner, icon, expires, closed FROM rooms WHERE id = ?", {id}));
    if (rows.empty()) return std::optional<Service::Room>();
    auto& r = rows[0];
    return std::optional<Service::Room>(Service::Room{
        db::as_text(r[0]), db::as_text(r[1]), db::as_text(r[2]), db::as_text(r[3]),
        db::as_opt_text(r[4]), db::as_opt_int(r[5]), db::as_int(r[6]) != 0});
  }

  bool live(const Service::Room& r) const {
    // Seconds become milliseconds for the comparison. A room with expires = 100 is live at 99,999
    // ms and over at 100,000.
    return !r.closed && (!r.expires || *r.expires * 1000 > now);
  }

  // (kind, revoked) of the account's membership, if any.
  base::Result<std::optional<std::pair<std::string, bool>>> membership(const std::string& room,
                                                                        const std::string& account) {
    auto rows = TRY(db.query("SELECT kind, revoked FROM members WHERE room = ? AND account = ?",
                             {room, account}));
    if (rows.empty()) return std::optional<std::pair<std::string, bool>>();
    return std::optional<std::pair<std::string, bool>>(
        std::make_pair(db::as_text(rows[0][0]), db::as_int(rows[0][1]) != 0));
  }

  // Whether the account may see and join the room.
  base::Result<bool> may_enter(const Service::Room& r, const Service::Account& a) {
    // The owner has no row in `members`, so this test comes first.
    if (r.owner == a.id) return true;
    auto m = TRY(membership(r.id, a.id));
    // An existing row decides before the room's kind does. That keeps a removed member out of a
    // public room, which anyone else may enter.
    if (m) return !m->second;
    if (r.kind == "public") return true;
    if (r.kind == "direct") {
      // The first other account to join becomes its guest; nobody after that.
      auto others = TRY(db.query("SELECT 1 FROM members WHERE room = ? LIMIT 1", {r.id}));
      // Any row takes the place, a revoked one too, so removing the guest of a direct room doesn't
      // open it to someone new.
      return others.empty();
    }
    return false;
  }

  // The room for an "R" request: known, open, not expired, and open to the account.
  base::Result<Service::Room> room_for(const std::string& id, const Service::Account& a) {
    // The order sets the answer: a room that is gone gives 404 to everyone, and 403 is for a live
    // room the account may not enter.
    auto r = TRY(find_room(id));
    if (!r || !live(*r)) return room_not_found();
    if (!TRY(may_enter(*r, a))) return no_access();
    return *r;
  }

  // The owner sees the room's own name, others the private one they gave it, if any.
  base::Result<std::string> shown_name(const Service::Room& r, const Service::Account& a) {
    if (r.owner == a.id) return r.name;
    auto rows = TRY(db.query("SELECT name FROM personal_names WHERE account = ? AND room = ?",
                             {a.id, r.id}));
    return rows.empty() ? r.name : db::as_text(rows[0][0]);
  }

  // Who may join: the owner (unless the server owns it) and the members not revoked.
  base::Result<std::vector<std::pair<std::string, std::string>>> people(const Service::Room& r) {
    // The owner comes from the first half of the union, since owners have no member row. The last
    // condition keeps an owner from being counted twice should such a row exist.
    auto rows = TRY(db.query(
        "SELECT a.id, a.name FROM accounts a WHERE a.id = ? AND a.kind != 'system' "
        "UNION ALL SELECT a.id, a.name FROM members m JOIN accounts a ON a.id = m.account "
        "WHERE m.room = ? AND m.revoked = 0 AND m.account != ?",
        {r.owner, r.id, r.owner}));
    std::vector<std::pair<std::string, std::string>> out;
    for (auto& row : rows) out.emplace_back(db::as_text(row[0]), db::as_text(row[1]));
    return out;
  }

  base::Result<int64_t> open_invites(const std::string& room) {
    auto rows = TRY(db.query(
        "SELECT count(*) FROM invites WHERE room = ? AND accepted_by IS NULL AND expires > ?",
        {room, now}));
    // count(*) gives a row even when nothing matches, so the index is valid.
    return db::as_int(rows[0][0]);
  }

  // Describes a room as one account sees it: the name depends on the viewer, so the result can't
  // be shared between accounts.
  base::Result<Json> saved_room(const Service::Room& r, const Service::Account& a) {
    Json j = Json::object();
    // An older server left the field out altogether; null means a room without an icon.
    if (!s.old_server_) j["icon"] = r.icon ? Json(*r.icon) : Json(nullptr);
    j["id"] = r.id;
    j["name"] = TRY(shown_name(r, a));
    j["kind"] = r.kind;
    j["owner"] = r.owner;
    if (r.expires) j["expires"] = *r.expires;
    j["people"] = TRY(people(r)).size();
    j["invited"] = TRY(open_invites(r.id));
    return j;
  }

  // Live rooms the account owns or belongs to, newest first. A public room appears once the
  // account has joined it; the lobby is the exception and is listed for everybody when it is
  // switched on. The numbered parameters let one value be used in several places.
  base::Result<std::vector<Service::Room>> listed_rooms(const Service::Account& a) {
    auto rows = TRY(db.query(
        "SELECT id, name, kind, owner, icon, expires, closed FROM rooms r "
        "WHERE closed = 0 AND (expires IS NULL OR expires * 1000 > ?2) AND (owner = ?1 "
        "OR EXISTS(SELECT 1 FROM members m WHERE m.room = r.id AND m.account = ?1 AND m.revoked = 0) "
        "OR (id = 'lobby' AND ?3)) ORDER BY created DESC, id",
        {a.id, now, int64_t{s.config_.lobby ? 1 : 0}}));
    std::vector<Service::Room> out;
    for (auto& r : rows) {
      out.push_back(Service::Room{db::as_text(r[0]), db::as_text(r[1]), db::as_text(r[2]),
                                  db::as_text(r[3]), db::as_opt_text(r[4]), db::as_opt_int(r[5]),
                                  false});
    }
    return out;
  }

  // ---- Mail

  void mail(const std::string& to, std::string text) {
    log().info("{}", text);
    s.outbox_.push_back(Mail{to, std::move(text)});
  }

  // ---- Sessions and codes

  base::Result<std::string> new_session(const std::string& account) {
    // 32 random bytes become 43 characters without padding. The caller gets the token itself,
    // while the row gets its digest, so the token can't be read back later.
    std::string token = base64url(random_bytes(32));
    TRY(db.exec("INSERT INTO sessions(token_hash, account, expires) VALUES(?, ?, ?)",
                {hex(sha256(token)), account, now + kSessionLife}));
    return token;
  }

  // Finds the account of an address in any letter case, or makes one. `kind` and `name` apply to a
  // new account; one that exists keeps its own.
  base::Result<Service::Account> account_for_address(const std::string& email,
                                                     const std::string& kind,
                                                     const std::string& name) {
    std::string key = ascii_lower(email);
    auto rows = TRY(db.query("SELECT id FROM accounts WHERE email_key = ?", {key}));
    if (!rows.empty()) return *TRY(account_by_id(db::as_text(rows[0][0])));
    // The id is "u" and 15 characters of a-z and 0-9. It holds no colon, which account_of()
    // depends on to split an identity.
    Service::Account a{"u" + random_id(15), email, name, kind};
    TRY(db.exec("INSERT INTO accounts(id, email, email_key, name, kind, created) "
                "VALUES(?, ?, ?, ?, ?, ?)",
                {a.id, a.email, key, a.name, a.kind, now}));
    return a;
  }

  base::Result<void> add_member(const std::string& room, const std::string& account,
                                const std::string& kind) {
    // For someone who was a member before, this lifts a revocation and takes the new kind, but
    // `since` keeps its first value, so their place in the owner's list stays.
    TRY(db.exec("INSERT INTO members(room, account, kind, revoked, since) VALUES(?, ?, ?, 0, ?) "
                "ON CONFLICT(room, account) DO UPDATE SET revoked = 0, kind = excluded.kind",
                {room, account, kind, now}));
    return base::ok();
  }

  // Open invitations of rooms still open for the address become memberships.
  base::Result<void> accept_mailed_invitations(const Service::Account& a) {
    auto rows = TRY(db.query(
        "SELECT i.hash, i.room, i.kind, r.owner FROM invites i JOIN rooms r ON r.id = i.room "
        "WHERE i.email_key = ? AND i.accepted_by IS NULL AND i.expires > ? AND r.closed = 0",
        {ascii_lower(a.email), now}));
    for (auto& row : rows) TRY(accept(db::as_text(row[0]), db::as_text(row[1]),
                                      db::as_text(row[2]), db::as_text(row[3]), a.id));
    return base::ok();
  }

  base::Result<void> accept(const std::string& hash, const std::string& room,
                            const std::string& kind, const std::string& owner,
                            const std::string& account) {
    // An owner who was invited to their own room gets no member row, but the invitation is still
    // marked as used.
    if (account != owner) TRY(add_member(room, account, kind));
    TRY(db.exec("UPDATE invites SET accepted_by = ? WHERE hash = ?", {account, hash}));
    return base::ok();
  }

  // ---- Endpoints

  base::Result<Json> auth_request(const Body& b) {
    std::string email = trim(TRY(b.required_text("email")));
    if (!valid_email(email)) return refuse(400, "Enter a valid email.");
    std::string key = ascii_lower(email);
    // An unknown address is turned away here, before a code is made. An open invitation counts as
    // being known.
    if (s.config_.invite_only) {
      auto known = TRY(db.query(
          "SELECT 1 FROM accounts WHERE email_key = ?1 UNION ALL SELECT 1 FROM invites "
          "WHERE email_key = ?1 AND accepted_by IS NULL AND expires > ?2 LIMIT 1",
          {key, now}));
      if (known.empty()) return refuse(403, "Fenla is invite-only for now.");
    }
    // Looks back over the last 15 minutes: after five codes in that time a sixth request gets a
    // 429, whether or not the five were used.
    auto recent = TRY(db.query("SELECT count(*) FROM codes WHERE email_key = ? AND created > ?",
                               {key, now - kCodeLife}));
    if (db::as_int(recent[0][0]) >= kCodesPerWindow) {
      return refuse(429, "Too many codes requested. Try again in a few minutes.");
    }
    std::string id = "c" + random_id(20);
    std::string code = random_code();
    // There are just a million codes, so without a salt equal codes would have equal digests.
    // auth_verify() must join salt and code in this same order.
    std::string salt = hex(random_bytes(16));
    TRY(db.exec("INSERT INTO codes(id, email, email_key, salt, digest, created, expires) "
                "VALUES(?, ?, ?, ?, ?, ?, ?)",
                {id, email, key, salt, hex(sha256(salt + code)), now, now + kCodeLife}));
    // The plain code is kept here for the control API; the database can't give it back.
    s.last_codes_[key] = code;
    mail(email, fmt::format("sign-in code for {}: {}", email, code));
    return Json{{"id", id}};
  }

  base::Result<Json> auth_verify(const Body& b) {
    std::string id = TRY(b.required_text("id"));
    std::string code = TRY(b.required_text("code"));
    auto rows = TRY(db.query(
        "SELECT email, salt, digest, expires, wrong, used FROM codes WHERE id = ?", {id}));
    // One answer for an unknown, timed-out, exhausted or used code, so it doesn't show which ids
    // exist.
    const base::Error expired = refuse(400, "This code has expired.");
    if (rows.empty()) return expired;
    auto& r = rows[0];
    if (db::as_int(r[3]) <= now || db::as_int(r[4]) >= kCodeTries || db::as_int(r[5]) != 0) {
      return expired;
    }
    std::string digest = hex(sha256(db::as_text(r[1]) + code));
    if (!equal_constant_time(digest, db::as_text(r[2]))) {
      int64_t wrong = db::as_int(r[4]) + 1;
      // This write survives the refusal below because handle() commits after a 400 or 429 from
      // this path. Without that exception the count would stay at 0 and wrong tries would be
      // unlimited.
      TRY(db.exec("UPDATE codes SET wrong = ? WHERE id = ?", {wrong, id}));
      // The fifth wrong try moves the count from 4 to 5 and gets this 429; after it even the right
      // code is answered as expired.
      if (wrong >= kCodeTries) return refuse(429, "Too many wrong codes. Ask for a new one.");
      return refuse(400, "Wrong code.");
    }
    // A code works once. The mark is in the same transaction as the session, so if a later step
    // fails, the code remains usable.
    TRY(db.exec("UPDATE codes SET used = 1 WHERE id = ?", {id}));
    // The first sign-in creates the account, with an empty name that the user can set later.
    auto account = TRY(account_for_address(db::as_text(r[0]), "user", ""));
    TRY(accept_mailed_invitations(account));
    std::string token = TRY(new_session(account.id));
    log().info("{} signed in", account.id);
    return Json{{"token", token}, {"principal", principal(account)}};
  }

  base::Result<Json> logout(const std::string& authorization) {
    // Skipping seven characters is valid because authenticate() has already checked the "Bearer "
    // prefix. Other sessions of the account go on.
    TRY(db.exec("DELETE FROM sessions WHERE token_hash = ?",
                {hex(sha256(authorization.substr(7)))}));
    return Json::object();
  }

  base::Result<Json> set_my_name(const Service::Account& a, const Body& b) {
    std::string name = TRY(clean_name(TRY(b.required_text("name")), "Enter a name."));
    TRY(db.exec("UPDATE accounts SET name = ? WHERE id = ?", {name, a.id}));
    // The answer shows the new name from a changed copy, without reading the row again.
    Service::Account changed = a;
    changed.name = name;
    return principal(changed);
  }

  base::Result<Json> list_rooms(const Service::Account& a) {
    Json out = Json::array();
    for (auto& r : TRY(listed_rooms(a))) out.push_back(TRY(saved_room(r, a)));
    return out;
  }

  base::Result<Json> create_room(const Service::Account& a, const Body& b) {
    if (a.kind != "user") return refuse(403, "Guests can't create rooms.");
    std::string name = TRY(clean_name(TRY(b.required_text("name")), "Enter a room name."));
    std::string kind = TRY(b.required_text("kind"));
    if (kind != "direct" && kind != "public" && kind != "private") {
      return refuse(400, "kind must be \"direct\", \"public\" or \"private\"");
    }
    Service::Room r{"r" + random_id(15), name, kind, a.id, std::nullopt, std::nullopt, false};
    // Rounded down to whole seconds: at now = 1,500 ms the end is (1,500 + 86,400,000) / 1000 =
    // 86,401.
    if (kind == "direct") r.expires = (now + kDirectLife) / 1000;
    // The creator is recorded as owner and gets no member row; may_enter(), people() and
    // listed_rooms() all count on that.
    TRY(db.exec("INSERT INTO rooms(id, name, kind, owner, expires, created) VALUES(?, ?, ?, ?, ?, ?)",
                {r.id, r.name, r.kind, r.owner,
                 r.expires ? Value(*r.expires) : Value(db::Null{}), now}));
    return saved_room(r, a);
  }

  base::Result<Json> live_rooms(const Service::Account& a) {
    auto& cache = s.live_cache_;
    // Asks the media server at most about once a second, however many clients poll. join(),
    // remove_member() and close_room() drop the cache so their effect shows at once. When a
    // refresh fails the caller gets a 502, not the old list.
    if (!cache || now - cache->at > 1000) {
      auto rooms = s.media_->rooms();
      if (!rooms.ok()) {
        log().warn("who's in calls: {}", rooms.error().to_string());
        return media_down();
      }
      cache = Service::LiveCache{now, std::move(*rooms)};
    }
    // The cache holds the calls of every room, so the answer is cut down to the rooms this account
    // has in its list.
    std::set<std::string> mine;
    for (auto& r : TRY(listed_rooms(a))) mine.insert(r.id);
    Json out = Json::object();
    for (const LiveRoom& lr : cache->rooms) {
      if (!mine.contains(lr.name)) continue;
      // In a steady order: the media server keeps them by identity, which is random.
      std::vector<std::string> sorted;
      for (auto& p : lr.participants) sorted.push_back(p.name);
      std::sort(sorted.begin(), sorted.end());
      Json names = sorted;
      out[lr.name] = Json{{"count", lr.participants.size()}, {"names", names}, {"since", lr.since}};
    }
    return out;
  }

  base::Result<Json> room_detail(const Service::Room& r, const Service::Account& a) {
    Json members = Json::array();
    Json invites = Json::array();
    // Members and open invitations are for the owner; others get the two lists empty. Revoked
    // members are included, with their flag.
    if (r.owner == a.id) {
      auto rows = TRY(db.query(
          "SELECT m.account, m.revoked, a.name, m.kind FROM members m "
          "JOIN accounts a ON a.id = m.account WHERE m.room = ? ORDER BY m.since, m.account",
          {r.id}));
      for (auto& row : rows) {
        members.push_back(Json{{"id", db::as_text(row[0])},
                               {"revoked", db::as_int(row[1]) != 0},
                               {"name", db::as_text(row[2])},
                               {"kind", db::as_text(row[3])}});
      }
      auto inv = TRY(db.query(
          "SELECT hash, expires, email FROM invites WHERE room = ? AND accepted_by IS NULL "
          "AND expires > ? ORDER BY expires, hash",
          {r.id, now}));
      for (auto& row : inv) {
        // Stored in milliseconds, answered in seconds like a room's `expires`.
        Json i = {{"hash", db::as_text(row[0])}, {"expires", db::as_int(row[1]) / 1000}};
        auto email = db::as_opt_text(row[2]);
        i["email"] = email ? Json(*email) : Json(nullptr);
        invites.push_back(std::move(i));
      }
    }
    Json people_json = Json::array();
    for (auto& [id, name] : TRY(people(r))) people_json.push_back(Json{{"id", id}, {"name", name}});
    return Json{{"room", TRY(saved_room(r, a))},
                {"members", members},
                {"invites", invites},
                {"people", people_json}};
  }

  // Takes the room by value, because it changes the copy to build the answer. For the owner it
  // renames the room; for anyone else it stores a private name that other people don't see.
  base::Result<Json> patch_room(Service::Room r, const Service::Account& a, const Body& b) {
    std::string name = TRY(clean_name(TRY(b.required_text("name")), "Enter a room name."));
    // Looked up directly, since three cases differ: absent leaves the icon alone, null removes it
    // and a string replaces it.
    const Json* icon = b.find("icon");
    bool owner = r.owner == a.id;
    if (!owner) {
      // The field's mere presence is refused, even as null, before the private name is written.
      if (icon) return owner_only();
      TRY(db.exec("INSERT INTO personal_names(account, room, name) VALUES(?, ?, ?) "
                  "ON CONFLICT(account, room) DO UPDATE SET name = excluded.name",
                  {a.id, r.id, name}));
      if (s.old_server_) return Json{{"ok", true}};
      return saved_room(r, a);
    }
    r.name = name;
    if (icon && !s.old_server_) {
      if (icon->is_null()) {
        r.icon.reset();
      } else if (!icon->is_string()) {
        return refuse(400, "icon must be a string or null");
      } else {
        std::string text = icon->get<std::string>();
        auto checked = check_icon(text);
        if (!checked.ok()) return refuse(400, checked.error().to_string());
        r.icon = std::move(text);
      }
    }
    // Writes both columns each time; without "icon" in the request `r.icon` still holds the stored
    // value, so it stays as it was.
    TRY(db.exec("UPDATE rooms SET name = ?, icon = ? WHERE id = ?",
                {r.name, r.icon ? Value(*r.icon) : Value(db::Null{}), r.id}));
    if (s.old_server_) return Json{{"ok", true}};
    return saved_room(r, a);
  }

  base::Result<Json> close_room(const Service::Room& r) {
    // The row is kept and marked, because members, invitations and joins refer to it. live() and
    // the list treat a closed room as gone.
    TRY(db.exec("UPDATE rooms SET closed = 1 WHERE id = ?", {r.id}));
    s.live_cache_.reset();
    end_pokes([&](const Service::Pending& p) { return p.room == r.id; });
    // A media server that doesn't answer is logged and no more: the room is closed in the database
    // either way.
    if (auto gone = s.media_->delete_room(r.id); !gone.ok()) {
      log().warn("closing the call of {}: {}", r.id, gone.error().to_string());
    }
    log().info("room {} closed", r.id);
    return Json::object();
  }

  base::Result<Json> keep_room(Service::Room r, const Service::Account& a) {
    // join() extends the end of a room just when there is one, so after this the room stays open
    // for good until it is closed.
    TRY(db.exec("UPDATE rooms SET expires = NULL WHERE id = ?", {r.id}));
    r.expires.reset();
    return saved_room(r, a);
  }

  // Makes an invitation with or without an address. A guest may be invited by a bare link, but a
  // member needs an address.
  base::Result<Json> invite(const Service::Room& r, const Body& b) {
    std::string kind = TRY(b.required_text("kind"));
    if (kind != "member" && kind != "guest") {
      return refuse(400, "kind must be \"member\" or \"guest\"");
    }
    std::string email = trim(TRY(b.text("email")).value_or(""));
    bool send = TRY(b.flag("send")).value_or(false);
    if (kind == "member" && email.empty()) return refuse(400, "Enter a valid email.");
    if (!email.empty() && !valid_email(email)) return refuse(400, "Enter a valid email.");
    // The secret is in the link alone; the row is keyed by its digest. That digest is returned
    // too, and names the invitation when the owner revokes it.
    std::string secret = base64url(random_bytes(32));
    std::string hash = hex(sha256(secret));
    TRY(db.exec("INSERT INTO invites(hash, room, kind, email, email_key, expires) "
                "VALUES(?, ?, ?, ?, ?, ?)",
                {hash, r.id, kind, email.empty() ? Value(db::Null{}) : Value(email),
                 email.empty() ? Value(db::Null{}) : Value(ascii_lower(email)),
                 now + kInviteLife}));
    std::string url = web_url() + "/invite/" + secret;
    // Stays false when there is no address, when sending wasn't asked for, or when mail is set to
    // fail. The invitation is valid in each case, and the owner can pass the link on.
    bool emailed = false;
    if (!email.empty() && send) {
      if (s.mail_failing_) {
        log().warn("invitation for {}: the mail did not go out", email);
      } else {
        mail(email, fmt::format("invitation for {}: {}", email, url));
        emailed = true;
      }
    }
    return Json{{"url", url},
                {"hash", hash},
                {"email", email.empty() ? Json(nullptr) : Json(email)},
                {"emailed", emailed}};
  }

  std::string web_url() const {
    std::string w = s.config_.web_url;
    while (!w.empty() && w.back() == '/') w.pop_back();
    return w;
  }

  base::Result<Json> revoke_invite(const Service::Room& r, const std::string& hash) {
    // The room in the condition keeps an owner from deleting another room's invitation by its
    // hash. One that was accepted doesn't match, so revoking it gives 404; its member is removed
    // through remove_member().
    auto n = TRY(db.exec("DELETE FROM invites WHERE room = ? AND hash = ? AND accepted_by IS NULL",
                         {r.id, hash}));
    if (n == 0) return refuse(404, "Invitation not found");
    return Json::object();
  }

  base::Result<Json> remove_member(const Service::Room& r, const std::string& member) {
    if (member == r.owner) return refuse(400, "The owner can't be removed.");
    // Marked rather than deleted, since may_enter() needs the row to keep the account out.
    // Removing someone twice still matches the row and succeeds.
    auto n = TRY(db.exec("UPDATE members SET revoked = 1 WHERE room = ? AND account = ?",
                         {r.id, member}));
    if (n == 0) return refuse(404, "Member not found");
    s.live_cache_.reset();
    auto in_call = s.media_->participants(r.id);
    // The revocation stands even when the media server can't be asked; it is the running call that
    // this part is about.
    if (!in_call.ok()) {
      log().warn("removing {} from the call of {}: {}", member, r.id, in_call.error().to_string());
      return Json::object();
    }
    for (auto& p : *in_call) {
      // One account can be in the call several times under different suffixes, so the loop doesn't
      // stop at the first match.
      if (account_of(p.identity) != member) continue;
      if (auto gone = s.media_->remove(r.id, p.identity); !gone.ok()) {
        log().warn("removing {} from the call of {}: {}", p.identity, r.id, gone.error().to_string());
      }
    }
    return Json::object();
  }

  // Lets the account into a room's call: makes it a member if needed, extends a direct room, and
  // returns a media token with the identity and poke key that poke() uses later.
  base::Result<Json> join(const Service::Account& a, const Body& b) {
    auto room_id = TRY(b.text("room"));
    if (!room_id || room_id->empty()) return refuse(400, "room is required");
    if (!valid_id(*room_id)) return room_not_found();
    auto r = TRY(room_for(*room_id, a));
    // Reached without a row in a public room or as the first guest of a direct one; a private room
    // has been refused by room_for() before this. An existing row is left as it is.
    if (r.owner != a.id && !TRY(membership(r.id, a.id))) {
      TRY(add_member(r.id, a.id, r.kind == "direct" ? "guest" : "member"));
    }
    // Each join gives the room another 24 hours. Rooms without an end are left alone, so a kept
    // room doesn't get a new one.
    if (r.expires) {
      r.expires = (now + kDirectLife) / 1000;
      TRY(db.exec("UPDATE rooms SET expires = ? WHERE id = ?", {*r.expires, r.id}));
    }
    // The random suffix of eight hex digits lets one account be in a call from two devices at
    // once.
    std::string identity = a.id + ":" + hex(random_bytes(4));
    std::string poke_key = base64url(random_bytes(16));
    TRY(db.exec("INSERT INTO joins(identity, account, room, poke_key, created) VALUES(?, ?, ?, ?, ?)",
                {identity, a.id, r.id, poke_key, now}));
    s.live_cache_.reset();
    // Someone who comes in has answered the poke, so pokes asking this account into this room are
    // over.
    end_pokes([&](const Service::Pending& p) { return p.room == r.id && p.target == a.id; });
    std::string name = TRY(shown_name(r, a));
    // The token carries the account's name for others to see, while "room_name" in the answer is
    // what this account calls the room.
    std::string token = sim::livekit::mint_token(s.config_.media_secret, r.id, identity, a.name,
                                                 kJoinTokenLife);
    log().info("{} joins {} as {}", a.id, r.id, identity);
    return Json{{"url", s.config_.media_url},
                {"token", token},
                {"room_name", name},
                {"identity", identity},
                {"poke_key", poke_key}};
  }

  // Gives strictly rising numbers, so a client can put poke messages in order. If the last was
  // 1000 and `now` is still 1000, the next is 1001; once the clock is ahead, its time is used.
  int64_t next_at() {
    s.last_at_ = std::max(now, s.last_at_ + 1);
    return s.last_at_;
  }

  template <class F>
  void end_pokes(F match) {
    // Takes the matching pokes off the list first and sends afterwards. A message that can't be
    // sent is logged and not tried again.
    std::vector<Service::Pending> over;
    std::erase_if(s.pending_, [&](const Service::Pending& p) {
      if (!match(p)) return false;
      over.push_back(p);
      return true;
    });
    for (auto& p : over) {
      Json msg = {{"type", "over"}, {"room", p.room}, {"at", next_at()}, {"key", p.key}};
      if (auto sent = s.media_->send_data(p.sent_room, json::to_compact(msg), "fenla.poke",
                                          {p.identity});
          !sent.ok()) {
        log().warn("poke over for {}: {}", p.identity, sent.error().to_string());
      }
    }
  }

  // Asks someone into a room while they are in another call. The answer says whether the message
  // reached them, or that they are here already.
  base::Result<Json> poke(const Service::Room& r, const Service::Account& a, const Body& b) {
    std::string target = TRY(b.required_text("principal"));
    bool person = false;
    // The target has to be the owner or a current member of this room, so strangers and removed
    // members can't be poked through it.
    for (auto& [id, name] : TRY(people(r))) person = person || id == target;
    if (!person) return refuse(404, "Not a person of this room.");
    auto pair = std::make_pair(a.id, target);
    // The pair has a direction: after A pokes B, A has to wait 10 seconds, but B may poke A.
    if (auto it = s.last_poke_.find(pair); it != s.last_poke_.end() && now - it->second < kPokeGap) {
      return refuse(429, "You poked them a moment ago.");
    }
    auto rooms = s.media_->rooms();
    if (!rooms.ok()) {
      log().warn("poke: {}", rooms.error().to_string());
      return media_down();
    }
    // Set once the media server has answered and before it is known where the target is. A poke
    // that finds nobody therefore counts for the gap, and one stopped by a failed lookup doesn't.
    s.last_poke_[pair] = now;
    const LiveParticipant* found = nullptr;
    const LiveRoom* where = nullptr;
    for (const LiveRoom& lr : *rooms) {
      for (const LiveParticipant& p : lr.participants) {
        if (account_of(p.identity) != target) continue;
        // Being in this room already beats being anywhere else, so the search goes on after a
        // first match in another call.
        if (lr.name == r.id) return Json{{"reached", false}, {"here", true}};
        if (!found) {
          found = &p;
          where = &lr;
        }
      }
    }
    if (!found) return Json{{"reached", false}, {"here", false}};
    // A participant who didn't come in through join() has no key, and counts as not reached.
    auto key = TRY(db.query("SELECT poke_key FROM joins WHERE identity = ?", {found->identity}));
    if (key.empty()) return Json{{"reached", false}, {"here", false}};
    auto target_account = TRY(account_by_id(target));
    std::string room_name = r.name;
    // The message names the room the way its receiver knows it, not the way the sender does.
    if (target_account) room_name = TRY(shown_name(r, *target_account));
    Service::Pending p{r.id, target, where->name, found->identity, db::as_text(key[0][0]),
                       next_at(), now + kPokeLife};
    Json msg = {{"type", "poke"}, {"room", r.id}, {"room_name", room_name},
                {"from", a.name.empty() ? a.email.substr(0, a.email.find('@')) : a.name},
                {"at", p.at}, {"key", p.key}};
    if (auto sent = s.media_->send_data(p.sent_room, json::to_compact(msg), "fenla.poke",
                                        {p.identity});
        !sent.ok()) {
      log().warn("poke: {}", sent.error().to_string());
      return media_down();
    }
    log().info("{} poked {} into {}", a.id, target, r.id);
    // Stored after the message went out, so a poke that wasn't delivered gets no "over" message
    // later.
    s.pending_.push_back(std::move(p));
    return Json{{"reached", true}, {"here", false}};
  }

  // ---- Routing

  base::Result<Json> dispatch(const ApiRequest& req, const std::vector<std::string>& seg,
                              ApiReply& reply) {
    const std::string& m = req.method;
    // Tests the method against those the route takes. On a mismatch it leaves a list such as "GET,
    // PATCH" in the reply, which becomes the Allow header of the 405.
    auto allow = [&](std::initializer_list<const char*> methods) -> bool {
      for (const char* x : methods) {
        if (m == x) return true;
      }
      std::string list;
      for (const char* x : methods) list += (list.empty() ? "" : ", ") + std::string(x);
      reply.allow = list;
      return false;
    };
    const base::Error not_allowed = refuse(405, "Method not allowed");
    const base::Error not_found = refuse(404, "Not found");
    size_t n = seg.size();
    // Which route, before anything about the caller is looked at.
    enum class R { AuthRequest, AuthVerify, Logout, Me, Rooms, Live, Room, Keep, Invites, Invite,
                   Member, Poke, Join } route;
    if (n == 2 && seg[0] == "auth" && seg[1] == "request") {
      if (!allow({"POST"})) return not_allowed;
      route = R::AuthRequest;
    } else if (n == 2 && seg[0] == "auth" && seg[1] == "verify") {
      if (!allow({"POST"})) return not_allowed;
      route = R::AuthVerify;
    } else if (n == 2 && seg[0] == "auth" && seg[1] == "logout") {
      if (!allow({"POST"})) return not_allowed;
      route = R::Logout;
    } else if (n == 2 && seg[0] == "auth" && seg[1] == "me") {
      if (!allow({"GET", "PATCH"})) return not_allowed;
      route = R::Me;
    } else if (n == 1 && seg[0] == "rooms") {
      if (!allow({"GET", "POST"})) return not_allowed;
      route = R::Rooms;
    } else if (n == 2 && seg[0] == "rooms" && seg[1] == "live") {
      // This branch must stand before the one for "rooms" and an id, or "live" would be taken for
      // a room's id.
      if (!allow({"GET"})) return not_allowed;
      route = R::Live;
    } else if (n == 1 && seg[0] == "join") {
      if (!allow({"POST"})) return not_allowed;
      route = R::Join;
    } else if (n >= 2 && seg[0] == "rooms") {
      // An id of the wrong form is refused here, before the method is checked and before any query
      // sees it.
      if (!valid_id(seg[1])) return not_found;
      if (n == 2) {
        if (!allow({"GET", "PATCH", "DELETE"})) return not_allowed;
        route = R::Room;
      } else if (n == 3 && seg[2] == "keep") {
        if (!allow({"POST"})) return not_allowed;
        route = R::Keep;
      } else if (n == 3 && seg[2] == "invites") {
        if (!allow({"POST"})) return not_allowed;
        route = R::Invites;
      } else if (n == 3 && seg[2] == "poke") {
        if (!allow({"POST"})) return not_allowed;
        route = R::Poke;
      } else if (n == 4 && (seg[2] == "invites" || seg[2] == "members")) {
        if (!valid_id(seg[3])) return not_found;
        if (!allow({"DELETE"})) return not_allowed;
        route = seg[2] == "invites" ? R::Invite : R::Member;
      } else {
        return not_found;
      }
    } else {
      return not_found;
    }
    // Comes after the route and the method, so an unknown path gives 404 and a wrong method 405
    // even without the header.
    if (!req.x_fenla) return refuse(400, "Missing X-Fenla header");

    // The body: a JSON object for POST and PATCH; DELETE may carry one or nothing.
    Json body = Json::object();
    // A POST that needs no fields, such as logout or keep, still has to send "{}", because an
    // empty text isn't JSON.
    if (m != "GET" && !(m == "DELETE" && req.body.empty())) {
      auto parsed = json::parse(req.body);
      if (!parsed.ok()) return refuse(400, "Malformed JSON");
      if (!parsed->is_object()) return refuse(400, "Expected a JSON object");
      body = std::move(*parsed);
    }
    Body b{body};
    // These two come before authenticate(), as they are how a caller gets a session in the first
    // place.
    if (route == R::AuthRequest) return auth_request(b);
    if (route == R::AuthVerify) return auth_verify(b);

    auto a = TRY(authenticate(req.authorization));
    switch (route) {
      case R::Logout: return logout(req.authorization);
      case R::Me: return m == "GET" ? base::Result<Json>(principal(a)) : set_my_name(a, b);
      case R::Rooms: return m == "GET" ? list_rooms(a) : create_room(a, b);
      case R::Live: return live_rooms(a);
      case R::Join: return join(a, b);
      default: break;
    }
    // The routes that are left name a room in the second segment. It is looked up and checked once
    // here, so their endpoints can take it as live and open to the caller.
    auto r = TRY(room_for(seg[1], a));
    switch (route) {
      // Anyone who may enter can read the room and rename it, the latter privately unless they own
      // it. Closing it is for the owner.
      case R::Room:
        if (m == "GET") return room_detail(r, a);
        if (m == "PATCH") return patch_room(r, a, b);
        if (r.owner != a.id) return owner_only();
        return close_room(r);
      case R::Poke: return poke(r, a, b);
      default: break;
    }
    // Everything below is for the owner; a new route that members may use belongs above this line.
    if (r.owner != a.id) return owner_only();
    switch (route) {
      case R::Keep: return keep_room(r, a);
      case R::Invites: return invite(r, b);
      case R::Invite: return revoke_invite(r, seg[3]);
      case R::Member: return remove_member(r, seg[3]);
      default: return not_found;
    }
  }
};

// Runs one request from start to end under the lock, so requests are handled one at a time and the
// in-memory fields need no lock of their own.
ApiReply Service::handle(const ApiRequest& request) {
  ApiReply reply;
  if (request.path == "/health") {
    // The health check needs no header; the transport answers it before it gets here.
    reply.content_type = "text/plain";
    reply.body = "ok";
    return reply;
  }
  std::lock_guard lock(mu_);
  // The time is read after the lock is taken, so a request that had to wait doesn't work with an
  // old one.
  Handler h{*this, *db_, now_ms()};
  auto segments = split_path(request.path);
  // Every write of one request commits together or not at all.
  db::Transaction tx(*db_);
  // A placeholder, since a Result can't be empty; both branches below replace it.
  base::Result<Json> out = base::Error("not started");
  if (auto began = tx.begin(); !began.ok()) {
    out = std::move(began).error();
  } else {
    out = h.dispatch(request, segments, reply);
    if (out.ok()) {
      // A commit that fails turns a success into an error, so the caller isn't told of something
      // that wasn't stored.
      if (auto done = tx.commit(); !done.ok()) out = std::move(done).error();
    } else if (const auto* r = out.error().as<Refusal>();
               r && (r->status == 400 || r->status == 429) && request.path == "/auth/verify") {
      // A wrong code still counts against the code.
      if (auto done = tx.commit(); !done.ok()) out = std::move(done).error();
    }
  }
  if (out.ok()) {
    reply.status = 200;
    reply.body = json::to_compact(*out);
    return reply;
  }
  if (const auto* r = out.error().as<Refusal>()) {
    reply.status = r->status;
  } else {
    // The details go to the log, and the caller gets a general sentence, as the error may hold
    // internals such as SQL messages.
    log().error("{} {}: {}", request.method, request.path, out.error().to_string());
    reply.status = 500;
    reply.body = json::to_compact(Json{{"error", "Something went wrong on the server."}});
    return reply;
  }
  reply.body = json::to_compact(Json{{"error", out.error().to_string()}});
  return reply;
}

// ---------------------------------------------------------------------------------------------
// Control

std::optional<std::string> Service::last_code(std::string_view email) const {
  std::lock_guard lock(mu_);
  auto it = last_codes_.find(ascii_lower(trim(email)));
  if (it == last_codes_.end()) return std::nullopt;
  return it->second;
}

std::vector<Mail> Service::outbox() const {
  std::lock_guard lock(mu_);
  return outbox_;
}

void Service::expire_session(std::string_view token) {
  // Moves the end to now. authenticate() wants an end later than now, so the token fails from the
  // next request on, and sweep() deletes the row.
  std::lock_guard lock(mu_);
  (void)db_->exec("UPDATE sessions SET expires = ? WHERE token_hash = ?",
                  {now_ms(), hex(sha256(token))});
}

void Service::expire_code(std::string_view email) {
  // Covers every code of the address. They then count as run out in auth_verify(), though they
  // remain within the rate window until sweep() removes them.
  std::lock_guard lock(mu_);
  (void)db_->exec("UPDATE codes SET expires = ? WHERE email_key = ?",
                  {now_ms(), ascii_lower(trim(email))});
}

// Signs an address in without a code. If the address has an account already, that one gets another
// session and keeps its own name and kind.
base::Result<TestAccount> Service::add_account(const std::string& email, const std::string& name,
                                               const std::string& kind) {
  if (!valid_email(email)) return base::Error("not a valid address: " + email);
  if (kind != "user" && kind != "guest") return base::Error("no such kind of account: " + kind);
  std::lock_guard lock(mu_);
  Handler h{*this, *db_, now_ms()};
  db::Transaction tx(*db_);
  TRY(tx.begin());
  auto a = TRY(h.account_for_address(email, kind, name));
  TRY(h.accept_mailed_invitations(a));
  std::string token = TRY(h.new_session(a.id));
  TRY(tx.commit());
  return TestAccount{a.id, token};
}

base::Result<void> Service::accept_invitation(std::string_view url, std::string_view account) {
  std::string_view secret = url.substr(url.rfind('/') == std::string_view::npos ? 0 : url.rfind('/') + 1);
  std::lock_guard lock(mu_);
  Handler h{*this, *db_, now_ms()};
  db::Transaction tx(*db_);
  TRY(tx.begin());
  auto rows = TRY(db_->query(
      "SELECT i.room, i.kind, r.owner FROM invites i JOIN rooms r ON r.id = i.room "
      "WHERE i.hash = ? AND i.accepted_by IS NULL AND i.expires > ? AND r.closed = 0",
      {hex(sha256(secret)), h.now}));
  if (rows.empty()) return base::Error("no open invitation behind that link");
  // Checked first so that a wrong id gets a clear message rather than a foreign key failure.
  if (!TRY(h.account_by_id(std::string(account)))) return base::Error("no such account");
  TRY(h.accept(hex(sha256(secret)), db::as_text(rows[0][0]), db::as_text(rows[0][1]),
               db::as_text(rows[0][2]), std::string(account)));
  TRY(tx.commit());
  return base::ok();
}

namespace {
// Escapes quotes as well, because the result is also put inside an attribute. Each input character
// is looked at once, so the "&" of an added entity isn't escaped again: "a<b" becomes "a&lt;b".
std::string html_escaped(std::string_view text) {
  std::string out;
  for (char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&#39;"; break;
      default: out.push_back(c);
    }
  }
  return out;
}

// The title is escaped here, but `body` goes in as it is, so callers must escape any text of users
// in it.
ApiReply page(int status, std::string_view title, std::string_view body) {
  return {status,
          fmt::format(
              "<!doctype html>\n<html lang=\"en\"><head><meta charset=\"utf-8\">"
              "<meta name=\"viewport\" content=\"width=device-width\"><title>{}</title></head>\n"
              "<body style=\"font-family: sans-serif; max-width: 30em; margin: 4em auto\">\n{}\n"
              "</body></html>\n",
              html_escaped(title), body),
          "text/html; charset=utf-8"};
}

// A room's page: its name, a line of ours about it and the link that opens the app there.
ApiReply room_card(const std::string& name, std::string_view about, const std::string& room) {
  // The name is passed raw for the title, since page() escapes that, and escaped for the heading.
  // `about` isn't escaped; both callers pass fixed text.
  return page(200, name + " on Fenla",
              fmt::format("<h1>{}</h1>\n<p>{}</p>\n<p><a href=\"{}\">Open in Fenla</a></p>",
                          html_escaped(name), about, html_escaped("fenla://join/" + room)));
}
}  // namespace

// Shows which room an invitation is for. Looking doesn't accept it, so the page can be opened
// again until the invitation is used, revoked or expired.
ApiReply Service::invitation_page(std::string_view secret) {
  std::lock_guard lock(mu_);
  auto rows = db_->query(
      "SELECT r.id, r.name FROM invites i JOIN rooms r ON r.id = i.room "
      "WHERE i.hash = ? AND i.accepted_by IS NULL AND i.expires > ? AND r.closed = 0",
      {hex(sha256(secret)), now_ms()});
  // A failed query gives the same page as an unknown, used or expired invitation.
  if (!rows.ok() || rows->empty()) {
    return page(404, "Invitation not found",
                "<h1>This invitation is not valid any more.</h1>\n"
                "<p>Ask the person who sent it for a new one.</p>");
  }
  return room_card(db::as_text((*rows)[0][1]),
                   "You are invited to this room on Fenla. Sign in with the address the "
                   "invitation was sent to and the room is yours.",
                   db::as_text((*rows)[0][0]));
}

ApiReply Service::room_page(std::string_view room_id) {
  // Only an id a call link can carry; no other text reaches the database or the page.
  const bool linkable =
      !room_id.empty() && room_id.size() <= 64 &&
      std::all_of(room_id.begin(), room_id.end(), [](unsigned char c) {
        // The parameter is an unsigned char because isalnum() is undefined for negative values,
        // which a plain char can hold.
        return std::isalnum(c) || c == '-' || c == '.' || c == '_';
      });
  std::lock_guard lock(mu_);
  // The room's own name: the one its owner gave, not a member's private one.
  auto rows = linkable ? db_->query("SELECT name, kind FROM rooms WHERE id = ? AND closed = 0 "
                                    "AND (expires IS NULL OR expires * 1000 > ?)",
                                    {std::string(room_id), now_ms()})
                       : base::Result<std::vector<db::Row>>(std::vector<db::Row>{});
  // A malformed id, a closed or expired room and a failed query all end in this one page.
  if (!rows.ok() || rows->empty()) {
    return page(404, "Room not found",
                "<h1>This room is not open.</h1>\n"
                "<p>The link may be mistyped, or the room was closed or has expired.</p>");
  }
  const bool open = db::as_text((*rows)[0][1]) == "public";
  return room_card(db::as_text((*rows)[0][0]),
                   open ? "A room on Fenla. Anyone signed in to Fenla can join it."
                        : "A room on Fenla. Joining it takes an invitation from its owner.",
                   std::string(room_id));
}

void Service::sweep() {
  // The lock is held through the whole sweep, the question to the media server included, so
  // requests wait until it is done.
  std::lock_guard lock(mu_);
  Handler h{*this, *db_, now_ms()};
  // What can no longer be used goes: ended sessions, codes past their time (and so out of the
  // rate window), joins long past their tokens.
  for (const char* sql : {"DELETE FROM sessions WHERE expires <= ?",
                          "DELETE FROM codes WHERE expires <= ?"}) {
    // Each deletion stands alone: there is no transaction, and a failure is logged while the next
    // one still runs.
    if (auto done = db_->exec(sql, {h.now}); !done.ok()) {
      log().warn("sweep: {}", done.error().to_string());
    }
  }
  if (auto done = db_->exec("DELETE FROM joins WHERE created <= ?", {h.now - kJoinsKept});
      !done.ok()) {
    log().warn("sweep: {}", done.error().to_string());
  }
  // Without pending pokes there is nothing to ask the media server, so an idle server doesn't call
  // it every 5 s.
  if (pending_.empty()) return;
  auto rooms = media_->rooms();
  std::set<std::string> in_call;
  if (rooms.ok()) {
    for (auto& r : *rooms) in_call.insert(r.name);
  }
  // A poke ends at its deadline or when the room it asks into has no call any more. If the media
  // server didn't answer, the empty set means nothing, so just the deadline counts then.
  h.end_pokes([&](const Pending& p) {
    return h.now >= p.deadline || (rooms.ok() && !in_call.contains(p.room));
  });
}

base::Result<std::string> Service::integrity_check() {
  std::lock_guard lock(mu_);
  auto rows = TRY(db_->query("PRAGMA integrity_check"));
  std::string out;
  // SQLite gives a single row "ok" for a sound database and otherwise a row per problem; these are
  // joined with line breaks.
  for (auto& r : rows) out += (out.empty() ? "" : "\n") + db::as_text(r[0]);
  return out;
}

base::Result<std::map<std::string, int64_t>> Service::row_counts() {
  std::lock_guard lock(mu_);
  std::map<std::string, int64_t> out;
  for (const char* t : kTables) {
    // Table names come from the fixed list above, never from outside.
    auto rows = TRY(db_->query(std::string("SELECT count(*) FROM ") + t));
    // The lock is held across all the queries, so the counts belong to one state of the database
    // as far as this service writes it.
    out[t] = db::as_int(rows[0][0]);
  }
  return out;
}

}  // namespace sim::product
