#include "db/saved_searches.h"

#include "db/handle.h"

namespace quillmar::db {

Result<std::vector<models::SavedSearch>> getSavedSearches(const std::string& owner) {
    QM_TRY_ASSIGN(auto pool, currentPool());
    return pool->collect<models::SavedSearch>(
        "SELECT id, email, name, query FROM saved_searches WHERE email = ? ORDER BY id ASC", {owner},
        [](const sql::Rows& rows) -> Result<models::SavedSearch> {
            models::SavedSearch s;
            QM_TRY(rows.scan(s.id, s.email, s.name, s.query));
            return s;
        });
}

Result<int64_t> createSavedSearch(const std::string& owner, const std::string& name, const std::string& query) {
    QM_TRY_ASSIGN(auto pool, currentPool());
    QM_TRY_ASSIGN(auto r, pool->exec("INSERT INTO saved_searches (email, name, query) VALUES (?, ?, ?)", {owner, name, query}));
    return r.lastInsertId;
}

Result<void> deleteSavedSearch(const std::string& owner, int64_t id) {
    QM_TRY_ASSIGN(auto pool, currentPool());
    QM_TRY(pool->exec("DELETE FROM saved_searches WHERE id = ? AND email = ?", {id, owner}));
    return {};
}

}  // namespace quillmar::db
