// Multi-row INSERTs for runs of rows of one shape.
#pragma once

#include "platform/result.h"
#include "platform/sql/pool.h"

#include <cstddef>
#include <functional>
#include <string_view>
#include <vector>

namespace quillmar::db {

// Writes `count` rows as `head` VALUES row, row, ... `tail`, in statements of
// 64, 16, 4 and 1 rows: a long run costs few statements, and the statement
// cache holds at most four texts per shape. `row` is one row's "(?, ...)";
// `bind(i, args)` appends the values of row i.
Result<void> execRowGroups(sql::Queryable& q, std::string_view head, std::string_view row, std::string_view tail,
                           size_t count, const std::function<void(size_t, std::vector<sql::Value>&)>& bind);

// The same for statements that answer rows (a RETURNING clause): `read` is
// handed each statement's rows, in the order the statements run.
Result<void> queryRowGroups(sql::Queryable& q, std::string_view head, std::string_view row, std::string_view tail,
                            size_t count, const std::function<void(size_t, std::vector<sql::Value>&)>& bind,
                            const std::function<Result<void>(sql::Rows&)>& read);

}  // namespace quillmar::db
