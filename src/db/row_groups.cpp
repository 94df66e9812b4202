/*
 * Splits a run of rows into multi-row statements of fixed sizes and runs them in row order through
 * one shared loop. The two public functions differ only in the callback they give that loop: one
 * drops the result of exec, the other hands the rows of each query to the caller's reader. The
 * first failure from a statement or a reader ends the run, and nothing here undoes the statements
 * that ran before it.
 */
#include "db/row_groups.h"

#include <array>
#include <string>

namespace quillmar::db {

namespace {

// Runs the groups; `run` executes one statement text with its arguments.
Result<void> runRowGroups(std::string_view head, std::string_view row, std::string_view tail, size_t count,
                          const std::function<void(size_t, std::vector<sql::Value>&)>& bind,
                          const std::function<Result<void>(const std::string&, const std::vector<sql::Value>&)>& run) {
    // Largest first, and ending in 1 so that no remainder is left over: 87 rows run as 64, 16, 4,
    // 1, 1 and 1.
    static constexpr std::array<size_t, 4> kGroupSizes{64, 16, 4, 1};
    std::vector<sql::Value> args;
    std::string statement;
    size_t next = 0;
    for (size_t size : kGroupSizes) {
        // The subtraction cannot wrap, because next grows by size only while that many rows
        // remain. A skipped size also builds no text.
        if (count - next < size) continue;
        statement.assign(head);
        statement += " VALUES ";
        for (size_t i = 0; i < size; ++i) {
            if (i > 0) statement += ", ";
            statement += row;
        }
        if (!tail.empty()) statement.append(" ").append(tail);
        while (count - next >= size) {
            // bind appends, so values left from the previous group would shift the placeholders of
            // this one.
            args.clear();
            for (size_t i = 0; i < size; ++i) bind(next + i, args);
            QM_TRY(run(statement, args));
            next += size;
        }
    }
    return {};
}

}  // namespace

Result<void> execRowGroups(sql::Queryable& q, std::string_view head, std::string_view row, std::string_view tail,
                           size_t count, const std::function<void(size_t, std::vector<sql::Value>&)>& bind) {
    return runRowGroups(head, row, tail, count, bind,
                        [&](const std::string& statement, const std::vector<sql::Value>& args) -> Result<void> {
                            QM_TRY(q.exec(statement, args));
                            return {};
                        });
}

Result<void> queryRowGroups(sql::Queryable& q, std::string_view head, std::string_view row, std::string_view tail,
                            size_t count, const std::function<void(size_t, std::vector<sql::Value>&)>& bind,
                            const std::function<Result<void>(sql::Rows&)>& read) {
    return runRowGroups(head, row, tail, count, bind,
                        [&](const std::string& statement, const std::vector<sql::Value>& args) -> Result<void> {
                            QM_TRY_ASSIGN(auto rows, q.query(statement, args));
                            return read(rows);
                        });
}

}  // namespace quillmar::db
