/*
 * Wraps one SQLite connection, its prepared statements and a scoped transaction, turning failing
 * result codes into StatusError. A statement is prepared in its constructor, bound, stepped row by
 * row and read through the column methods, then finalized by its destructor. Statements and
 * transactions hold a reference to the SqliteDatabase, which must outlive their use.
 */
#include "core/diarization/sqlite_database.h"

#include <sqlite3.h>

#include "common/logging.h"
#include "common/status.h"

namespace delvanook {

SqliteDatabase::SqliteDatabase(const std::filesystem::path& path) {
  if (path.has_parent_path()) std::filesystem::create_directories(path.parent_path());
  // FULLMUTEX selects serialized mode, so SQLite itself guards the connection when threads share
  // it.
  const int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_FULLMUTEX;
  const int rc = sqlite3_open_v2(path.string().c_str(), &db_, flags, nullptr);
  if (rc != SQLITE_OK) {
    // SQLite may hand back a handle even when opening fails. It holds the detailed message, so the
    // text is copied before the handle is closed; the destructor does not run after a throwing
    // constructor.
    const std::string message = db_ ? sqlite3_errmsg(db_) : sqlite3_errstr(rc);
    sqlite3_close(db_);
    db_ = nullptr;
    throw StatusError("cannot open database " + path.string() + ": " + message, ErrorKind::io);
  }
  // Waits up to 5000 ms for another connection's lock before a call reports busy.
  sqlite3_busy_timeout(db_, 5000);
}

SqliteDatabase::~SqliteDatabase() {
  // The v2 close defers the release while statements are still unfinalized, where the plain close
  // would refuse.
  if (db_) sqlite3_close_v2(db_);
}

void SqliteDatabase::fail(std::string_view what) const {
  throw StatusError(std::string(what) + ": " + sqlite3_errmsg(db_), ErrorKind::io);
}

void SqliteDatabase::exec(std::string_view sql) {
  char* error = nullptr;
  // sqlite3_exec needs a terminated string, which a string_view does not promise, hence the copy.
  const int rc = sqlite3_exec(db_, std::string(sql).c_str(), nullptr, nullptr, &error);
  if (rc != SQLITE_OK) {
    const std::string message = error ? error : sqlite3_errstr(rc);
    // SQLite allocated this text, so it is freed here, after the copy into message and before the
    // throw.
    sqlite3_free(error);
    throw StatusError("sqlite: " + message, ErrorKind::io);
  }
}

std::int64_t SqliteDatabase::last_insert_rowid() const { return sqlite3_last_insert_rowid(db_); }

bool SqliteDatabase::has_column(std::string_view table, std::string_view column) {
  SqliteStatement st(*this, "SELECT 1 FROM pragma_table_info(?1) WHERE name = ?2");
  st.bind(1, table).bind(2, column);
  return st.step();
}

SqliteStatement::SqliteStatement(SqliteDatabase& db, std::string_view sql) : db_(db) {
  // The length is passed, so sql need not be terminated. The tail pointer is null, so only the
  // first statement in the text is compiled and anything after it is ignored.
  if (sqlite3_prepare_v2(db.handle(), sql.data(), static_cast<int>(sql.size()), &stmt_, nullptr) != SQLITE_OK)
    db.fail("sqlite prepare");
}

SqliteStatement::~SqliteStatement() { sqlite3_finalize(stmt_); }

SqliteStatement& SqliteStatement::bind(int index, std::int64_t value) {
  if (sqlite3_bind_int64(stmt_, index, value) != SQLITE_OK) db_.fail("sqlite bind");
  return *this;
}
SqliteStatement& SqliteStatement::bind(int index, double value) {
  if (sqlite3_bind_double(stmt_, index, value) != SQLITE_OK) db_.fail("sqlite bind");
  return *this;
}
SqliteStatement& SqliteStatement::bind(int index, std::string_view text) {
  // SQLITE_TRANSIENT makes SQLite copy the bytes, so the caller's buffer may go away before
  // step().
  if (sqlite3_bind_text(stmt_, index, text.data(), static_cast<int>(text.size()), SQLITE_TRANSIENT) != SQLITE_OK)
    db_.fail("sqlite bind");
  return *this;
}
SqliteStatement& SqliteStatement::bind_blob(int index, std::string_view bytes) {
  if (sqlite3_bind_blob(stmt_, index, bytes.data(), static_cast<int>(bytes.size()), SQLITE_TRANSIENT) != SQLITE_OK)
    db_.fail("sqlite bind");
  return *this;
}
SqliteStatement& SqliteStatement::bind_null(int index) {
  if (sqlite3_bind_null(stmt_, index) != SQLITE_OK) db_.fail("sqlite bind");
  return *this;
}

// Any code other than a row or completion throws, including a lock still held after the busy
// timeout.
bool SqliteStatement::step() {
  const int rc = sqlite3_step(stmt_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  db_.fail("sqlite step");
}

void SqliteStatement::run() {
  while (step()) {
  }
}

bool SqliteStatement::is_null(int column) const { return sqlite3_column_type(stmt_, column) == SQLITE_NULL; }
std::int64_t SqliteStatement::column_int(int column) const { return sqlite3_column_int64(stmt_, column); }
double SqliteStatement::column_double(int column) const { return sqlite3_column_double(stmt_, column); }
std::string SqliteStatement::column_text(int column) const {
  const auto* text = sqlite3_column_text(stmt_, column);
  // The size is asked for after the text, because fetching the text may convert the value and
  // change its length. A NULL column comes back as an empty string; column_optional_text keeps the
  // two apart.
  const int n = sqlite3_column_bytes(stmt_, column);
  return text ? std::string(reinterpret_cast<const char*>(text), static_cast<std::size_t>(n)) : std::string();
}
std::string SqliteStatement::column_blob(int column) const {
  const void* data = sqlite3_column_blob(stmt_, column);
  const int n = sqlite3_column_bytes(stmt_, column);
  return data ? std::string(static_cast<const char*>(data), static_cast<std::size_t>(n)) : std::string();
}
std::optional<std::string> SqliteStatement::column_optional_text(int column) const {
  if (is_null(column)) return std::nullopt;
  return column_text(column);
}
std::optional<double> SqliteStatement::column_optional_double(int column) const {
  if (is_null(column)) return std::nullopt;
  return column_double(column);
}

// IMMEDIATE takes the write lock at the start, so contention shows up here and not at a later
// write.
SqliteTransaction::SqliteTransaction(SqliteDatabase& db) : db_(db) { db_.exec("BEGIN IMMEDIATE"); }

SqliteTransaction::~SqliteTransaction() {
  if (done_) return;
  // An exception must not leave a destructor, so a failed rollback is only logged.
  try {
    db_.exec("ROLLBACK");
  } catch (const std::exception& e) {
    get_logger("sqlite")->warn("rollback failed: {}", e.what());
  }
}

void SqliteTransaction::commit() {
  db_.exec("COMMIT");
  // Set only after COMMIT succeeds; if it throws, the destructor still attempts the rollback.
  done_ = true;
}

}  // namespace delvanook
