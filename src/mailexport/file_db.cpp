/*
 * Opens SQLite files in three ways and wraps connections and statements so that failures come back
 * as Result values. Each open goes through one helper, which closes a failed handle itself; after
 * that a FileDB owns the connection and a Statement its compiled SQL. Callers prepare, bind from
 * 1, step and read columns from 0, or use run() for repeated writes. Connections are opened
 * without a mutex, so only one thread at a time may use one.
 */
#include "mailexport/file_db.h"

namespace quillmar::mailexport {
namespace {

std::string errorOf(sqlite3* db) { return db ? sqlite3_errmsg(db) : "out of memory"; }

// Bounds for a file from outside: no text or blob over 256 MiB, short
// statements, shallow expressions.
void limitUntrusted(sqlite3* db) {
    sqlite3_limit(db, SQLITE_LIMIT_LENGTH, 256 << 20);
    sqlite3_limit(db, SQLITE_LIMIT_SQL_LENGTH, 100000);
    sqlite3_limit(db, SQLITE_LIMIT_COLUMN, 100);
    sqlite3_limit(db, SQLITE_LIMIT_EXPR_DEPTH, 100);
    sqlite3_limit(db, SQLITE_LIMIT_COMPOUND_SELECT, 3);
    sqlite3_limit(db, SQLITE_LIMIT_VDBE_OP, 25000);
    sqlite3_limit(db, SQLITE_LIMIT_FUNCTION_ARG, 8);
    sqlite3_limit(db, SQLITE_LIMIT_ATTACHED, 0);
    sqlite3_limit(db, SQLITE_LIMIT_LIKE_PATTERN_LENGTH, 50);
    sqlite3_limit(db, SQLITE_LIMIT_VARIABLE_NUMBER, 10);
    sqlite3_limit(db, SQLITE_LIMIT_TRIGGER_DEPTH, 1);
}

Result<sqlite3*> openWith(const std::string& path, int flags) {
    sqlite3* db = nullptr;
    const int rc = sqlite3_open_v2(path.c_str(), &db, flags, nullptr);
    if (rc != SQLITE_OK) {
        std::string msg = db ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
        // SQLite can hand back a handle even when the open fails, so it is closed here, after its
        // message is copied.
        sqlite3_close(db);
        return fail(msg);
    }
    sqlite3_extended_result_codes(db, 1);
    return db;
}

}  // namespace

Result<bool> Statement::step() {
    const int rc = sqlite3_step(s_);
    if (rc == SQLITE_ROW) return true;
    if (rc == SQLITE_DONE) return false;
    return fail(sqlite3_errmsg(sqlite3_db_handle(s_)), ErrorKind::Other, rc);
}

Result<void> Statement::run() {
    auto r = step();
    // Reset and clear come before the error check, so a failed run leaves the statement reusable
    // too; r already holds the message. Clearing also drops pointers set by bindRef.
    sqlite3_reset(s_);
    sqlite3_clear_bindings(s_);
    if (!r) return std::unexpected(r.error());
    return {};
}

std::string Statement::text(int col) const {
    // Fetched before the byte count, which then measures the UTF-8 form; the explicit length keeps
    // embedded zero bytes. NULL reads as empty here, hence the check in optText.
    const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(s_, col));
    return p ? std::string(p, size_t(sqlite3_column_bytes(s_, col))) : std::string();
}

std::optional<std::string> Statement::optText(int col) const {
    if (isNull(col)) return std::nullopt;
    return text(col);
}

std::optional<int64_t> Statement::optInteger(int col) const {
    if (isNull(col)) return std::nullopt;
    return integer(col);
}

Result<FileDB> FileDB::create(const std::string& path) {
    QM_TRY_ASSIGN(auto db, openWith(path, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX));
    return FileDB(db);
}

Result<FileDB> FileDB::openReadOnly(const std::string& path) {
    QM_TRY_ASSIGN(auto db, openWith(path, SQLITE_OPEN_READONLY | SQLITE_OPEN_NOMUTEX));
    return FileDB(db);
}

Result<FileDB> FileDB::openUntrusted(const std::string& path) {
    QM_TRY_ASSIGN(auto db, openWith(path, SQLITE_OPEN_READONLY | SQLITE_OPEN_NOMUTEX));
    FileDB file(db);
    sqlite3_db_config(db, SQLITE_DBCONFIG_DEFENSIVE, 1, nullptr);
    sqlite3_db_config(db, SQLITE_DBCONFIG_TRUSTED_SCHEMA, 0, nullptr);
    sqlite3_db_config(db, SQLITE_DBCONFIG_ENABLE_TRIGGER, 0, nullptr);
    sqlite3_db_config(db, SQLITE_DBCONFIG_ENABLE_VIEW, 0, nullptr);
    sqlite3_db_config(db, SQLITE_DBCONFIG_ENABLE_LOAD_EXTENSION, 0, nullptr);
    limitUntrusted(db);
    QM_TRY(file.exec("PRAGMA cell_size_check = ON"));
    QM_TRY(file.exec("PRAGMA mmap_size = 0"));
    return file;
}

// A null handle, left by a move or by close(), is a no-op.
FileDB::~FileDB() { sqlite3_close_v2(db_); }

Result<void> FileDB::exec(const std::string& sql) {
    char* err = nullptr;
    const int rc = sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, &err);
    if (rc == SQLITE_OK) return {};
    std::string msg = err ? err : errorOf(db_);
    sqlite3_free(err);
    return fail(msg, ErrorKind::Other, rc);
}

Result<Statement> FileDB::prepare(const std::string& sql) {
    sqlite3_stmt* s = nullptr;
    if (sqlite3_prepare_v2(db_, sql.c_str(), int(sql.size()), &s, nullptr) != SQLITE_OK) return fail(errorOf(db_));
    return Statement(s);
}

Result<void> FileDB::close() {
    sqlite3* db = db_;
    // Cleared first so the destructor cannot close the handle again. Plain sqlite3_close refuses
    // while statements are unfinalised, which is reported; sqlite3_close_v2 then leaves the
    // release to the last finalise.
    db_ = nullptr;
    if (sqlite3_close(db) != SQLITE_OK) {
        std::string msg = errorOf(db);
        sqlite3_close_v2(db);
        return fail(msg);
    }
    return {};
}

std::string FileDB::lastError() const { return errorOf(db_); }

}  // namespace quillmar::mailexport
