/*
 * Copies the rows of the program's own tables from one database to another, reporting progress on
 * the way. copyAll picks the tables, refuses or wipes existing target data, then runs copyTable on
 * one table after another. copyTable has describe match the columns of both sides, reads the
 * source in primary-key pages where there is a key, and passes the rows to an Inserter, which
 * gathers them into multi-row INSERTs. The Tracker is the state shared with whoever watches the
 * copy: the steps update it, snapshot reads it and toJSON renders such a reading.
 */
#include "dbmigrate/copy.h"

#include "db/schema_text.h"
#include "platform/log.h"
#include "platform/timeutil.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <map>
#include <optional>
#include <set>

namespace quillmar::dbmigrate {
namespace {

using Clock = std::chrono::system_clock;

// A batch is also flushed at this size: one statement must stay below the
// server's packet limit (16 MiB by default) whatever the rows hold.
constexpr size_t kBatchBytes = 4u << 20;

std::string formatTime(Clock::time_point t) {
    // A default time point means "not set" and is written as year 1, so that an unfinished copy
    // does not show 1970 as its end.
    if (t == Clock::time_point{}) return "0001-01-01T00:00:00Z";
    return timeutil::formatLocalRfc3339Nano(t);
}

std::string quoted(const std::string& name) { return "`" + name + "`"; }

std::string joinQuoted(const std::vector<std::string>& names) {
    std::string out;
    for (const auto& n : names) out += (out.empty() ? "" : ", ") + quoted(n);
    return out;
}

// One column present on both sides. Type and nullability are the target's, since that is where the
// value has to fit.
struct ColMeta {
    std::string name;
    std::string dataType;
    bool notNull = false;
    // Written in place of a NULL when notNull is set.
    sql::Value zero;
    bool timeLike = false;  // read as text, so no zone or calendar touches it
};

struct TableDef {
    std::string name;
    std::vector<ColMeta> cols;
    // In key order, which may differ from the order in cols; pk and pkPos run in parallel.
    std::vector<std::string> pk;
    std::vector<size_t> pkPos;  // positions of the key columns among cols
};

// Expects the type name in lower case, as describe passes it. Types not listed, such as varchar,
// text or blob, get an empty string.
sql::Value typedZero(const std::string& t) {
    static const std::set<std::string> numeric{"bit",    "tinyint", "smallint", "mediumint", "int", "integer",
                                               "bigint", "decimal", "float",    "double",    "year"};
    if (numeric.contains(t)) return sql::Value(int64_t(0));
    if (t == "date") return sql::Value("0001-01-01");
    if (t == "time") return sql::Value("00:00:00");
    if (t == "datetime" || t == "timestamp") return sql::Value("0001-01-01 00:00:00");
    return sql::Value(std::string());
}

bool isTimeType(const std::string& t) { return t == "date" || t == "time" || t == "datetime" || t == "timestamp"; }

// The BASE TABLE filter leaves views out. The order by name is also the order in which copyAll
// wipes and copies.
Result<std::vector<std::string>> listTables(sql::Pool& db) {
    return db.collect<std::string>(
        "SELECT TABLE_NAME FROM information_schema.TABLES WHERE TABLE_SCHEMA = DATABASE() AND TABLE_TYPE = 'BASE "
        "TABLE' ORDER BY TABLE_NAME",
        std::initializer_list<sql::Value>{}, [](const sql::Rows& r) -> Result<std::string> {
            std::string name;
            QM_TRY(r.scan(name));
            return name;
        });
}

// The target gives the column order, types and nullability; the source only tells which of those
// columns it has. A column found on one side alone is left out, so one that only the target has
// takes its default there. The primary key comes from the source, because that is the side being
// paged.
Result<TableDef> describe(sql::Pool& source, sql::Pool& target, const std::string& table) {
    TableDef def;
    def.name = table;
    QM_TRY_ASSIGN(auto targetCols,
                  (target.select<std::string, std::string, std::string>(
                      "SELECT COLUMN_NAME, IS_NULLABLE, DATA_TYPE FROM information_schema.COLUMNS WHERE TABLE_SCHEMA = "
                      "DATABASE() AND TABLE_NAME = ? ORDER BY ORDINAL_POSITION",
                      {table})));
    QM_TRY_ASSIGN(auto sourceCols,
                  source.select<std::string>("SELECT COLUMN_NAME FROM information_schema.COLUMNS WHERE TABLE_SCHEMA = "
                                             "DATABASE() AND TABLE_NAME = ?",
                                             {table}));
    std::set<std::string> inSource;
    for (auto& [n] : sourceCols) inSource.insert(n);
    for (auto& [name, nullable, type] : targetCols) {
        if (!inSource.contains(name)) continue;
        std::string lower = type;
        // Taking the character as unsigned matters: tolower is undefined for negative values.
        std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char ch) { return std::tolower(ch); });
        def.cols.push_back(ColMeta{name, lower, nullable != "YES", typedZero(lower), isTimeType(lower)});
    }
    QM_TRY_ASSIGN(auto keys,
                  source.select<std::string>(
                      "SELECT COLUMN_NAME FROM information_schema.KEY_COLUMN_USAGE WHERE TABLE_SCHEMA = "
                      "DATABASE() AND TABLE_NAME = ? AND CONSTRAINT_NAME = 'PRIMARY' ORDER BY ORDINAL_POSITION",
                      {table}));
    for (auto& [k] : keys) {
        // The outer loop follows the key, so a key (b, a) over columns a, b gives pk b, a and
        // pkPos 1, 0.
        for (size_t i = 0; i < def.cols.size(); ++i)
            if (def.cols[i].name == k) {
                def.pk.push_back(k);
                def.pkPos.push_back(i);
            }
    }
    return def;
}

