/*
 * Stores permission words as JSON array text and turns them back into word lists on reading.
 * create and update check the words and fold the older ones before they write; list and switchTo
 * fold again, for rows that still hold older words. update and remove look for the grant and
 * change it in one transaction, while the other methods go straight to the context's database
 * handle. That context is the only state, so calls don't depend on each other.
 */
#include "services/delegations.h"

#include "db/delegations.h"
#include "db/transaction.h"
#include "db/users.h"
#include "platform/log.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <array>

namespace quillmar::services {
namespace {

// The words accepted from a caller. The two older ones are still among them, because
// permissionsJSON checks against this list before it folds them.
constexpr std::array<std::string_view, 5> kWords = {"read", "edit", "send", "compose", "reply"};

// Fails on the first unknown word, before anything is stored. {"read", "reply"} gives
// ["read","send"], {"compose", "reply"} gives ["send","send"], and no words at all give [].
Result<std::string> permissionsJSON(const std::vector<std::string>& words) {
    for (const auto& w : words)
        if (std::find(kWords.begin(), kWords.end(), w) == kWords.end())
            return fail(fmt::format("Unknown permission: {}", w), ErrorKind::Invalid);
    return nlohmann::json(migratePermissions(words)).dump();
}

// The words of a stored list; empty for anything but a JSON array of texts.
std::vector<std::string> storedWords(std::string_view stored) {
    // With the third argument false, malformed text comes back as a discarded value instead of an
    // exception.
    auto j = nlohmann::json::parse(stored, nullptr, false);
    if (j.is_discarded() || !j.is_array()) return {};
    std::vector<std::string> out;
    for (const auto& w : j) {
        // One element that is no text empties the whole result, words already collected included,
        // so a damaged list never yields a part of its words.
        if (!w.is_string()) return {};
        out.push_back(w.get<std::string>());
    }
    return out;
}

Result<void> needDelegate(const DelegationChange& change) {
    if (change.delegateEmail.empty()) return fail("delegate_email required", ErrorKind::Invalid);
    return {};
}

}  // namespace

std::vector<std::string> migratePermissions(std::vector<std::string> words) {
    for (auto& w : words)
        if (w == "compose" || w == "reply") w = "send";
    return words;
}

std::string emailDomain(const std::string& address) {
    // The last "@" decides, so "a@b@c" gives "c"; upper and lower case stay as they are.
    const auto at = address.rfind('@');
    if (at == std::string::npos) return {};
    return address.substr(at + 1);
}

Result<std::vector<models::Delegation>> Delegations::list(const std::string& user) {
    QM_TRY_ASSIGN(auto rows, db::getDelegations(ctx_.db, user));
    for (auto& row : rows) {
        if (row.permissions.empty()) continue;
        const auto stored = storedWords(row.permissions);
        const auto migrated = migratePermissions(stored);
        // Rows already in the current form cost no write. A text that is no list of words gives
        // two empty lists here, so it also stops at this line and keeps its stored text.
        if (migrated == stored) continue;
        const std::string text = nlohmann::json(migrated).dump();
        // Each row is written by itself, so one failure doesn't hold back the others, and a later
        // call tries the same row again.
        if (auto r = db::updateDelegation(ctx_.db, row.delegatorEmail, row.delegateEmail, text); !r) {
            log::line("[delegation] {}: rewrite permissions of {}: {}", row.delegatorEmail, row.delegateEmail,
                      r.error().message);
            continue;
        }
        row.permissions = text;
    }
    return rows;
}

Result<models::Delegation> Delegations::create(const std::string& user, const DelegationChange& change) {
    QM_TRY(needDelegate(change));
    // The user's own address would pass the domain check below, so it needs a refusal of its own.
    if (change.delegateEmail == user) return fail("Cannot delegate to yourself", ErrorKind::Invalid);
    auto delegate = db::getUser(ctx_.db, change.delegateEmail);
    // A failed read and a missing user are kept apart: the first passes on the store's error, the
    // second is the caller's mistake.
    if (!delegate) return failWith(kLookUpDelegate, delegate.error());
    if (!*delegate) return fail("Delegate not found", ErrorKind::Invalid);
    if (emailDomain(change.delegateEmail) != emailDomain(user))
        return fail("Delegation only allowed within the same domain", ErrorKind::Invalid);
    QM_TRY_ASSIGN(auto permissions, permissionsJSON(change.permissions));
    QM_TRY_ASSIGN(auto id, db::createDelegation(ctx_.db, user, change.delegateEmail, permissions));
    return models::Delegation{id, user, change.delegateEmail, permissions};
}

Result<models::Delegation> Delegations::update(const std::string& user, const DelegationChange& change) {
    QM_TRY(needDelegate(change));
    QM_TRY_ASSIGN(auto permissions, permissionsJSON(change.permissions));
    // The words are checked before this point, so bad input never opens a transaction. Lookup and
    // write share it, so the grant that was found is the one that changes.
    return db::inTransaction(ctx_.db, [&](sql::Queryable& tx) -> Result<models::Delegation> {
        QM_TRY_ASSIGN(auto existing, db::hasDelegation(tx, user, change.delegateEmail));
        if (!existing) return fail("Delegation not found", ErrorKind::NotFound);
        QM_TRY(db::updateDelegation(tx, user, change.delegateEmail, permissions));
        // The id stays 0: the lookup above yields the stored permission text, not the row's id.
        return models::Delegation{0, user, change.delegateEmail, permissions};
    });
}

Result<void> Delegations::remove(const std::string& user, const std::string& delegateEmail) {
    if (delegateEmail.empty()) return fail("delegate_email required", ErrorKind::Invalid);
    return db::inTransaction(ctx_.db, [&](sql::Queryable& tx) -> Result<void> {
        QM_TRY_ASSIGN(auto existing, db::hasDelegation(tx, user, delegateEmail));
        if (!existing) return fail("Delegation not found", ErrorKind::NotFound);
        return db::deleteDelegation(tx, user, delegateEmail);
    });
}

Result<std::vector<models::DelegatedAccount>> Delegations::accounts(const std::string& user) {
    return db::getDelegatedAccounts(ctx_.db, user);
}

Result<std::vector<std::string>> Delegations::switchTo(const std::string& user, const std::string& target) {
    if (target.empty()) return fail("target_email required", ErrorKind::Invalid);
    // The order is turned round against update and remove: here the target made the grant and the
    // user received it.
    QM_TRY_ASSIGN(auto stored, db::hasDelegation(ctx_.db, target, user));
    if (!stored) return fail("No delegation found", ErrorKind::Forbidden);
    // Folds the words for this answer only and leaves the stored text to list. A stored text that
    // is no list gives an empty answer, not a failure.
    return migratePermissions(storedWords(*stored));
}

}  // namespace quillmar::services
