/*
 * Runs SQL on a MariaDB server through the client library's prepared statements, behind the three
 * driver interfaces. open() connects with the target's options and sets up the session; prepare()
 * then makes statements, whose execute() binds and sends the arguments, and query() hands the
 * stored result to a cursor that turns each fetched row into Values. Statements and cursors keep
 * references back to the connection: they report errors through it, which also marks a lost
 * server, and its utc_ flag decides how times are converted in both directions.
 */
#include "platform/sql/mariadb_driver.h"

#include "platform/timeutil.h"

#include <fmt/format.h>
#include <mysql.h>

#include <cstring>
#include <mutex>

namespace quillmar::sql::mariadb {
namespace {

// BLOB and TEXT columns arrive with the same type code; this character set number on the column is
// what tells them apart in MariaCursor::setUp().
constexpr unsigned kBinaryCharset = 63;

// After one of these the connection is marked broken for good; another error, such as a syntax
// error, leaves it usable.
bool isLostConnection(unsigned code) {
    return code == 2006 /* server gone */ || code == 2013 /* lost */ || code == 2055 /* lost, extended */;
}

// Both lock errors, 1213 and 1205, become Conflict, which tells a caller that running the
// transaction again may work. A code not listed stays Other, and its number is still found in
// Error::code.
ErrorKind kindOf(unsigned code) {
    if (code == kErrDupEntry) return ErrorKind::DuplicateKey;
    if (code == kErrBadDb) return ErrorKind::UnknownDatabase;
    if (code == kErrDeadlock || code == kErrLockWaitTimeout) return ErrorKind::Conflict;
    return ErrorKind::Other;
}

// Client library errors, 2000 to 2999, keep their own text; the others get number and SQLSTATE in
// front, so 1062 with state 23000 reads "Error 1062 (23000): ...". The text is copied, so the
// Error may outlive the handle it came from.
Error makeError(unsigned code, const char* sqlstate, const char* message) {
    std::string text =
        code >= 2000 && code < 3000 ? std::string(message) : fmt::format("Error {} ({}): {}", code, sqlstate, message);
    return Error{std::move(text), kindOf(code), int(code)};
}

// Identifiers and zone names are spliced into SET statements; allow only what
// such names are made of.
bool safeWord(std::string_view s, std::string_view extra = {}) {
    // An empty name would leave a hole in the SET statement, so it is refused like a bad
    // character.
    if (s.empty()) return false;
    for (char c : s) {
        // Plain ASCII ranges keep the answer independent of the locale. Quotes, spaces and
        // semicolons fail unless extra lists them; with "/+-" as extra, Europe/Paris passes.
        bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
                  extra.find(c) != std::string_view::npos;
        if (!ok) return false;
    }
    return true;
}

// The choice of UTC or local must match the session's time zone and the way back in
// MariaCursor::next(), or a value would return shifted by the zone's offset. Only whole seconds
// are sent, as second_part keeps its zero.
MYSQL_TIME toMysqlTime(Time t, bool utc) {
    timeutil::Civil c = utc ? timeutil::toUtcCivil(t) : timeutil::toLocalCivil(t);
    MYSQL_TIME mt{};
    mt.year = unsigned(c.year);
    mt.month = unsigned(c.month);
    mt.day = unsigned(c.day);
    mt.hour = unsigned(c.hour);
    mt.minute = unsigned(c.minute);
    mt.second = unsigned(c.second);
    mt.time_type = MYSQL_TIMESTAMP_DATETIME;
    return mt;
}

class MariaStatement;

// Holds the argument values while a statement is sent. Each bind points into these vectors, so
// they get their full size before the first address is taken and must not grow afterwards. There
// is a slot per parameter in each vector, used or not, so index i means the same parameter
// throughout.
struct ParamBuffers {
    std::vector<MYSQL_BIND> binds;
    std::vector<int64_t> ints;
    std::vector<double> doubles;
    std::vector<signed char> tinies;
    std::vector<MYSQL_TIME> times;
    std::vector<unsigned long> lengths;
};

// Owns the MYSQL handle. Statements refer to this object without owning it, so it must outlive
// their use.
class MariaConnection : public Connection {
public:
    MariaConnection(MYSQL* db, bool utc) : db_(db), utc_(utc) {}
    ~MariaConnection() override { mysql_close(db_); }

