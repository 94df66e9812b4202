#include "platform/sql/sqlite_driver.h"

#include "platform/sql/sqlite_engine.h"

#include "platform/timeutil.h"

#include <fmt/format.h>
#include <sqlite3.h>

#include <vector>

namespace quillmar::sql::sqlite {
namespace {

// With a handle, the code and message come from its last failed call, so this must run before
// another call on that handle replaces them. Without one, rc alone supplies both.
Error engineError(sqlite3* db, int rc) {
    int ext = db ? sqlite3_extended_errcode(db) : rc;
    std::string msg = db ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
    ErrorKind kind = ErrorKind::Other;
    // Other constraint failures, such as NOT NULL or a foreign key, stay Other.
    if (ext == SQLITE_CONSTRAINT_UNIQUE || ext == SQLITE_CONSTRAINT_PRIMARYKEY) kind = ErrorKind::DuplicateKey;
    // The low byte is the primary code, so extended forms match too: SQLITE_BUSY_SNAPSHOT is 517,
    // and 517 & 0xff is 5, SQLITE_BUSY.
    if ((rc & 0xff) == SQLITE_BUSY) kind = ErrorKind::Timeout;
    return Error{msg, kind, ext};
}

class SqliteCursor;

// Past this a text cell's storage goes with its query.
constexpr std::size_t kKeptCellBytes = 4096;

// Owns the prepared statement and borrows the connection's handle. Its members are public because
// the cursor and declaredColumnTypes() read them.
class SqliteStatement : public Statement {
public:
    SqliteStatement(sqlite3* db, sqlite3_stmt* stmt) : db_(db), stmt_(stmt) {
        int n = sqlite3_column_count(stmt_);
        for (int i = 0; i < n; ++i) {
            const char* name = sqlite3_column_name(stmt_, i);
            columns_.emplace_back(name ? name : "");
        }
        // Sized once to match columns_; the cursor fills exactly this many cells, none for a
        // statement without result columns.
        row_.resize(columns_.size());
    }
    ~SqliteStatement() override { sqlite3_finalize(stmt_); }

    Result<ExecResult> exec(Args args) override {
        // The arguments outlive the steps here, so the engine need not copy them.
        QM_TRY(bind(args, SQLITE_STATIC));
        int rc;
        // Rows, such as those of a RETURNING clause, are stepped over and dropped; stopping at the
        // first could leave the statement unfinished.
        while ((rc = sqlite3_step(stmt_)) == SQLITE_ROW) {}
        // Both numbers belong to the connection: after a statement that inserts, updates or
        // deletes nothing itself, such as CREATE TABLE, they still show what an earlier one left.
        ExecResult result{sqlite3_changes64(db_), sqlite3_last_insert_rowid(db_)};
        if (rc != SQLITE_DONE) {
            Error e = engineError(db_, rc);
            sqlite3_reset(stmt_);
            sqlite3_clear_bindings(stmt_);
            return std::unexpected(e);
        }
        sqlite3_reset(stmt_);
        sqlite3_clear_bindings(stmt_);  // they point into the caller's arguments
        return result;
    }

    Result<std::unique_ptr<Cursor>> query(Args args) override;

    int paramCount() const override { return sqlite3_bind_parameter_count(stmt_); }

