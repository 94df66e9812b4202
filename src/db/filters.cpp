/*
 * Reads and changes a user's filter rules, one statement per call. Conditions and actions travel
 * as plain text in both directions and are never parsed here. The changing calls report only
 * whether the statement ran, not whether it matched a row.
 */
#include "db/filters.h"

namespace quillmar::db {

// Filters with an equal sort order come in no fixed order, as nothing breaks the tie.
Result<std::vector<models::Filter>> getFilters(sql::Queryable& q, std::string_view email) {
    return q.collect<models::Filter>(
        "SELECT id, email, name, is_active, conditions, actions, sort_order FROM filters "
        "WHERE email = ? ORDER BY sort_order ASC",
        {email}, [](const sql::Rows& rows) -> Result<models::Filter> {
            models::Filter f;
            if (auto r = rows.scan(f.id, f.email, f.name, f.isActive, f.conditions, f.actions, f.sortOrder); !r)
                return std::unexpected(r.error());
            return f;
        });
}

Result<int64_t> createFilter(sql::Queryable& q, std::string_view email, std::string_view name, bool isActive,
                             std::string_view conditions, std::string_view actions, int sortOrder) {
    QM_TRY_ASSIGN(
        auto r,
        q.exec(
            "INSERT INTO filters (email, name, is_active, conditions, actions, sort_order) VALUES (?, ?, ?, ?, ?, ?)",
            {email, name, isActive, conditions, actions, sortOrder}));
    return r.lastInsertId;
}

// Another owner's id matches no row and still returns success, just like an id that does not
// exist.
Result<void> deleteFilterForUser(sql::Queryable& q, std::string_view email, int64_t id) {
    QM_TRY(q.exec("DELETE FROM filters WHERE id = ? AND email = ?", {id, email}));
    return {};
}

Result<void> updateFilterActiveForUser(sql::Queryable& q, std::string_view email, int64_t id, bool isActive) {
    QM_TRY(q.exec("UPDATE filters SET is_active = ? WHERE id = ? AND email = ?", {isActive, id, email}));
    return {};
}

// Overwrites all five editable columns, so a caller changing one must pass the current values of
// the others. To switch a filter on or off alone, updateFilterActiveForUser touches just that
// flag.
Result<void> updateFilterForUser(sql::Queryable& q, std::string_view email, int64_t id, std::string_view name,
                                 bool isActive, std::string_view conditions, std::string_view actions, int sortOrder) {
    QM_TRY(
        q.exec("UPDATE filters SET name = ?, is_active = ?, conditions = ?, actions = ?, sort_order = ? "
               "WHERE id = ? AND email = ?",
               {name, isActive, conditions, actions, sortOrder, id, email}));
    return {};
}

}  // namespace quillmar::db
