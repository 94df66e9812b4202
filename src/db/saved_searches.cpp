/*
 * Reads, adds and deletes saved searches with one statement each, passing the owner as the email
 * value, which is what keeps one user's rows apart from another's.
 */
#include "db/saved_searches.h"

namespace quillmar::db {

Result<std::vector<models::SavedSearch>> getSavedSearches(sql::Queryable& q, const std::string& owner) {
    return q.collect<models::SavedSearch>(
        "SELECT id, email, name, query FROM saved_searches WHERE email = ? ORDER BY id ASC", {owner},
        [](const sql::Rows& rows) -> Result<models::SavedSearch> {
            models::SavedSearch s;
            // Fills the fields by position, so their order has to follow the SELECT list.
            QM_TRY(rows.scan(s.id, s.email, s.name, s.query));
            return s;
        });
}

Result<int64_t> createSavedSearch(sql::Queryable& q, const std::string& owner, const std::string& name,
                                  const std::string& query) {
    QM_TRY_ASSIGN(auto r,
                  q.exec("INSERT INTO saved_searches (email, name, query) VALUES (?, ?, ?)", {owner, name, query}));
    return r.lastInsertId;
}

Result<void> deleteSavedSearch(sql::Queryable& q, const std::string& owner, int64_t id) {
    // The affected count is not looked at, so another owner's id also ends in success, with
    // nothing deleted.
    QM_TRY(q.exec("DELETE FROM saved_searches WHERE id = ? AND email = ?", {id, owner}));
    return {};
}

}  // namespace quillmar::db