    Result<std::unique_ptr<Statement>> prepare(std::string_view sql) override;
    Result<void> begin() override { return run("START TRANSACTION"); }
    // InnoDB gives each plain read a snapshot of its own at no cost beyond the
    // statement; a read transaction would add two round trips.
    Result<bool> beginRead() override { return false; }
    Result<void> commit() override { return run("COMMIT"); }
    Result<void> rollback() override { return run("ROLLBACK"); }
    Result<void> ping() override {
        if (mysql_ping(db_) != 0) return std::unexpected(lastError());
        return {};
    }
    bool broken() const override { return broken_; }

    // For session and transaction commands without parameters. A result set, if one comes, has to
    // be read and freed, because the connection takes no further command while rows are pending.
    Result<void> run(std::string_view sql) {
        if (mysql_real_query(db_, sql.data(), sql.size()) != 0) return std::unexpected(lastError());
        if (MYSQL_RES* res = mysql_store_result(db_)) mysql_free_result(res);
        return {};
    }

    // Must be called before another library call on the handle replaces the error. Setting broken_
    // here is how the pool learns to drop the connection.
    Error lastError() {
        unsigned code = mysql_errno(db_);
        if (isLostConnection(code)) broken_ = true;
        return makeError(code, mysql_sqlstate(db_), mysql_error(db_));
    }

    // A statement keeps its error apart from the connection's, but a lost server still marks the
    // whole connection, since its other statements are lost with it.
    Error stmtError(MYSQL_STMT* stmt) {
        unsigned code = mysql_stmt_errno(stmt);
        if (isLostConnection(code)) broken_ = true;
        return makeError(code, mysql_stmt_sqlstate(stmt), mysql_stmt_error(stmt));
    }

    MYSQL* db_;
    bool utc_ = false;  // times are UTC civil values, not local ones
    // Nothing here sets it back to false: open() turns reconnecting off, so a lost link stays
    // lost.
    bool broken_ = false;
};

class MariaStatement : public Statement {
public:
    MariaStatement(MariaConnection& conn, MYSQL_STMT* stmt) : conn_(conn), stmt_(stmt) {
        my_bool update = 1;
        // Makes mysql_stmt_store_result() work out the longest value of each column, from which
        // setUp() sizes its text buffers.
        mysql_stmt_attr_set(stmt_, STMT_ATTR_UPDATE_MAX_LENGTH, &update);
    }
    ~MariaStatement() override { mysql_stmt_close(stmt_); }

    Result<ExecResult> exec(Args args) override {
        QM_TRY(execute(args));
        ExecResult out{int64_t(mysql_stmt_affected_rows(stmt_)), int64_t(mysql_stmt_insert_id(stmt_))};
        // A statement run through exec() may still produce rows, as a SELECT does. They are
        // fetched and thrown away, or the next command on the connection would be refused as out
        // of order.
        if (mysql_stmt_field_count(stmt_) > 0) {
            mysql_stmt_store_result(stmt_);
            mysql_stmt_free_result(stmt_);
        }
        return out;
    }

    Result<std::unique_ptr<Cursor>> query(Args args) override;

    int paramCount() const override { return int(mysql_stmt_param_count(stmt_)); }

