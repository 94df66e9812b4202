/*
 * At its entry point, walks the tables of a SQLite database and rewrites space-separated time
 * texts into the T form ending in Z, one UPDATE per candidate column. Table names are read first,
 * then each table's columns, and each pair goes through the statement builder. Failures are logged
 * or passed over, so the caller gets no result to check. A rewritten value no longer matches the
 * UPDATE's filter, so running it again leaves it alone.
 */
#include "db/time_normalize.h"

#include "platform/log.h"

#include <cstdlib>
#include <fmt/format.h>

namespace quillmar::db {
namespace {

// Doubles embedded quotes, so a"b becomes "a""b"; identifiers cannot be bound as statement
// arguments.
std::string quoteIdent(const std::string& name) {
    std::string out = "\"";
    for (char c : name) {
        if (c == '"') out += "\"\"";
        else out += c;
    }
    return out + "\"";
}

// A value that carries its own zone ("...+02:00" or "...Z") is
// converted to UTC by SQLite's date parser instead of gaining a "Z" on top;
// everything else is the old zone-less UTC form.
std::string updateFor(const std::string& table, const std::string& column) {
    std::string c = quoteIdent(column);
    // Position 20 is the first character after the seconds, where a fraction or a zone may follow.
    std::string zoned = fmt::format(
        "(substr({0}, 20) GLOB '*[+-][0-9][0-9]:[0-9][0-9]' "
        "OR substr({0}, 20) GLOB '*[Zz]')",
        c);
    // For example, "2024-03-01 10:00:00+02:00" becomes "2024-03-01T08:00:00Z", while "2024-03-01
    // 10:00:00.5" keeps its fraction as "2024-03-01T10:00:00.5Z". The typeof test leaves numeric
    // values untouched.
    return fmt::format(
        "UPDATE {0} SET {1} = CASE WHEN {2} AND strftime('%Y-%m-%dT%H:%M:%SZ', {1}) IS NOT NULL "
        "THEN strftime('%Y-%m-%dT%H:%M:%SZ', {1}) ELSE CAST(REPLACE({1}, ' ', 'T') || 'Z' AS TEXT) END "
        "WHERE typeof({1}) = 'text' AND {1} LIKE '____-__-__ __:__:__%'",
        quoteIdent(table), c, zoned);
}

}  // namespace

void normalizeTimeDefaults(sql::Queryable& q) {
    if (!q.isSQLite()) return;
    const char* skip = std::getenv("SKIP_TIME_NORMALIZE");
    if (skip && std::string_view(skip) == "1") {
        log::line("[db] normalizeTimeDefaults skipped (SKIP_TIME_NORMALIZE=1)");
        return;
    }
    sql::Queryable& db = q;
    auto tables = db.query("SELECT name FROM sqlite_master WHERE type = 'table' AND name NOT LIKE 'sqlite_%'");
    if (!tables) {
        log::line("[db] normalizeTimeDefaults: list tables: {}", tables.error().message);
        return;
    }
    std::vector<std::string> names;
    while (true) {
        // A read error ends the list just as its end does; the names gathered so far are still
        // processed.
        auto more = tables->next();
        if (!more || !*more) break;
        std::string name;
        if (tables->scan(name)) names.push_back(std::move(name));
    }
    tables = std::unexpected(Error{});  // give the connection back before the updates

    int64_t total = 0;
    for (const auto& table : names) {
        // Selection goes by declared type, so a column declared TEXT is not visited.
        auto cols = db.query(
            "SELECT name FROM pragma_table_info(?) WHERE type LIKE '%CHAR%' OR type LIKE '%DATE%' OR type LIKE '%TIME%'",
            {table});
        if (!cols) continue;
        std::vector<std::string> columns;
        while (true) {
            auto more = cols->next();
            if (!more || !*more) break;
            std::string name;
            if (cols->scan(name)) columns.push_back(std::move(name));
        }
        cols = std::unexpected(Error{});
        for (const auto& column : columns) {
            auto r = db.exec(updateFor(table, column));
            if (!r) {
                log::line("[db] normalizeTimeDefaults: {}.{}: {}", table, column, r.error().message);
                continue;
            }
            if (r->rowsAffected > 0) {
                log::line("[db] normalizeTimeDefaults: {}.{}: normalized {} rows", table, column, r->rowsAffected);
                // Counts values, not distinct rows: a row changed in two columns adds two.
                total += r->rowsAffected;
            }
        }
    }
    if (total > 0) log::line("[db] normalizeTimeDefaults: {} values rewritten to canonical T-format", total);
}

}  // namespace quillmar::db
