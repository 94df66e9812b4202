/*
 * Stores which address may act for which other one, and looks the grants up from either side. The
 * listing calls turn rows into models, and the changes find their row by the address pair and not
 * by its id. Creating a grant is the one operation with two statements, so it runs in a
 * transaction; the others are single statements. Permission texts pass through without being
 * parsed.
 */
#include "db/delegations.h"

namespace quillmar::db {

// The address is bound twice, once for each role. A row is returned once even if it matches in
// both.
Result<std::vector<models::Delegation>> getDelegations(sql::Queryable& q, const std::string& email) {
    return q.collect<models::Delegation>(
        "SELECT id, delegator_email, delegate_email, permissions FROM delegations "
        "WHERE delegator_email = ? OR delegate_email = ?",
        {email, email}, [](const sql::Rows& rows) -> Result<models::Delegation> {
            models::Delegation d;
            if (auto r = rows.scan(d.id, d.delegatorEmail, d.delegateEmail, d.permissions); !r)
                return std::unexpected(r.error());
            return d;
        });
}

// The left join keeps a grant whose delegator has no user row, and COALESCE gives it an empty
// display name.
Result<std::vector<models::DelegatedAccount>> getDelegatedAccounts(sql::Queryable& q, const std::string& delegate) {
    return q.collect<models::DelegatedAccount>(
        "SELECT d.delegator_email, COALESCE(u.display_name, ''), d.permissions FROM delegations d "
        "LEFT JOIN users u ON u.email = d.delegator_email WHERE d.delegate_email = ?",
        {delegate}, [](const sql::Rows& rows) -> Result<models::DelegatedAccount> {
            models::DelegatedAccount a;
            QM_TRY(rows.scan(a.email, a.displayName, a.permissions));
            return a;
        });
}

Result<int64_t> createDelegation(sql::Queryable& q, const std::string& delegator, const std::string& delegate,
                                 const std::string& permissions) {
    // The engines' last insert id after an upsert that updated is stale or
    // zero, so the pair's id is read back in the same transaction.
    return sql::withTx(q, [&](sql::Tx& tx) -> Result<int64_t> {
        // VALUES(permissions) is the text this insert offered, so an existing pair takes the new
        // permissions. The update branch depends on a unique key that covers the pair.
        QM_TRY_ASSIGN(auto r,
                      tx.exec("INSERT INTO delegations (delegator_email, delegate_email, permissions) VALUES (?, ?, ?) "
                              "ON DUPLICATE KEY UPDATE permissions = VALUES(permissions)",
                              {delegator, delegate, permissions}));
        QM_TRY_ASSIGN(auto id,
                      tx.scalar<int64_t>("SELECT id FROM delegations WHERE delegator_email = ? AND delegate_email = ?",
                                         {delegator, delegate}));
        // The insert's own id is used only if the read-back finds no row.
        return id.value_or(r.lastInsertId);
    });
}

// The number of changed rows is dropped, so success does not tell the caller that the grant
// existed. Here the permissions are bound first, unlike in the insert.
Result<void> updateDelegation(sql::Queryable& q, const std::string& delegator, const std::string& delegate,
                              const std::string& permissions) {
    QM_TRY(q.exec("UPDATE delegations SET permissions = ? WHERE delegator_email = ? AND delegate_email = ?",
                  {permissions, delegator, delegate}));
    return {};
}

Result<void> deleteDelegation(sql::Queryable& q, const std::string& delegator, const std::string& delegate) {
    QM_TRY(q.exec("DELETE FROM delegations WHERE delegator_email = ? AND delegate_email = ?", {delegator, delegate}));
    return {};
}

// There are three outcomes to keep apart: an error, success without a value for no grant, and
// success with the stored text. An empty text is still a grant.
Result<std::optional<std::string>> hasDelegation(sql::Queryable& q, const std::string& delegator,
                                                 const std::string& delegate) {
    return q.scalar<std::string>("SELECT permissions FROM delegations WHERE delegator_email = ? AND delegate_email = ?",
                                 {delegator, delegate});
}

Result<std::vector<std::string>> getDelegators(sql::Queryable& q, const std::string& delegate) {
    QM_TRY_ASSIGN(auto rows, q.select<std::string>("SELECT delegator_email FROM delegations WHERE delegate_email = ?",
                                                   {delegate}));
    std::vector<std::string> out;
    out.reserve(rows.size());
    // Each selected row is a tuple of one column; binding it by non-const reference lets the
    // string be moved out instead of copied.
    for (auto& [email] : rows) out.push_back(std::move(email));
    return out;
}

}  // namespace quillmar::db