    Result<void> execute(Args args) {
        unsigned long want = mysql_stmt_param_count(stmt_);
        // The library reads one bind for each parameter of the statement, so a shorter argument
        // list would send it past the end of the binds.
        if (args.size() != want) return fail(fmt::format("sql: expected {} arguments, got {}", want, args.size()));
        ParamBuffers p;
        size_t n = args.size();
        p.binds.assign(n, MYSQL_BIND{});
        p.ints.resize(n);
        p.doubles.resize(n);
        p.tinies.resize(n);
        p.times.resize(n);
        p.lengths.resize(n);
        for (size_t i = 0; i < n; ++i) {
            MYSQL_BIND& b = p.binds[i];
            std::visit(
                [&](const auto& x) {
                    using T = std::decay_t<decltype(x)>;
                    if constexpr (std::is_same_v<T, Null>) {
                        b.buffer_type = MYSQL_TYPE_NULL;
                    } else if constexpr (std::is_same_v<T, int64_t>) {
                        p.ints[i] = x;
                        b.buffer_type = MYSQL_TYPE_LONGLONG;
                        b.buffer = &p.ints[i];
                    } else if constexpr (std::is_same_v<T, double>) {
                        p.doubles[i] = x;
                        b.buffer_type = MYSQL_TYPE_DOUBLE;
                        b.buffer = &p.doubles[i];
                    } else if constexpr (std::is_same_v<T, bool>) {
                        p.tinies[i] = x ? 1 : 0;
                        b.buffer_type = MYSQL_TYPE_TINY;
                        b.buffer = &p.tinies[i];
                    } else if constexpr (std::is_same_v<T, std::string>) {
                        b.buffer_type = MYSQL_TYPE_STRING;
                        // Text is not copied: the bind points into the caller's argument, which
                        // lives through the call. The cast only satisfies the C type, as input
                        // buffers are read and not written. The length travels separately, so zero
                        // bytes inside the value survive.
                        b.buffer = const_cast<char*>(x.data());
                        p.lengths[i] = x.size();
                        b.buffer_length = x.size();
                        b.length = &p.lengths[i];
                    } else if constexpr (std::is_same_v<T, Blob>) {
                        b.buffer_type = MYSQL_TYPE_BLOB;
                        b.buffer = const_cast<char*>(x.bytes.data());
                        p.lengths[i] = x.bytes.size();
                        b.buffer_length = x.bytes.size();
                        b.length = &p.lengths[i];
                    } else {
                        // The alternative left over is Time, converted by the connection's own
                        // setting so that it fits the session's zone.
                        p.times[i] = toMysqlTime(x, conn_.utc_);
                        b.buffer_type = MYSQL_TYPE_DATETIME;
                        b.buffer = &p.times[i];
                    }
                },
                args[i].storage());
        }
        // The library follows the pointers in the binds again while executing, so p has to live
        // until mysql_stmt_execute() returns. Each run binds anew, so pointers left from an
        // earlier run are not followed.
        if (n > 0 && mysql_stmt_bind_param(stmt_, p.binds.data()) != 0) return std::unexpected(conn_.stmtError(stmt_));
        if (mysql_stmt_execute(stmt_) != 0) return std::unexpected(conn_.stmtError(stmt_));
        return {};
    }

    MariaConnection& conn_;
    MYSQL_STMT* stmt_;
};

// Reads a result that the client already holds in full. Its destructor frees that result, which is
// why the cursor has to go before the statement is executed again.
class MariaCursor : public Cursor {
public:
    explicit MariaCursor(MariaStatement& s) : s_(s) {}
    ~MariaCursor() override { mysql_stmt_free_result(s_.stmt_); }

