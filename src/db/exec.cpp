/*
 * Runs one statement, drops its result and passes on any error.
 */
#include "db/exec.h"

namespace quillmar::db {

Result<void> execOn(sql::Queryable& q, std::string_view statement, std::initializer_list<sql::Value> args) {
    QM_TRY(q.exec(statement, args));
    return {};
}

}  // namespace quillmar::db
