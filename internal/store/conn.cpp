// The statement layer: prepare, bind, step, read columns.
#include <climits>

#include "internal/store/store_internal.h"

namespace varnok::store {

namespace {

// Binds the texts without a copy: every caller keeps its Params alive for the
// whole statement call.
[[nodiscard]] int bindParam(sqlite3_stmt* stmt, int index, const Param& p) {
  // Each overload hands back SQLite's own result code, so prepare can test one value whatever type
  // the parameter holds. The index counts from 1, as SQLite numbers its parameters.
  struct Binder {
    sqlite3_stmt* stmt;
    int index;
    int operator()(std::nullptr_t) const { return sqlite3_bind_null(stmt, index); }
    int operator()(int64_t v) const { return sqlite3_bind_int64(stmt, index, v); }
    int operator()(double v) const { return sqlite3_bind_double(stmt, index, v); }
    int operator()(std::string_view v) const {
      // The length goes to SQLite as an int. A larger size could turn negative in the cast, and a
      // negative length tells SQLite to read up to the first NUL instead.
      if (v.size() > static_cast<size_t>(INT_MAX)) return SQLITE_TOOBIG;
      // An empty view may carry a null pointer, which SQLite would bind as
      // NULL; the NOT NULL text columns need the empty text instead.
      const char* data = v.data() != nullptr ? v.data() : "";
      return sqlite3_bind_text(stmt, index, data, static_cast<int>(v.size()), SQLITE_STATIC);
    }
  };
  return std::visit(Binder{stmt, index}, p.value);
}

}  // namespace

bool Row::IsNull(int col) const { return sqlite3_column_type(stmt, col) == SQLITE_NULL; }

int64_t Row::Int(int col) const { return sqlite3_column_int64(stmt, col); }

bool Row::Bool(int col) const { return sqlite3_column_int64(stmt, col) != 0; }

double Row::Real(int col) const { return sqlite3_column_double(stmt, col); }

std::string Row::Text(int col) const {
  // The text must be fetched before its byte count: fetching may convert the value to UTF-8, and
  // sqlite3_column_bytes then reports the length of the converted text.
  const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(stmt, col));
  // A NULL column comes back as an empty string, so code that must tell the two apart asks IsNull
  // first.
  if (p == nullptr) return {};
  return std::string(p, static_cast<size_t>(sqlite3_column_bytes(stmt, col)));
}

std::optional<int64_t> Row::OptInt(int col) const {
  // SQLite reads a NULL column as 0, so without this test an absent reference would look like the
  // id 0.
  if (IsNull(col)) return std::nullopt;
  return Int(col);
}

std::optional<double> Row::OptReal(int col) const {
  if (IsNull(col)) return std::nullopt;
  return Real(col);
}

// SQLite turns autocommit off at BEGIN and on again when the transaction ends, including when an
// error ends it, so this reflects the real state and not a flag kept here.
bool Conn::InTransaction() const { return db != nullptr && sqlite3_get_autocommit(db) == 0; }

base::Error Conn::LastError() const {
  if (db == nullptr) return base::Error("sql: database is closed");
  return base::Error(sqlite3_errmsg(db));
}

