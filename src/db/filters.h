// The filters store: each user's mail filter rules, with conditions and
// actions kept as raw JSON. Every change matches both the id and the owner.
#pragma once

#include "models/filter.h"
#include "platform/result.h"
#include "platform/sql/pool.h"

#include <cstdint>
#include <string_view>
#include <vector>

namespace quillmar::db {

// The owner's filters in ascending sort order; no filters is an empty list.
Result<std::vector<models::Filter>> getFilters(sql::Queryable& q, std::string_view email);

// Inserts one filter and answers its id. The JSON texts are passed on unchecked.
Result<int64_t> createFilter(sql::Queryable& q, std::string_view email, std::string_view name, bool isActive,
                             std::string_view conditions, std::string_view actions, int sortOrder);

Result<void> deleteFilterForUser(sql::Queryable& q, std::string_view email, int64_t id);

Result<void> updateFilterActiveForUser(sql::Queryable& q, std::string_view email, int64_t id, bool isActive);

Result<void> updateFilterForUser(sql::Queryable& q, std::string_view email, int64_t id, std::string_view name,
                                 bool isActive, std::string_view conditions, std::string_view actions, int sortOrder);

}  // namespace quillmar::db