// Lists the columns in the order of def.cols; Inserter::add and the key positions rely on row[i]
// being cols[i].
std::string selectList(const TableDef& def) {
    std::string out;
    for (const auto& c : def.cols) {
        std::string one = c.timeLike ? "CAST(" + quoted(c.name) + " AS CHAR)" : quoted(c.name);
        out += (out.empty() ? "" : ", ") + one;
    }
    return out;
}

// A rough measure for the batch limit: text and blobs count their bytes, everything else a flat 8.
size_t sizeOf(const sql::Value& v) {
    if (auto s = v.getIf<std::string>()) return s->size();
    if (auto b = v.getIf<sql::Blob>()) return b->bytes.size();
    return 8;
}

// Gathers rows and writes them as one INSERT per batch. It keeps references to the table
// definition, the pool and the tracker, so they must outlive it. Nothing is flushed on
// destruction: the caller has to call flush() after the last row or the tail is lost.
class Inserter {
public:
    Inserter(sql::Pool& target, const TableDef& def, Tracker& tracker, int batchRows)
        : target_(target), def_(def), tracker_(tracker), batchRows_(batchRows) {
        std::vector<std::string> names;
        for (const auto& c : def.cols) names.push_back(c.name);
        head_ = "INSERT INTO " + quoted(def.name) + " (" + joinQuoted(names) + ") VALUES ";
        // Three columns give "(?, ?, ?)"; flush repeats this group once per row.
        group_ = "(";
        for (size_t i = 0; i < def.cols.size(); ++i) group_ += i ? ", ?" : "?";
        group_ += ")";
        values_.reserve(size_t(batchRows) * def.cols.size());
    }

