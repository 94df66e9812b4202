// The export file's own SQLite connection: statements in SQLite's dialect on
// the file alone, never through the shared database's layer.
#pragma once

#include "platform/result.h"

#include <sqlite3.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace quillmar::mailexport {

class Statement {
public:
    Statement() = default;
    explicit Statement(sqlite3_stmt* s) : s_(s) {}
    ~Statement() { sqlite3_finalize(s_); }
    Statement(Statement&& o) noexcept : s_(o.s_) { o.s_ = nullptr; }
    Statement& operator=(Statement&& o) noexcept {
        std::swap(s_, o.s_);
        return *this;
    }

    // Binds are 1-based, as SQLite counts them.
    void bind(int i, int64_t v) { sqlite3_bind_int64(s_, i, v); }
    void bind(int i, std::string_view v) { sqlite3_bind_text(s_, i, v.data(), int(v.size()), SQLITE_TRANSIENT); }
    void bind(int i, const std::optional<std::string>& v) {
        if (v) bind(i, std::string_view(*v));
        else sqlite3_bind_null(s_, i);
    }
    // Bound without a copy: the text must stay as it is until the statement
    // has run (bodies are the bulk of an export's bytes).
    void bindRef(int i, const std::optional<std::string>& v) {
        if (v) sqlite3_bind_text(s_, i, v->data(), int(v->size()), SQLITE_STATIC);
        else sqlite3_bind_null(s_, i);
    }
    void bind(int i, std::optional<int64_t> v) {
        if (v) bind(i, *v);
        else sqlite3_bind_null(s_, i);
    }

    // A row (true), the end (false), or the engine's error.
    Result<bool> step();
    // Runs the bound statement to its end and makes it ready again.
    Result<void> run();
    void reset() { sqlite3_reset(s_); }

    bool isNull(int col) const { return sqlite3_column_type(s_, col) == SQLITE_NULL; }
    int64_t integer(int col) const { return sqlite3_column_int64(s_, col); }
    std::string text(int col) const;
    std::optional<std::string> optText(int col) const;
    std::optional<int64_t> optInteger(int col) const;

private:
    sqlite3_stmt* s_ = nullptr;
};

class FileDB {
public:
    // Read-write, created when missing; the caller turns journal and sync off.
    static Result<FileDB> create(const std::string& path);
    // Read-only, for a file the server did not write: triggers and views
    // never run, the schema is not trusted, and strings, statements and the
    // page count are bounded (see hostile.cpp for the checks before it).
    static Result<FileDB> openUntrusted(const std::string& path);
    // Read-only, for a file this server wrote.
    static Result<FileDB> openReadOnly(const std::string& path);

    FileDB(FileDB&& o) noexcept : db_(o.db_) { o.db_ = nullptr; }
    FileDB& operator=(FileDB&&) = delete;
    ~FileDB();

    Result<void> exec(const std::string& sql);
    Result<Statement> prepare(const std::string& sql);
    Result<void> close();
    std::string lastError() const;
    sqlite3* raw() const { return db_; }

private:
    explicit FileDB(sqlite3* db) : db_(db) {}
    sqlite3* db_ = nullptr;
};

}  // namespace quillmar::mailexport
