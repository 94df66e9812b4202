// Statements run for their success alone, shared by the stores.
#pragma once

#include "platform/result.h"
#include "platform/sql/pool.h"

#include <initializer_list>
#include <string_view>

namespace quillmar::db {

Result<void> execOn(sql::Queryable& q, std::string_view statement, std::initializer_list<sql::Value> args);

}  // namespace quillmar::db