    sqlite3* db_;
    sqlite3_stmt* stmt_;
    std::vector<std::string> columns_;
    // The row of its one open cursor, kept from query to query so that its
    // cells keep their storage (a statement has one cursor at a time).
    std::vector<Value> row_;

private:
    // The reset comes first because SQLite refuses to bind to a statement that is mid-run. A
    // failure halfway leaves some parameters bound; nothing steps the statement then, and the next
    // bind clears them.
    Result<void> bind(Args args, sqlite3_destructor_type keep = SQLITE_TRANSIENT) {
        sqlite3_reset(stmt_);
        sqlite3_clear_bindings(stmt_);
        // This is the highest parameter index, not the number of markers: "a = ?1 OR b = ?1" wants
        // one argument. A missing one would silently read as NULL, hence the exact match below.
        int want = sqlite3_bind_parameter_count(stmt_);
        if (int(args.size()) != want) return fail(fmt::format("sql: expected {} arguments, got {}", want, args.size()));
        for (int i = 0; i < want; ++i) {
            const Value& v = args[size_t(i)];
            int rc = std::visit(
                [&](const auto& x) -> int {
                    using T = std::decay_t<decltype(x)>;
                    // Parameters count from 1, arguments from 0. A bool is stored as 0 or 1 and so
                    // reads back as an int64_t.
                    if constexpr (std::is_same_v<T, Null>) return sqlite3_bind_null(stmt_, i + 1);
                    else if constexpr (std::is_same_v<T, int64_t>) return sqlite3_bind_int64(stmt_, i + 1, x);
                    else if constexpr (std::is_same_v<T, double>) return sqlite3_bind_double(stmt_, i + 1, x);
                    else if constexpr (std::is_same_v<T, bool>) return sqlite3_bind_int(stmt_, i + 1, x ? 1 : 0);
                    else if constexpr (std::is_same_v<T, std::string>)
                        return sqlite3_bind_text64(stmt_, i + 1, x.data(), x.size(), keep, SQLITE_UTF8);
                    else if constexpr (std::is_same_v<T, Blob>)
                        return sqlite3_bind_blob64(stmt_, i + 1, x.bytes.data(), x.bytes.size(), keep);
                    else {
                        // The remaining alternative is Time, stored as text. The string dies with
                        // this branch, so the engine must copy it whatever `keep` says.
                        std::string text = timeutil::formatUtc(x);
                        return sqlite3_bind_text64(stmt_, i + 1, text.data(), text.size(), SQLITE_TRANSIENT,
                                                   SQLITE_UTF8);
                    }
                },
                v.storage());
            if (rc != SQLITE_OK) return std::unexpected(engineError(db_, rc));
        }
        return {};
    }
};

// Shares the statement's row vector, so a second query on the same statement overwrites what the
// first cursor shows.
class SqliteCursor : public Cursor {
public:
    explicit SqliteCursor(SqliteStatement& s) : s_(s), row_(s.row_) {}
    ~SqliteCursor() override {
        // Ends the run even when the caller stopped early; an unfinished SELECT would keep its
        // read lock.
        sqlite3_reset(s_.stmt_);
        // Small cells keep their storage for the next query; a large text
        // or blob (a message body) is not held by a statement left cached.
        for (Value& cell : row_) {
            const auto& v = cell.storage();
            // Capacity counts, not length: a cell that held 10000 bytes and now holds "abc" still
            // owns the large buffer and is dropped.
            if ((std::holds_alternative<std::string>(v) && std::get<std::string>(v).capacity() > kKeptCellBytes) ||
                std::holds_alternative<Blob>(v))
                cell = Value();
        }
    }

    Result<bool> next() override {
        // Stepping a finished statement again would restart it from the first row. After an error,
        // too, later calls report the end.
        if (done_) return false;
        int rc = sqlite3_step(s_.stmt_);
        if (rc == SQLITE_DONE) {
            done_ = true;
            return false;
        }
        if (rc != SQLITE_ROW) {
            done_ = true;
            return std::unexpected(engineError(s_.db_, rc));
        }
        for (int i = 0; i < int(row_.size()); ++i) {
            Value& cell = row_[size_t(i)];
            // SQLite types values, not columns, so one column can give an integer in one row and
            // text in the next.
            switch (sqlite3_column_type(s_.stmt_, i)) {
                case SQLITE_INTEGER: cell = Value(int64_t(sqlite3_column_int64(s_.stmt_, i))); break;
                case SQLITE_FLOAT: cell = Value(sqlite3_column_double(s_.stmt_, i)); break;
                case SQLITE_TEXT: {
                    auto p = reinterpret_cast<const char*>(sqlite3_column_text(s_.stmt_, i));
                    // Asked after sqlite3_column_text, because that call may convert the value and
                    // change its byte count.
                    int n = sqlite3_column_bytes(s_.stmt_, i);
                    // Assigning into the existing string reuses its buffer from the previous row
                    // or query.
                    if (auto* str = std::get_if<std::string>(&cell.storage())) str->assign(p, size_t(n));
                    else cell = Value(std::string(p, size_t(n)));
                    break;
                }
                case SQLITE_BLOB: {
                    // A zero-length blob comes back as a null pointer; it becomes an empty Blob,
                    // distinct from NULL.
                    auto p = static_cast<const char*>(sqlite3_column_blob(s_.stmt_, i));
                    int n = sqlite3_column_bytes(s_.stmt_, i);
                    cell = Value(Blob{std::string(p ? p : "", size_t(n))});
                    break;
                }
                default: cell = Value(); break;
            }
        }
        return true;
    }

