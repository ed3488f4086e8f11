// A thin owner of one SQLite connection: prepared statements cached by their text, values always
// bound, never spliced into SQL. Not thread-safe: its owner serialises every use.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/error.h"

struct sqlite3;
struct sqlite3_stmt;

namespace sim::product::db {

using Null = std::monostate;
using Value = std::variant<Null, int64_t, std::string>;
using Row = std::vector<Value>;

class Connection {
 public:
  // Opens (creating) the database file; `path` must be a plain file name on disk.
  static base::Result<std::unique_ptr<Connection>> open(const std::string& path);
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // Runs one statement with `args` bound to its "?" parameters in order; yields every row.
  base::Result<std::vector<Row>> query(std::string_view sql, const std::vector<Value>& args = {});
  // The same for statements without rows; yields the number of rows changed.
  base::Result<int64_t> exec(std::string_view sql, const std::vector<Value>& args = {});
  // Runs a script of statements without parameters (schema).
  base::Result<void> script(const std::string& sql);

 private:
  explicit Connection(sqlite3* db) : db_(db) {}
  base::Result<sqlite3_stmt*> prepare(std::string_view sql);
  base::Error error(std::string_view what) const;

  sqlite3* db_;
  std::map<std::string, sqlite3_stmt*, std::less<>> cache_;
};

// Readers of a column value: a Null reads as the fallback.
int64_t as_int(const Value& v, int64_t fallback = 0);
std::string as_text(const Value& v);
std::optional<std::string> as_opt_text(const Value& v);
std::optional<int64_t> as_opt_int(const Value& v);

// One transaction; rolls back unless commit() succeeded.
class Transaction {
 public:
  explicit Transaction(Connection& c);
  ~Transaction();
  base::Result<void> begin();
  base::Result<void> commit();

 private:
  Connection& c_;
  bool open_ = false;
};

}  // namespace sim::product::db