    // The order matters: the result is stored first, because max_length in the metadata is only
    // filled by that; then each column gets its buffer, and the binds are handed over last. cols_
    // has its full size before the loop, since the binds keep addresses inside it.
    Result<void> setUp() {
        if (mysql_stmt_store_result(s_.stmt_) != 0) return std::unexpected(s_.conn_.stmtError(s_.stmt_));
        MYSQL_RES* meta = mysql_stmt_result_metadata(s_.stmt_);
        if (!meta) return {};  // a statement without a result set
        unsigned n = mysql_num_fields(meta);
        MYSQL_FIELD* fields = mysql_fetch_fields(meta);
        cols_.resize(n);
        binds_.assign(n, MYSQL_BIND{});
        row_.resize(n);
        for (unsigned i = 0; i < n; ++i) {
            const MYSQL_FIELD& f = fields[i];
            Col& c = cols_[i];
            names_.emplace_back(f.name ? f.name : "");
            MYSQL_BIND& b = binds_[i];
            b.is_null = &c.isNull;
            b.length = &c.length;
            b.error = &c.error;
            switch (f.type) {
                case MYSQL_TYPE_TINY:
                case MYSQL_TYPE_SHORT:
                case MYSQL_TYPE_LONG:
                case MYSQL_TYPE_INT24:
                case MYSQL_TYPE_LONGLONG:
                case MYSQL_TYPE_YEAR:
                    // The library widens the smaller integer types to 64 bits, so next() needs a
                    // single case for them.
                    c.kind = Col::Int;
                    b.buffer_type = MYSQL_TYPE_LONGLONG;
                    b.buffer = &c.i;
                    b.is_unsigned = (f.flags & UNSIGNED_FLAG) ? 1 : 0;
                    break;
                case MYSQL_TYPE_FLOAT:
                case MYSQL_TYPE_DOUBLE:
                    c.kind = Col::Double;
                    b.buffer_type = MYSQL_TYPE_DOUBLE;
                    b.buffer = &c.d;
                    break;
                case MYSQL_TYPE_DATE:
                case MYSQL_TYPE_DATETIME:
                case MYSQL_TYPE_TIMESTAMP:
                    c.kind = Col::Time;
                    // A DATE is filled into the same structure with its clock fields at zero, so
                    // it reads as midnight.
                    b.buffer_type = f.type;
                    b.buffer = &c.t;
                    break;
                default: {
                    // The type is checked as well as the character set, because numbers such as
                    // DECIMAL also carry the binary one. A DECIMAL therefore comes out as text,
                    // with its digits exact.
                    bool binary = f.charsetnr == kBinaryCharset &&
                                  (f.type == MYSQL_TYPE_BLOB || f.type == MYSQL_TYPE_TINY_BLOB ||
                                   f.type == MYSQL_TYPE_MEDIUM_BLOB || f.type == MYSQL_TYPE_LONG_BLOB ||
                                   f.type == MYSQL_TYPE_STRING || f.type == MYSQL_TYPE_VAR_STRING);
                    c.kind = binary ? Col::Bytes : Col::Text;
                    // At least one byte, so that data() gives a real address even when the column
                    // holds only empty values or there are no rows.
                    c.buf.resize(std::max<unsigned long>(f.max_length, 1));
                    b.buffer_type = MYSQL_TYPE_STRING;
                    b.buffer = c.buf.data();
                    b.buffer_length = c.buf.size();
                    break;
                }
            }
        }
        mysql_free_result(meta);
        if (n > 0 && mysql_stmt_bind_result(s_.stmt_, binds_.data()) != 0)
            return std::unexpected(s_.conn_.stmtError(s_.stmt_));
        return {};
    }

