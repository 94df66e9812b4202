#include "db/saved_searches.h"

#include "db/handle.h"

namespace quillmar::db {

Result<std::vector<models::SavedSearch>> getSavedSearches(const std::string& owner) {
    auto pool = currentPool();
    if (!pool) return std::unexpected(pool.error());
    return (*pool)->collect<models::SavedSearch>(
        "SELECT id, email, name, query FROM saved_searches WHERE email = ? ORDER BY id ASC", {owner},
        [](const sql::Rows& rows) -> Result<models::SavedSearch> {
            models::SavedSearch s;
            if (auto r = rows.scan(s.id, s.email, s.name, s.query); !r) return std::unexpected(r.error());
            return s;
        });
}

Result<int64_t> createSavedSearch(const std::string& owner, const std::string& name, const std::string& query) {
    auto pool = currentPool();
    if (!pool) return std::unexpected(pool.error());
    auto r = (*pool)->exec("INSERT INTO saved_searches (email, name, query) VALUES (?, ?, ?)", {owner, name, query});
    if (!r) return std::unexpected(r.error());
    return r->lastInsertId;
}

Result<void> deleteSavedSearch(const std::string& owner, int64_t id) {
    auto pool = currentPool();
    if (!pool) return std::unexpected(pool.error());
    auto r = (*pool)->exec("DELETE FROM saved_searches WHERE id = ? AND email = ?", {id, owner});
    if (!r) return std::unexpected(r.error());
    return {};
}

}  // namespace quillmar::db