base::Result<Stmt> Conn::prepare(std::string_view sql, std::span<const Param> params) {
  if (db == nullptr) return base::Fail(LastError());
  if (sql.size() > static_cast<size_t>(INT_MAX)) return base::Fail(base::Error(sqlite3_errstr(SQLITE_TOOBIG)));
  sqlite3_stmt* raw = nullptr;
  // With no tail pointer requested, only the first statement of sql is compiled; a batch of
  // several goes through ExecScript. On failure SQLite leaves raw null, so there is nothing to
  // finalize.
  if (sqlite3_prepare_v2(db, sql.data(), static_cast<int>(sql.size()), &raw, nullptr) != SQLITE_OK) {
    return base::Fail(LastError());
  }
  Stmt stmt(raw);
  // Text holding only blanks or comments compiles without error but yields no statement, which
  // must not reach sqlite3_step.
  if (stmt == nullptr) return base::Fail(base::Error("sql: empty statement"));
  int want = sqlite3_bind_parameter_count(raw);
  // SQLite reports the highest parameter index, not the number of placeholders: a query using ?1
  // twice wants 1 argument. Without this check, unbound parameters would quietly count as NULL.
  if (static_cast<size_t>(want) != params.size()) {
    return base::Fail(base::Errorf("sql: expected {} arguments, got {}", want, params.size()));
  }
  for (size_t i = 0; i < params.size(); ++i) {
    int rc = bindParam(raw, static_cast<int>(i + 1), params[i]);
    // An oversized text is turned away by bindParam before SQLite sees it, so the connection's
    // last message would belong to some earlier call; the text for the code itself is used
    // instead.
    if (rc != SQLITE_OK) return base::Fail(rc == SQLITE_TOOBIG ? base::Error(sqlite3_errstr(rc)) : LastError());
  }
  return stmt;
}

base::Result<ExecResult> Conn::Exec(std::string_view sql, std::initializer_list<Param> params) {
  return Exec(sql, std::span<const Param>(params.begin(), params.size()));
}

base::Result<ExecResult> Conn::Exec(std::string_view sql, std::span<const Param> params) {
  auto stmt = prepare(sql, params);
  if (!stmt) return std::unexpected(stmt.error());
  int rc;
  // Rows are discarded, but stepping goes on until the statement reports completion, so that its
  // whole effect takes place.
  while ((rc = sqlite3_step(stmt->get())) == SQLITE_ROW) {
  }
  if (rc != SQLITE_DONE) return base::Fail(LastError());
  // Both numbers belong to the connection, not to this statement. They describe the latest INSERT,
  // UPDATE or DELETE, so they say nothing useful after BEGIN, COMMIT or ALTER TABLE.
  return ExecResult{sqlite3_changes64(db), sqlite3_last_insert_rowid(db)};
}

base::Status Conn::Query(std::string_view sql, std::initializer_list<Param> params,
                         const std::function<void(const Row&)>& eachRow) {
  return Query(sql, std::span<const Param>(params.begin(), params.size()), eachRow);
}

base::Status Conn::Query(std::string_view sql, std::span<const Param> params,
                         const std::function<void(const Row&)>& eachRow) {
  auto stmt = prepare(sql, params);
  if (!stmt) return std::unexpected(stmt.error());
  int rc;
  // Row only points at the statement, so one object serves the whole loop and shows whichever row
  // was stepped to last. Callbacks must take their values out before returning.
  const Row row(stmt->get());
  while ((rc = sqlite3_step(stmt->get())) == SQLITE_ROW) eachRow(row);
  if (rc != SQLITE_DONE) return base::Fail(LastError());
  return base::Ok();
}

base::Result<bool> Conn::QueryRow(std::string_view sql, std::initializer_list<Param> params,
                                  const std::function<void(const Row&)>& scan) {
  auto stmt = prepare(sql, std::span<const Param>(params.begin(), params.size()));
  if (!stmt) return std::unexpected(stmt.error());
  int rc = sqlite3_step(stmt->get());
  // No row is a normal outcome, told by false. scan is not called then, so variables it would fill
  // keep their earlier values.
  if (rc == SQLITE_DONE) return false;
  if (rc != SQLITE_ROW) return base::Fail(LastError());
  // Only the first row is read; further matches are ignored without an error.
  scan(Row(stmt->get()));
  return true;
}

base::Status Conn::ExecScript(const std::string& sql) {
  if (db == nullptr) return base::Fail(LastError());
  char* msg = nullptr;
  // Execution stops at the first failing statement, and earlier statements of the script stay in
  // effect unless the script itself opened a transaction.
  if (sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &msg) != SQLITE_OK) {
    // The message is allocated by SQLite, so the error is built from it before it is freed.
    // Freeing a null message does nothing.
    base::Error err(msg != nullptr ? msg : sqlite3_errmsg(db));
    sqlite3_free(msg);
    return base::Fail(err);
  }
  return base::Ok();
}

}  // namespace varnok::store
