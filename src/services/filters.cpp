/*
 * Passes a user's filters to the store and the sync engine, with the owner's address in each call.
 * create and a full update run checkConditions before they write; switching a filter on or off
 * leaves its conditions alone and skips that check.
 */
#include "services/filters.h"

#include "db/filters.h"
#include "sync/filter_rules.h"

namespace quillmar::services {

Result<void> checkConditions(const std::string& conditions) {
    auto decoded = sync::decodeConditions(conditions);
    if (!decoded) return {};
    for (const auto& c : *decoded) {
        if (c.field != "has_attachment") continue;
        // The comparison is exact, so "True" or "1" is refused, and one bad condition refuses the
        // whole filter.
        if (c.op != "equals" || (c.value != "true" && c.value != "false"))
            return fail("Has Attachment must be \"equals\" with \"true\" or \"false\"", ErrorKind::Invalid);
    }
    return {};
}

Result<std::vector<models::Filter>> Filters::list(const std::string& email) { return db::getFilters(ctx_.db, email); }

Result<models::Filter> Filters::create(const std::string& email, const FilterInput& input) {
    if (input.name.empty()) return fail("Name required", ErrorKind::Invalid);
    QM_TRY(checkConditions(input.conditions));
    models::Filter f;
    f.email = email;
    f.name = input.name;
    f.isActive = input.isActive.value_or(false);
    f.conditions = input.conditions;
    f.actions = input.actions;
    QM_TRY_ASSIGN(f.id, db::createFilter(ctx_.db, email, f.name, f.isActive, f.conditions, f.actions, 0));
    return f;
}

Result<void> Filters::update(const std::string& email, int64_t id, const FilterInput& input) {
    // Conditions and actions sent along with such an input are ignored.
    if (input.name.empty() && input.isActive) return db::updateFilterActiveForUser(ctx_.db, email, id, *input.isActive);
    // A rewrite without a name would leave a filter nobody can tell apart.
    if (input.name.empty()) return fail("Name required", ErrorKind::Invalid);
    QM_TRY(checkConditions(input.conditions));
    // The current state is not read: a rewrite without `isActive` stores the filter as inactive,
    // as create does.
    return db::updateFilterForUser(ctx_.db, email, id, input.name, input.isActive.value_or(false), input.conditions,
                                   input.actions, 0);
}

Result<void> Filters::remove(const std::string& email, int64_t id) {
    return db::deleteFilterForUser(ctx_.db, email, id);
}

Result<sync::InboxFilterRun> Filters::runOnInbox(const std::string& email) {
    return sync::runFiltersOnInbox(ctx_.db, email);
}

}  // namespace quillmar::services
