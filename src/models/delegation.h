// Delegations: one user (the delegator) opening their mailbox to another (the
// delegate). The permission list is kept as the JSON array text it was stored
// with; the session middleware gives the words their meaning.
#pragma once

#include "models/json_forms.h"

#include <cstdint>
#include <string>

namespace quillmar::models {

struct Delegation {
    int64_t id = 0;
    std::string delegatorEmail;
    std::string delegateEmail;
    std::string permissions;  // raw JSON, byte for byte as stored
};

// "id", "delegator_email", "delegate_email", "permissions" (embedded as JSON).
void to_json(Json& j, const Delegation& d);

// An account the asking user may act for.
struct DelegatedAccount {
    std::string email;        // the delegator
    std::string displayName;  // empty when the delegator's user row has none
    std::string permissions;  // raw JSON
};

// "email", "displayName" (lower camel case, unlike the other records), "permissions".
void to_json(Json& j, const DelegatedAccount& a);

}  // namespace quillmar::models
