// Opening a mailbox to another user of the same mail domain: the grants a
// user made and received, their permission words, and the switch into a
// mailbox granted to the user.
#pragma once

#include "models/delegation.h"
#include "platform/result.h"
#include "services/context.h"

#include <string>
#include <vector>

namespace quillmar::services {

// The older words "compose" and "reply" stand for "send"; order and
// duplicates are kept.
std::vector<std::string> migratePermissions(std::vector<std::string> words);

// The part after the last "@"; empty without one or when it ends the address.
std::string emailDomain(const std::string& address);

struct DelegationChange {
    std::string delegateEmail;
    std::vector<std::string> permissions;
};

class Delegations {
public:
    explicit Delegations(Context ctx) : ctx_(ctx) {}

    // Every grant the user made or received; stored older words are
    // rewritten to "send" on the way (a failed rewrite answers the stored list).
    Result<std::vector<models::Delegation>> list(const std::string& user);
    // Grants a user of the same domain, or replaces the pair's permissions.
    Result<models::Delegation> create(const std::string& user, const DelegationChange& change);
    // NotFound when the user made no grant to that delegate.
    Result<models::Delegation> update(const std::string& user, const DelegationChange& change);
    Result<void> remove(const std::string& user, const std::string& delegateEmail);
    Result<std::vector<models::DelegatedAccount>> accounts(const std::string& user);
    // The permissions the target granted the user; Forbidden when none.
    Result<std::vector<std::string>> switchTo(const std::string& user, const std::string& target);

private:
    Context ctx_;
};

// The failure of reading the delegate's user row while granting.
inline constexpr std::string_view kLookUpDelegate = "look up delegate: ";

}  // namespace quillmar::services