    // One row as the source gave it; NULL in a NOT NULL target column becomes its zero.
    Result<void> add(const std::vector<sql::Value>& row) {
        for (size_t i = 0; i < def_.cols.size(); ++i) {
            const auto& c = def_.cols[i];
            const sql::Value& v = row[i];
            values_.push_back(v.isNull() && c.notNull ? c.zero : v);
            bytes_ += sizeOf(values_.back());
        }
        ++rows_;
        // Checked after the row is in, so a batch may pass the byte limit by up to one row, and a
        // single huge row still goes out on its own.
        if (rows_ >= batchRows_ || bytes_ >= kBatchBytes) return flush();
        return {};
    }

    Result<void> flush() {
        if (rows_ == 0) return {};
        std::string sql = head_;
        sql.reserve(head_.size() + size_t(rows_) * (group_.size() + 2));
        // The groups must match values_ in number and order: two rows of three columns make two
        // groups and six values, row after row.
        for (int i = 0; i < rows_; ++i) sql += (i ? ", " : "") + group_;
        QM_TRY_ASSIGN(auto tx, target_.begin());
        if (auto r = tx.exec(sql, values_); !r) {
            (void)tx.rollback();
            return std::unexpected(r.error());
        }
        QM_TRY(tx.commit());
        const int64_t n = rows_;
        // Counted only after the commit, so the progress never shows rows that were rolled back.
        tracker_.set([n](Progress& p) { p.tableDone += n; });
        // Reached only on success. After an error the batch stays in memory, and copyTable gives
        // up instead of adding to it.
        values_.clear();
        bytes_ = 0;
        rows_ = 0;
        return {};
    }

private:
    sql::Pool& target_;
    const TableDef& def_;
    Tracker& tracker_;
    int batchRows_;
    std::string head_, group_;
    std::vector<sql::Value> values_;
    size_t bytes_ = 0;
    int rows_ = 0;
};

// Copies one table and returns the number of rows read and written. Batches commit one by one, so
// a failure or a stop leaves the earlier ones in the target.
Result<int64_t> copyTable(sql::Pool& source, sql::Pool& target, const std::string& table, Tracker& tracker,
                          const CopyOptions& options, const std::stop_token& stop) {
    QM_TRY_ASSIGN(auto def, describe(source, target, table));
    auto counted = source.scalar<int64_t>("SELECT COUNT(*) FROM " + quoted(table));
    // The count only feeds the progress display: if it fails, the total shows 0 and the copy goes
    // on.
    const int64_t total = counted && *counted ? **counted : 0;
    tracker.set([total](Progress& p) { p.tableTotal = total; });
    if (def.cols.empty()) return 0;
    Inserter insert(target, def, tracker, options.batchRows);
    const std::string columns = selectList(def);
    int64_t copied = 0;
    // Without a key there is nothing to page by, so one query reads the whole table and the
    // Inserter cuts it into batches.
    if (def.pk.empty()) {
        QM_TRY_ASSIGN(auto rows, source.query("SELECT " + columns + " FROM " + quoted(table)));
        for (;;) {
            QM_TRY_ASSIGN(auto more, rows.next());
            if (!more) break;
            QM_TRY(insert.add(rows.row()));
            ++copied;
        }
        QM_TRY(insert.flush());
        return copied;
    }
    const std::string order = " ORDER BY " + joinQuoted(def.pk) + " LIMIT " + std::to_string(options.batchRows);
    // Paging continues from the last key instead of using OFFSET, so later pages need not step
    // over the earlier rows. For a key (a, b) the condition is (a, b) > (?, ?), compared as a row
    // in the same order as the ORDER BY.
    std::string after = " WHERE (" + joinQuoted(def.pk) + ") > (";
    for (size_t i = 0; i < def.pk.size(); ++i) after += i ? ", ?" : "?";
    after += ")";
    std::optional<std::vector<sql::Value>> lastKey;
    for (;;) {
        // Looked at between pages, when all rows read so far have been flushed.
        if (stop.stop_requested()) return fail("copy stopped", ErrorKind::Canceled);
        std::string sql = "SELECT " + columns + " FROM " + quoted(table) + (lastKey ? after : "") + order;
        QM_TRY_ASSIGN(auto rows, lastKey ? source.query(sql, *lastKey) : source.query(sql));
        int64_t page = 0;
        for (;;) {
            QM_TRY_ASSIGN(auto more, rows.next());
            if (!more) break;
            QM_TRY(insert.add(rows.row()));
            std::vector<sql::Value> key;
            // Taken from the source row in key order, to match the placeholders in the condition.
            for (size_t pos : def.pkPos) key.push_back(rows.row()[pos]);
            lastKey = std::move(key);
            ++page;
        }
        QM_TRY(insert.flush());
        copied += page;
        // Only an empty page ends the loop. With 500 rows a page, 1200 rows take four queries:
        // 500, 500, 200 and 0.
        if (page == 0) break;
    }
    // Carries over the source's id counter, which can be ahead of its highest row. If the last row
    // has id 90 but the counter stands at 101, the target would otherwise hand out 91 again.
    // Tables without such a counter read as NULL and are skipped.
    if (def.pk.size() == 1 && copied > 0) {
        auto next = source.scalar<int64_t>(
            "SELECT AUTO_INCREMENT FROM information_schema.TABLES WHERE TABLE_SCHEMA = DATABASE() AND TABLE_NAME = ?",
            {table});
        if (next && *next && **next > 1) {
            if (auto r = target.exec(fmt::format("ALTER TABLE {} AUTO_INCREMENT = {}", quoted(table), **next)); !r)
                log::line("[dbmigrate] set AUTO_INCREMENT on {}: {} (non-fatal)", table, r.error().message);
        }
    }
    return copied;
}

}  // namespace

