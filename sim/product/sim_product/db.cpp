/*
 * Runs SQL over one SQLite connection and hands rows back as variants. In query(), prepare() finds
 * or compiles the statement, the arguments are bound, and the statement is stepped until it is
 * done. exec() is built on query(), and Transaction sends its BEGIN, COMMIT and ROLLBACK through
 * exec(), so it must not outlive its Connection.
 */
#include "sim_product/db.h"

#include <sqlite3.h>

namespace sim::product::db {

base::Result<std::unique_ptr<Connection>> Connection::open(const std::string& path) {
  sqlite3* raw = nullptr;
  int rc = sqlite3_open_v2(path.c_str(), &raw,
                           SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX, nullptr);
  if (rc != SQLITE_OK) {
    // SQLite usually sets the handle even when opening fails, so the message is copied out before
    // the close. Closing a null handle does nothing.
    std::string msg = raw ? sqlite3_errmsg(raw) : sqlite3_errstr(rc);
    sqlite3_close(raw);
    return base::Error(msg).context("open " + path);
  }
  sqlite3_extended_result_codes(raw, 1);
  // A locked database is retried for up to 5000 ms before the call fails as busy.
  sqlite3_busy_timeout(raw, 5000);
  return std::unique_ptr<Connection>(new Connection(raw));
}

Connection::~Connection() {
  // Statements go first: sqlite3_close refuses to close a connection that still has unfinalized
  // ones.
  for (auto& [sql, stmt] : cache_) sqlite3_finalize(stmt);
  sqlite3_close(db_);
}

base::Error Connection::error(std::string_view what) const {
  return base::Error(std::string(what) + ": " + sqlite3_errmsg(db_));
}

base::Result<sqlite3_stmt*> Connection::prepare(std::string_view sql) {
  if (auto it = cache_.find(sql); it != cache_.end()) {
    // SQLite rejects binding to a statement that was stepped and not reset. Clearing keeps the
    // previous call's values out of this one.
    sqlite3_reset(it->second);
    sqlite3_clear_bindings(it->second);
    return it->second;
  }
  sqlite3_stmt* stmt = nullptr;
  if (sqlite3_prepare_v3(db_, sql.data(), static_cast<int>(sql.size()), SQLITE_PREPARE_PERSISTENT,
                         &stmt, nullptr) != SQLITE_OK) {
    return error("prepare");
  }
  cache_.emplace(std::string(sql), stmt);
  return stmt;
}

base::Result<std::vector<Row>> Connection::query(std::string_view sql,
                                                 const std::vector<Value>& args) {
  sqlite3_stmt* stmt = TRY(prepare(sql));
  for (size_t i = 0; i < args.size(); ++i) {
    // SQLite numbers parameters from 1, so args[0] binds at 1.
    int at = static_cast<int>(i + 1);
    int rc = std::visit(
        [&](const auto& v) {
          using T = std::decay_t<decltype(v)>;
          if constexpr (std::is_same_v<T, Null>) return sqlite3_bind_null(stmt, at);
          if constexpr (std::is_same_v<T, int64_t>) return sqlite3_bind_int64(stmt, at, v);
          if constexpr (std::is_same_v<T, std::string>) {
            // SQLITE_TRANSIENT makes SQLite copy the text, so the cached statement holds no
            // pointer into `args`.
            return sqlite3_bind_text(stmt, at, v.data(), static_cast<int>(v.size()),
                                     SQLITE_TRANSIENT);
          }
        },
        args[i]);
    if (rc != SQLITE_OK) return error("bind");
  }
  std::vector<Row> rows;
  for (;;) {
    int rc = sqlite3_step(stmt);
    if (rc == SQLITE_DONE) break;
    if (rc != SQLITE_ROW) {
      auto e = error("step");
      sqlite3_reset(stmt);
      return e;
    }
    Row row;
    int n = sqlite3_column_count(stmt);
    for (int c = 0; c < n; ++c) {
      switch (sqlite3_column_type(stmt, c)) {
        case SQLITE_NULL:
          row.emplace_back(Null{});
          break;
        case SQLITE_INTEGER:
          row.emplace_back(static_cast<int64_t>(sqlite3_column_int64(stmt, c)));
          break;
        // Text, blobs and floats all arrive as strings, a float as its text form. The length comes
        // from SQLite, so embedded zero bytes survive; an empty blob yields a null pointer, hence
        // the "".
        default: {
          const auto* p = reinterpret_cast<const char*>(sqlite3_column_blob(stmt, c));
          row.emplace_back(std::string(p ? p : "", sqlite3_column_bytes(stmt, c)));
        }
      }
    }
    rows.push_back(std::move(row));
  }
  sqlite3_reset(stmt);
  return rows;
}

base::Result<int64_t> Connection::exec(std::string_view sql, const std::vector<Value>& args) {
  TRY(query(sql, args));
  // SQLite updates this count only for INSERT, UPDATE and DELETE; after other statements it is
  // still the earlier count.
  return static_cast<int64_t>(sqlite3_changes(db_));
}

base::Result<void> Connection::script(const std::string& sql) {
  char* msg = nullptr;
  if (sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, &msg) != SQLITE_OK) {
    std::string text = msg ? msg : "unknown error";
    sqlite3_free(msg);
    return base::Error(text);
  }
  return base::ok();
}

int64_t as_int(const Value& v, int64_t fallback) {
  // Text is not parsed: a stored "12" gives the fallback too.
  if (auto* i = std::get_if<int64_t>(&v)) return *i;
  return fallback;
}
std::string as_text(const Value& v) {
  if (auto* s = std::get_if<std::string>(&v)) return *s;
  return {};
}
std::optional<std::string> as_opt_text(const Value& v) {
  if (auto* s = std::get_if<std::string>(&v)) return *s;
  return std::nullopt;
}
std::optional<int64_t> as_opt_int(const Value& v) {
  if (auto* i = std::get_if<int64_t>(&v)) return *i;
  return std::nullopt;
}

Transaction::Transaction(Connection& c) : c_(c) {}
Transaction::~Transaction() {
  if (open_) (void)c_.exec("ROLLBACK");
}
base::Result<void> Transaction::begin() {
  // IMMEDIATE takes the write lock now, so contention shows here and not at a later write. If this
  // fails, `open_` stays false and no ROLLBACK is sent.
  TRY(c_.exec("BEGIN IMMEDIATE"));
  open_ = true;
  return base::ok();
}
base::Result<void> Transaction::commit() {
  // A failed COMMIT leaves `open_` set, so the destructor rolls back.
  TRY(c_.exec("COMMIT"));
  open_ = false;
  return base::ok();
}

}  // namespace sim::product::db
