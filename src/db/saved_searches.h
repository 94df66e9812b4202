// The saved searches of a user.
#pragma once

#include "models/saved_search.h"
#include "platform/result.h"
#include "platform/sql/pool.h"

#include <cstdint>
#include <string>
#include <vector>

namespace quillmar::db {

// The owner's saved searches in creation order.
Result<std::vector<models::SavedSearch>> getSavedSearches(sql::Queryable& q, const std::string& owner);

// Stores the name and query as given; answers the new id.
Result<int64_t> createSavedSearch(sql::Queryable& q, const std::string& owner, const std::string& name,
                                  const std::string& query);

// Deletes it only when it is the owner's; an unknown id is no error.
Result<void> deleteSavedSearch(sql::Queryable& q, const std::string& owner, int64_t id);

}  // namespace quillmar::db