// The tableRows key holds tableDone, the rows written so far in the current table; rowsCopied
// grows only when a table is finished. The error key is present only when there is an error.
nlohmann::json toJSON(const Progress& p) {
    nlohmann::json j{{"state", p.state},
                     {"currentTable", p.currentTable},
                     {"tablesDone", p.tablesDone},
                     {"tablesTotal", p.tablesTotal},
                     {"rowsCopied", p.rowsCopied},
                     {"tableRows", p.tableDone},
                     {"tableTotal", p.tableTotal},
                     {"startedAt", formatTime(p.startedAt)},
                     {"finishedAt", formatTime(p.finishedAt)},
                     {"durationSec", p.durationSec}};
    if (!p.error.empty()) j["error"] = p.error;
    return j;
}

Progress Tracker::snapshot() const {
    std::lock_guard lock(mu_);
    Progress out = p_;
    out.durationSec = 0;
    if (out.startedAt != Clock::time_point{}) {
        // While the copy runs the duration grows up to now; once finishedAt is set it stays fixed.
        auto end = out.finishedAt != Clock::time_point{} ? out.finishedAt : Clock::now();
        out.durationSec = std::chrono::duration<double>(end - out.startedAt).count();
    }
    return out;
}

void Tracker::fail(const std::string& error) {
    std::lock_guard lock(mu_);
    p_.state = "error";
    p_.error = error;
    p_.finishedAt = Clock::now();
}

void Tracker::markDone() {
    std::lock_guard lock(mu_);
    // Acts only on a running copy or one that never started, so an earlier error, or the finish
    // time copyAll has already set, is kept.
    if (p_.state != "running" && !p_.state.empty()) return;
    p_.state = "done";
    p_.finishedAt = Clock::now();
}

// Takes the table names out of the schema text itself, so a table added there is copied without a
// second list to maintain. The work is done once, on the first call.
const std::vector<std::string>& programTables() {
    static const std::vector<std::string> names = [] {
        std::vector<std::string> out;
        std::string_view text = db::schemaSQL;
        constexpr std::string_view marker = "CREATE TABLE IF NOT EXISTS ";
        for (size_t at = text.find(marker); at != std::string_view::npos; at = text.find(marker, at)) {
            at += marker.size();
            size_t end = at;
            // The name ends at the first character that is not a letter, digit or underscore:
            // "users (" gives "users".
            while (end < text.size() && (std::isalnum(static_cast<unsigned char>(text[end])) || text[end] == '_'))
                ++end;
            out.emplace_back(text.substr(at, end - at));
        }
        // copyAll looks names up by binary search, which needs this order.
        std::sort(out.begin(), out.end());
        out.erase(std::unique(out.begin(), out.end()), out.end());
        return out;
    }();
    return names;
}