    Result<bool> next() override {
        if (cols_.empty()) return false;
        int rc = mysql_stmt_fetch(s_.stmt_);
        if (rc == MYSQL_NO_DATA) return false;
        // Only 1 is a failure. A report of truncation goes on to the cells, where each length is
        // compared with its buffer.
        if (rc == 1) return std::unexpected(s_.conn_.stmtError(s_.stmt_));
        for (size_t i = 0; i < cols_.size(); ++i) {
            Col& c = cols_[i];
            // The cells are overwritten in place, so a caller that needs a value after the next
            // call must have copied or moved it out.
            Value& cell = row_[i];
            if (c.isNull) {
                cell = Value();
                continue;
            }
            switch (c.kind) {
                case Col::Int: cell = Value(c.i); break;
                case Col::Double: cell = Value(c.d); break;
                case Col::Time: {
                    if (c.t.year == 0 && c.t.month == 0 && c.t.day == 0) {
                        cell = Value();  // the zero date holds no time
                        break;
                    }
                    timeutil::Civil civil{int(c.t.year), int(c.t.month),  int(c.t.day),
                                          int(c.t.hour), int(c.t.minute), int(c.t.second)};
                    cell = Value(s_.conn_.utc_ ? timeutil::fromUtcCivil(civil) : timeutil::fromLocalCivil(civil));
                    break;
                }
                case Col::Text:
                case Col::Bytes: {
                    std::string bytes;
                    // c.length is the full size of the value, not the part that fitted: with a
                    // buffer of 10 and a length of 25, buf holds only the first 10 bytes, and the
                    // value is fetched again from offset 0 into a string of 25.
                    if (c.length <= c.buf.size()) {
                        bytes.assign(c.buf.data(), c.length);
                    } else {  // longer than the maximum seen: fetch it whole
                        bytes.resize(c.length);
                        MYSQL_BIND one{};
                        one.buffer_type = MYSQL_TYPE_STRING;
                        one.buffer = bytes.data();
                        one.buffer_length = bytes.size();
                        if (mysql_stmt_fetch_column(s_.stmt_, &one, unsigned(i), 0) != 0)
                            return std::unexpected(s_.conn_.stmtError(s_.stmt_));
                    }
                    if (c.kind == Col::Bytes) cell = Value(Blob{std::move(bytes)});
                    else cell = Value(std::move(bytes));
                    break;
                }
            }
        }
        return true;
    }

