// The store's statement layer, for the store's own source files only.
//
// Conn is the one database connection while the store's lock is held: inside
// Store::WithTransaction, and inside every operation of the store. It runs
// single statements with positional parameters (?1, ?2, ... or plain ?) and
// reads their rows; the count of changed rows and the last inserted row id
// are read right after the statement, under the same lock, so no other
// statement can move them in between.
//
// A Conn must not outlive the call that handed it out, and is used by one
// thread at a time (the one holding the lock).
#pragma once

#include <sqlite3.h>

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "internal/base/error.h"
#include "internal/store/store.h"

namespace varnok::store {

struct StmtDeleter {
  void operator()(sqlite3_stmt* s) const { sqlite3_finalize(s); }
};
using Stmt = std::unique_ptr<sqlite3_stmt, StmtDeleter>;

// One value bound to a positional parameter. Texts are bound without a copy:
// whatever a Param views must outlive the statement call it is passed to.
// An absent optional binds NULL; a bool binds 1 or 0.
class Param {
 public:
  using Value = std::variant<std::nullptr_t, int64_t, double, std::string_view>;

  Param(std::nullptr_t) : value(nullptr) {}
  Param(int v) : value(int64_t{v}) {}
  Param(int64_t v) : value(v) {}
  Param(bool v) : value(int64_t{v ? 1 : 0}) {}
  Param(double v) : value(v) {}
  Param(std::string_view v) : value(v) {}
  Param(const std::string& v) : value(std::string_view(v)) {}
  Param(const char* v) : value(std::string_view(v)) {}
  Param(const std::optional<int64_t>& v) : value(v ? Value(*v) : Value(nullptr)) {}
  Param(const std::optional<double>& v) : value(v ? Value(*v) : Value(nullptr)) {}

  const Value value;
};

// The current row of a query, valid only inside the row callback. Columns are
// numbered from 0. A NULL reads as 0, 0.0 or empty text, or as an absent
// optional.
class Row {
 public:
  explicit Row(sqlite3_stmt* stmt) : stmt(stmt) {}

  [[nodiscard]] bool IsNull(int col) const;
  [[nodiscard]] int64_t Int(int col) const;
  [[nodiscard]] bool Bool(int col) const;  // any value other than 0 is true
  [[nodiscard]] double Real(int col) const;
  [[nodiscard]] std::string Text(int col) const;
  [[nodiscard]] std::optional<int64_t> OptInt(int col) const;
  [[nodiscard]] std::optional<double> OptReal(int col) const;

 private:
  sqlite3_stmt* stmt;
};

// What a statement that changes rows reports.
struct ExecResult {
  int64_t rowsChanged = 0;   // sqlite3_changes of this statement
  int64_t lastInsertID = 0;  // the connection's last inserted row id
};

class Conn {
 public:
  explicit Conn(sqlite3* db) : db(db) {}

  // Runs one statement to completion, discarding any rows it gives.
  [[nodiscard]] base::Result<ExecResult> Exec(std::string_view sql, std::initializer_list<Param> params = {});
  [[nodiscard]] base::Result<ExecResult> Exec(std::string_view sql, std::span<const Param> params);

  // Runs one query and calls eachRow for every row, in order. The first
  // error (of preparing, binding or any step) is returned; rows already
  // handed to eachRow stay handed.
  [[nodiscard]] base::Status Query(std::string_view sql, std::initializer_list<Param> params,
                                   const std::function<void(const Row&)>& eachRow);
  [[nodiscard]] base::Status Query(std::string_view sql, std::span<const Param> params,
                                   const std::function<void(const Row&)>& eachRow);

  // Runs one query and hands its first row to scan. Returns false when the
  // query gives no row (scan is then not called).
  [[nodiscard]] base::Result<bool> QueryRow(std::string_view sql, std::initializer_list<Param> params,
                                            const std::function<void(const Row&)>& scan);

  // Runs a batch of statements without parameters (the schema script).
  [[nodiscard]] base::Status ExecScript(const std::string& sql);

  // True while a transaction is open on the connection.
  [[nodiscard]] bool InTransaction() const;

  // The database's text for its most recent failure on this connection.
  [[nodiscard]] base::Error LastError() const;

 private:
  [[nodiscard]] base::Result<Stmt> prepare(std::string_view sql, std::span<const Param> params);

  sqlite3* db;
};

// ---- Helpers shared by the operations (and the backup import) ----

// The text stored in the variables column: the compact JSON list of
// {"name","default"} objects, "[]" for none.
std::string marshalQuickVars(const std::vector<QuickCommandVariable>& vars);

// The variables of a stored text. An empty text, or one that is not a JSON
// list, gives an empty list; a list keeps every element, with the fields that
// did not decode left empty. Never fails.
std::vector<QuickCommandVariable> unmarshalQuickVars(std::string_view text);

// Inserts one ai_models row per model, in order, for providerID (name,
// temperature, top_p; the models' own ids are ignored).
[[nodiscard]] base::Status insertAIModels(Conn& c, int64_t providerID, std::span<const AIModel> models);

// The upsert of SetSetting on a connection already held.
[[nodiscard]] base::Status upsertSetting(Conn& c, std::string_view key, std::string_view value);

// The writes of one inventory row, shared by the store's operations and the
// backup import so that both store the same columns. Each runs one statement
// on a connection already held. An insert ignores the record's id and times
// (the new id is the result's lastInsertID); an update sets updated_at (where
// the table has it) and reports 0 rows changed when id names no row.
// Secrets are stored as given: the caller seals them.
[[nodiscard]] base::Result<ExecResult> insertServer(Conn& c, const Server& s);
[[nodiscard]] base::Result<ExecResult> updateServer(Conn& c, int64_t id, const Server& s);
[[nodiscard]] base::Result<ExecResult> insertProxy(Conn& c, const Proxy& p);
[[nodiscard]] base::Result<ExecResult> updateProxy(Conn& c, int64_t id, const Proxy& p);
[[nodiscard]] base::Result<ExecResult> insertQuickCommand(Conn& c, const QuickCommand& q);
[[nodiscard]] base::Result<ExecResult> updateQuickCommand(Conn& c, int64_t id, const QuickCommand& q);
// The provider's own row (name, base URL, key; the old single-model column
// cleared); its models are not touched.
[[nodiscard]] base::Result<ExecResult> insertAIProvider(Conn& c, const AIProvider& p);
[[nodiscard]] base::Result<ExecResult> updateAIProvider(Conn& c, int64_t id, const AIProvider& p);

}  // namespace varnok::store