Result<void> copyAll(sql::Pool& source, sql::Pool& target, Tracker& tracker, const CopyOptions& options,
                     std::stop_token stop) {
    tracker.set([](Progress& p) {
        p.state = "running";
        p.startedAt = Clock::now();
    });
    // The watcher gets the text with its context, the caller the original error with its kind. A
    // requested stop also comes through here, so it shows as state "error".
    auto failed = [&](const std::string& text, const Error& e) -> Result<void> {
        tracker.fail(text);
        return std::unexpected(e);
    };
    auto sourceTables = listTables(source);
    if (!sourceTables) return failed("list source tables: " + sourceTables.error().message, sourceTables.error());
    auto targetTables = listTables(target);
    if (!targetTables) return failed("list target tables: " + targetTables.error().message, targetTables.error());
    const auto& own = programTables();
    std::vector<std::string> tables;
    // A table must be in the program's schema, the source and the target; others are passed over
    // silently.
    for (const auto& t : *sourceTables)
        if (std::binary_search(own.begin(), own.end(), t) &&
            std::find(targetTables->begin(), targetTables->end(), t) != targetTables->end())
            tables.push_back(t);
    if (tables.empty()) return failed("no tables to copy — target schema missing?", Error{"no tables to copy"});
    // Every table is checked before the first one is wiped, so a refusal leaves the target as it
    // was.
    if (!options.replaceExisting) {
        for (const auto& t : tables) {
            auto any = target.scalar<int64_t>("SELECT 1 FROM " + quoted(t) + " LIMIT 1");
            if (!any) return failed("check target " + t + ": " + any.error().message, any.error());
            if (*any) {
                Error e{
                    fmt::format("the target database already holds data (table {}); confirm replacing it to copy", t),
                    ErrorKind::Invalid};
                return failed(e.message, e);
            }
        }
    }
    tracker.set([n = int64_t(tables.size())](Progress& p) {
        p.tablesTotal = n;
        p.tablesDone = 0;
    });
    for (const auto& t : tables) {
        // InnoDB refuses TRUNCATE on a table that foreign keys of others point to, hence the
        // DELETE as second try. Wiping is a pass of its own so that a cascading delete cannot take
        // rows already copied.
        if (auto r = target.exec("TRUNCATE TABLE " + quoted(t)); !r) {
            if (auto d = target.exec("DELETE FROM " + quoted(t)); !d)
                return failed(fmt::format("wipe {}: {} (delete fallback: {})", t, r.error().message, d.error().message),
                              r.error());
        }
    }
    for (const auto& t : tables) {
        tracker.set([&t](Progress& p) {
            p.currentTable = t;
            // Reset together with the name, so the new table does not briefly show the counts of
            // the last one.
            p.tableDone = 0;
            p.tableTotal = 0;
        });
        auto n = copyTable(source, target, t, tracker, options, stop);
        if (!n) return failed(fmt::format("copy {}: {}", t, n.error().message), n.error());
        tracker.set([&](Progress& p) {
            p.rowsCopied += *n;
            p.tablesDone += 1;
        });
        log::line("[dbmigrate] copied {}: {} rows", t, *n);
    }
    tracker.set([](Progress& p) {
        p.state = "done";
        p.tablesDone = p.tablesTotal;
        p.finishedAt = Clock::now();
    });
    return {};
}

}  // namespace quillmar::dbmigrate
