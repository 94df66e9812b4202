#include "db/exec.h"

#include "db/handle.h"

namespace quillmar::db {

Result<void> execOn(sql::Queryable& q, std::string_view statement, std::initializer_list<sql::Value> args) {
    QM_TRY(q.exec(statement, args));
    return {};
}

Result<void> execOnly(std::string_view statement, std::initializer_list<sql::Value> args) {
    QM_TRY_ASSIGN(auto pool, currentPool());
    return execOn(*pool, statement, args);
}

}  // namespace quillmar::db
