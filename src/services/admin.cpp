/*
 * Reads accounts and synchronisation state from the database for display, and flips the
 * administrator flag. The reading methods log a failed query and carry on with what they have,
 * while toggleAdmin hands its failures back to the caller. The only state is the borrowed database
 * reference, which must outlive the object.
 */
#include "services/admin.h"

#include "db/counts.h"
#include "db/sync_import.h"
#include "db/users.h"
#include "platform/best_effort.h"
#include "platform/log.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <algorithm>

namespace quillmar::services {

// The JSON library finds this by argument-dependent lookup, so it must stay in UserRow's
// namespace.
void to_json(nlohmann::json& j, const UserRow& r) {
    j = {{"email", r.email}, {"name", r.name}, {"isAdmin", r.isAdmin}, {"msgCount", r.msgCount}};
}

// Only ASCII is touched, whatever the locale: " Ann@X\n" becomes "ann@x", while the bytes of a
// multi-byte character pass unchanged.
std::string normalizeAddress(std::string_view address) {
    const auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f' || c == '\v'; };
    while (!address.empty() && blank(address.front())) address.remove_prefix(1);
    while (!address.empty() && blank(address.back())) address.remove_suffix(1);
    std::string out(address);
    std::transform(out.begin(), out.end(), out.begin(),
                   [](unsigned char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : char(c); });
    return out;
}

std::vector<UserRow> Administration::users() {
    std::vector<UserRow> rows;
    auto all = db::getAllUsers(db_);
    if (!logIfFailed(all, "[admin] list users")) return rows;
    rows.reserve(all->size());
    for (const auto& u : *all) {
        // This is one query for each user, and a failure costs only that row its count.
        auto count = db::getUserMessageCount(db_, u.email);
        (void)logIfFailed(count, fmt::format("[admin] message count of {}", u.email));
        rows.push_back({u.email, u.displayName, u.isAdmin, count ? *count : 0});
    }
    return rows;
}

Result<void> Administration::toggleAdmin(const std::string& actor, const std::string& target) {
    const auto who = normalizeAddress(target);
    // Both sides are normalised, so other case or stray blanks cannot slip one's own address past
    // this test.
    if (who == normalizeAddress(actor)) return fail("Cannot modify your own admin status", ErrorKind::Invalid);
    // The database call decides whether this is the last administrator and reports it as an
    // outcome, not as an error.
    QM_TRY_ASSIGN(auto outcome, db::toggleUserAdminKeepingOne(db_, who));
    if (outcome == db::AdminToggle::LastAdmin) return fail("Cannot remove the last administrator", ErrorKind::Invalid);
    return {};
}

nlohmann::json Administration::syncProgress(const std::string& email, const sync::ProgressTracker& tracker) {
    nlohmann::json answer = {{"email", email}};
    if (auto snap = tracker.snapshot(email)) answer["progress"] = *snap;
    // A list the user has no rows of is null, as the page expects.
    const auto listOrNull = [](const auto& rows) {
        // An empty container converted directly would become [] or {} instead of null.
        return rows.empty() ? nlohmann::json(nullptr) : nlohmann::json(rows);
    };
    // logIfFailed is true on success. The three sections are read independently, so one failing
    // leaves the others in the answer.
    if (auto f = db::getMailboxMessageCounts(db_, email); logIfFailed(f, "[admin] folder counts of " + email))
        answer["folders"] = listOrNull(*f);
    if (auto l = db::getLabelCounts(db_, email); logIfFailed(l, "[admin] label counts of " + email))
        answer["labels"] = listOrNull(*l);
    if (auto s = db::getSyncState(db_, email); logIfFailed(s, "[admin] sync state of " + email))
        answer["syncState"] = listOrNull(*s);
    return answer;
}

}  // namespace quillmar::services
