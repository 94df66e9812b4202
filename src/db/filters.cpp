#include "db/filters.h"

#include "db/handle.h"

namespace quillmar::db {

Result<std::vector<models::Filter>> getFilters(std::string_view email) {
    auto pool = currentPool();
    if (!pool) return std::unexpected(pool.error());
    return (*pool)->collect<models::Filter>(
        "SELECT id, email, name, is_active, conditions, actions, sort_order FROM filters "
        "WHERE email = ? ORDER BY sort_order ASC",
        {email}, [](const sql::Rows& rows) -> Result<models::Filter> {
            models::Filter f;
            if (auto r = rows.scan(f.id, f.email, f.name, f.isActive, f.conditions, f.actions, f.sortOrder); !r)
                return std::unexpected(r.error());
            return f;
        });
}

Result<int64_t> createFilter(std::string_view email, std::string_view name, bool isActive,
                             std::string_view conditions, std::string_view actions, int sortOrder) {
    auto pool = currentPool();
    if (!pool) return std::unexpected(pool.error());
    auto r = (*pool)->exec(
        "INSERT INTO filters (email, name, is_active, conditions, actions, sort_order) VALUES (?, ?, ?, ?, ?, ?)",
        {email, name, isActive, conditions, actions, sortOrder});
    if (!r) return std::unexpected(r.error());
    return r->lastInsertId;
}

Result<void> deleteFilterForUser(std::string_view email, int64_t id) {
    auto pool = currentPool();
    if (!pool) return std::unexpected(pool.error());
    auto r = (*pool)->exec("DELETE FROM filters WHERE id = ? AND email = ?", {id, email});
    if (!r) return std::unexpected(r.error());
    return {};
}

Result<void> updateFilterActiveForUser(std::string_view email, int64_t id, bool isActive) {
    auto pool = currentPool();
    if (!pool) return std::unexpected(pool.error());
    auto r = (*pool)->exec("UPDATE filters SET is_active = ? WHERE id = ? AND email = ?", {isActive, id, email});
    if (!r) return std::unexpected(r.error());
    return {};
}

Result<void> updateFilterForUser(std::string_view email, int64_t id, std::string_view name, bool isActive,
                                 std::string_view conditions, std::string_view actions, int sortOrder) {
    auto pool = currentPool();
    if (!pool) return std::unexpected(pool.error());
    auto r = (*pool)->exec(
        "UPDATE filters SET name = ?, is_active = ?, conditions = ?, actions = ?, sort_order = ? "
        "WHERE id = ? AND email = ?",
        {name, isActive, conditions, actions, sortOrder, id, email});
    if (!r) return std::unexpected(r.error());
    return {};
}

}  // namespace quillmar::db
