/*
 * Writes delegations and delegated accounts as JSON; permission text that is empty or does not
 * parse goes out as null, without an error.
 */
#include "models/delegation.h"

namespace quillmar::models {

void to_json(Json& j, const Delegation& d) {
    j = Json{
        {"id", d.id},
        {"delegator_email", d.delegatorEmail},
        {"delegate_email", d.delegateEmail},
        {"permissions", rawJson(d.permissions)},
    };
}

void to_json(Json& j, const DelegatedAccount& a) {
    j = Json{{"email", a.email}, {"displayName", a.displayName}, {"permissions", rawJson(a.permissions)}};
}

}  // namespace quillmar::models