    // Until next() has returned true, the cells may still hold values of an earlier query.
    std::vector<Value>& row() override { return row_; }
    const std::vector<std::string>& columns() const override { return s_.columns_; }

private:
    SqliteStatement& s_;
    std::vector<Value>& row_;
    bool done_ = false;
};

// Binds with copies, since the arguments may be gone by the time the cursor steps. Nothing runs
// until the first next(), so execution errors appear there.
Result<std::unique_ptr<Cursor>> SqliteStatement::query(Args args) {
    QM_TRY(bind(args));
    return std::unique_ptr<Cursor>(new SqliteCursor(*this));
}

class SqliteConnection : public Connection {
public:
    explicit SqliteConnection(sqlite3* db) : db_(db) {}
    ~SqliteConnection() override {
        // Slots never used are null, which finalize ignores. sqlite3_close_v2 then defers the real
        // close while prepared statements remain.
        for (auto* stmt : verbs_) sqlite3_finalize(stmt);
        sqlite3_close_v2(db_);
    }

    Result<std::unique_ptr<Statement>> prepare(std::string_view sql) override {
        sqlite3_stmt* stmt = nullptr;
        const char* tail = nullptr;
        int rc = sqlite3_prepare_v3(db_, sql.data(), int(sql.size()), SQLITE_PREPARE_PERSISTENT, &stmt, &tail);
        if (rc != SQLITE_OK) return std::unexpected(engineError(db_, rc));
        // Blank or comment-only text compiles without error but yields no statement.
        if (!stmt) return fail("sql: empty statement");
        return std::unique_ptr<Statement>(new SqliteStatement(db_, stmt));
    }

    // Write transactions take the lock up front: a deferred one that reads
    // first and writes later fails at once under concurrency instead of
    // waiting out the busy timeout.
    Result<void> begin() override { return runVerb(Verb::Begin); }
    // Each statement outside a transaction begins and ends a read of the
    // WAL, taking and dropping its lock on the shared-memory index; a
    // deferred transaction takes it once, at its first read.
    Result<bool> beginRead() override {
        QM_TRY(runVerb(Verb::BeginRead));
        return true;
    }
    Result<void> commit() override { return runVerb(Verb::Commit); }
    Result<void> rollback() override { return runVerb(Verb::Rollback); }
    Result<void> ping() override { return run("SELECT 1"); }
    bool broken() const override { return false; }

    Result<void> run(const char* sql) {
        char* err = nullptr;
        int rc = sqlite3_exec(db_, sql, nullptr, nullptr, &err);
        if (rc != SQLITE_OK) {
            // The message is copied before its buffer is freed; engineError then supplies the kind
            // and code.
            std::string msg = err ? err : sqlite3_errstr(rc);
            sqlite3_free(err);
            Error e = engineError(db_, rc);
            e.message = msg;
            return std::unexpected(e);
        }
        return {};
    }

    // The transaction statements, prepared once: a request may run two of
    // them, and parsing them each time cost as much as running them.
    enum class Verb { Begin, BeginRead, Commit, Rollback };
    // The enum's order indexes both kText and verbs_, so a new verb needs an entry in each.
    Result<void> runVerb(Verb verb) {
        static constexpr const char* kText[] = {"BEGIN IMMEDIATE", "BEGIN", "COMMIT", "ROLLBACK"};
        // A reference, so the prepare below fills the cache slot itself; if it fails the slot
        // stays null and the next call tries again.
        sqlite3_stmt*& stmt = verbs_[int(verb)];
        if (!stmt) {
            int rc = sqlite3_prepare_v3(db_, kText[int(verb)], -1, SQLITE_PREPARE_PERSISTENT, &stmt, nullptr);
            if (rc != SQLITE_OK) return std::unexpected(engineError(db_, rc));
        }
        int rc = sqlite3_step(stmt);
        if (rc == SQLITE_DONE) {
            sqlite3_reset(stmt);
            return {};
        }
        Error e = engineError(db_, rc);
        // Reset after the error is read, so the cached statement can be used again, for example
        // after BEGIN IMMEDIATE timed out on a lock.
        sqlite3_reset(stmt);
        return std::unexpected(e);
    }