    std::vector<Value>& row() override { return row_; }
    const std::vector<std::string>& columns() const override { return names_; }

private:
    struct Col {
        enum Kind { Int, Double, Time, Text, Bytes } kind = Text;
        int64_t i = 0;
        double d = 0;
        MYSQL_TIME t{};
        std::vector<char> buf;
        unsigned long length = 0;
        my_bool isNull = 0;
        my_bool error = 0;
    };
    MariaStatement& s_;
    std::vector<Col> cols_;
    std::vector<MYSQL_BIND> binds_;
    std::vector<Value> row_;
    std::vector<std::string> names_;
};

// If setUp() fails, the cursor is destroyed on the way out and frees the result, so the statement
// can be run again.
Result<std::unique_ptr<Cursor>> MariaStatement::query(Args args) {
    QM_TRY(execute(args));
    auto cursor = std::make_unique<MariaCursor>(*this);
    QM_TRY(cursor->setUp());
    return std::unique_ptr<Cursor>(std::move(cursor));
}

Result<std::unique_ptr<Statement>> MariaConnection::prepare(std::string_view sql) {
    MYSQL_STMT* stmt = mysql_stmt_init(db_);
    if (!stmt) return std::unexpected(lastError());
    if (mysql_stmt_prepare(stmt, sql.data(), sql.size()) != 0) {
        // The error text belongs to the statement handle, so it is copied out before the handle is
        // closed.
        Error e = stmtError(stmt);
        mysql_stmt_close(stmt);
        return std::unexpected(e);
    }
    return std::unique_ptr<Statement>(new MariaStatement(*this, stmt));
}

// The sign is taken off first, because -1800 / 3600 is 0 and would lose it: -1800 gives "-00:30",
// and 19800 gives "+05:30".
std::string offsetText(int seconds) {
    char sign = seconds < 0 ? '-' : '+';
    int a = seconds < 0 ? -seconds : seconds;
    return fmt::format("{}{:02}:{:02}", sign, a / 3600, (a / 60) % 60);
}

// Runs before the connection is handed out, and a failed step fails the opening. The exception is
// the zone's name: if the server refuses it, the numeric offset is tried instead.
Result<void> setUpSession(MariaConnection& conn, const Target& t) {
    if (!safeWord(t.charset) || !safeWord(t.collation)) return fail("sql: invalid character set or collation name");
    if (auto r = conn.run(fmt::format("SET NAMES {} COLLATE {}", t.charset, t.collation)); !r) return r;
    if (auto r = conn.run("SET SESSION explicit_defaults_for_timestamp = ON"); !r) return r;
    if (!t.foreignKeyChecks)
        if (auto r = conn.run("SET FOREIGN_KEY_CHECKS=0"); !r) return r;
    if (t.utcSession) return conn.run("SET time_zone = '+00:00'");
    std::string zone = timeutil::localZoneName();
    if (safeWord(zone, "/+-") && conn.run(fmt::format("SET time_zone = '{}'", zone))) return {};
    // The server has no zone tables: its offset now is right until the next
    // change of daylight time, and pooled connections are renewed well before.
    auto now = std::chrono::time_point_cast<std::chrono::seconds>(std::chrono::system_clock::now());
    return conn.run(fmt::format("SET time_zone = '{}'", offsetText(timeutil::localOffsetSeconds(now))));
}

}  // namespace

Result<std::unique_ptr<Connection>> open(const Target& t) {
    static std::once_flag once;
    // The library's global set-up must not run in two threads at once; the first caller does it
    // and the others wait for it.
    std::call_once(once, [] { mysql_library_init(0, nullptr, nullptr); });
    MYSQL* db = mysql_init(nullptr);
    if (!db) return fail("sql: out of memory for a MariaDB connection");
    unsigned connectTimeout = unsigned(t.connectTimeout.count());
    unsigned readTimeout = unsigned(t.readTimeout.count());
    mysql_options(db, MYSQL_OPT_CONNECT_TIMEOUT, &connectTimeout);
    mysql_options(db, MYSQL_OPT_READ_TIMEOUT, &readTimeout);
    mysql_options(db, MYSQL_OPT_WRITE_TIMEOUT, &readTimeout);
    mysql_options(db, MYSQL_SET_CHARSET_NAME, t.charset.c_str());
    unsigned tcp = MYSQL_PROTOCOL_TCP;  // "localhost" means the network here, never the socket
    mysql_options(db, MYSQL_OPT_PROTOCOL, &tcp);
    my_bool noReconnect = 0;
    // A silent reconnect would lose the session settings, the prepared statements and an open
    // transaction without telling the caller.
    mysql_options(db, MYSQL_OPT_RECONNECT, &noReconnect);
    // A server must never be able to ask for a file of this machine.
    unsigned noLocalInfile = 0;
    mysql_options(db, MYSQL_OPT_LOCAL_INFILE, &noLocalInfile);
    if (t.requireTLS) {
        my_bool on = 1;
        mysql_options(db, MYSQL_OPT_SSL_ENFORCE, &on);
        mysql_options(db, MYSQL_OPT_SSL_VERIFY_SERVER_CERT, &on);
        mysql_options(db, MYSQL_OPT_SSL_CAPATH, "/etc/ssl/certs");
    }
    // With no database named, the session starts without a default one.
    const char* database = t.database.empty() ? nullptr : t.database.c_str();
    if (!mysql_real_connect(db, t.host.c_str(), t.user.c_str(), t.password.c_str(), database, unsigned(t.port), nullptr,
                            0)) {
        // Read before mysql_close(), which frees the handle that holds the text.
        Error e = makeError(mysql_errno(db), mysql_sqlstate(db), mysql_error(db));
        mysql_close(db);
        return std::unexpected(e);
    }
    // From here the object owns the handle, so a failure in setUpSession() closes it.
    auto conn = std::make_unique<MariaConnection>(db, t.utcSession);
    QM_TRY(setUpSession(*conn, t));
    return std::unique_ptr<Connection>(std::move(conn));
}

}  // namespace quillmar::sql::mariadb