    sqlite3* db_;
    sqlite3_stmt* verbs_[4] = {};
};

struct ParsedDsn {
    std::string path;
    std::vector<std::string> pragmas;  // "NAME = VALUE"
    std::string uriParams;
};

ParsedDsn parseDsn(std::string_view dsn) {
    ParsedDsn out;
    while (dsn.starts_with("file:")) dsn.remove_prefix(5);
    size_t q = dsn.find('?');
    out.path = std::string(dsn.substr(0, q));
    if (q == std::string_view::npos) return out;
    std::string_view rest = dsn.substr(q + 1);
    while (!rest.empty()) {
        size_t amp = rest.find('&');
        std::string_view opt = rest.substr(0, amp);
        rest = amp == std::string_view::npos ? std::string_view{} : rest.substr(amp + 1);
        if (opt.starts_with("_pragma=")) {
            std::string_view p = opt.substr(8);
            size_t open = p.find('(');
            // In "busy_timeout(5000)", 18 characters with the parenthesis at 12, the value starts
            // at 13 and is 18 - 12 - 2 = 4 long. Without parentheses the text is passed on as it
            // stands, so "_pragma=optimize" works too.
            if (open != std::string_view::npos && p.ends_with(')'))
                out.pragmas.push_back(
                    fmt::format("PRAGMA {} = {}", p.substr(0, open), p.substr(open + 1, p.size() - open - 2)));
            else out.pragmas.push_back(fmt::format("PRAGMA {}", p));
        } else if (!opt.empty()) {
            if (!out.uriParams.empty()) out.uriParams += '&';
            out.uriParams += opt;
        }
    }
    return out;
}

}  // namespace

Result<std::unique_ptr<Connection>> open(std::string_view dsn, const ConnectionHook& hook) {
    // SQLite accepts these settings only before it initialises, which opening a database would
    // trigger.
    configureEngine();
    ParsedDsn parsed = parseDsn(dsn);
    int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX;
    std::string target = parsed.path;
    // Only options that SQLite itself reads make this a URI, so plain paths
    // keep their characters (a '%' in a folder name stays a '%').
    if (!parsed.uriParams.empty()) {
        flags |= SQLITE_OPEN_URI;
        target = "file:" + parsed.path + "?" + parsed.uriParams;
    }
    sqlite3* db = nullptr;
    int rc = sqlite3_open_v2(target.c_str(), &db, flags, nullptr);
    if (rc != SQLITE_OK) {
        // A failed open usually still returns a handle carrying the message, so it is read first
        // and closed after.
        Error e = engineError(db, rc);
        sqlite3_close_v2(db);
        return std::unexpected(e);
    }
    sqlite3_extended_result_codes(db, 1);
    auto conn = std::make_unique<SqliteConnection>(db);
    for (const auto& pragma : parsed.pragmas) {
        QM_TRY(conn->run(pragma.c_str()));
    }
    if (hook) {
        QM_TRY(hook(db));
    }
    return std::unique_ptr<Connection>(std::move(conn));
}

std::vector<std::string> declaredColumnTypes(Statement& stmt) {
    auto* s = dynamic_cast<SqliteStatement*>(&stmt);
    if (!s) return {};
    std::vector<std::string> out(s->columns_.size());
    // An expression has no declared type; its entry stays empty so that positions still match the
    // columns.
    for (size_t i = 0; i < out.size(); ++i)
        if (const char* t = sqlite3_column_decltype(s->stmt_, int(i))) out[i] = t;
    return out;
}

// The handle is lent: the connection still closes it, so the caller must not.
sqlite3* engineHandle(Connection& conn) {
    auto* c = dynamic_cast<SqliteConnection*>(&conn);
    return c ? c->db_ : nullptr;
}

}  // namespace quillmar::sql::sqlite
