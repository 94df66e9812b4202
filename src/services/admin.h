// What the administration console reads and changes of the accounts: the
// user list with message counts, the administrator flag, and the picture of a
// user's synchronisation (live progress, folder and label counts, stored
// folder positions).
#pragma once

#include "platform/result.h"
#include "platform/sql/pool.h"
#include "sync/progress.h"

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace quillmar::services {

struct UserRow {
    std::string email;
    std::string name;
    bool isAdmin = false;
    int64_t msgCount = 0;
};

void to_json(nlohmann::json& j, const UserRow& r);

// Trimmed of surrounding white space and lower-cased: how the console's
// routes name an account.
std::string normalizeAddress(std::string_view address);

class Administration {
public:
    explicit Administration(sql::Queryable& db) : db_(db) {}

    // Every user, oldest first; an unreadable list gives none and an
    // unreadable count 0 (both logged).
    std::vector<UserRow> users();

    // Flips `target`'s administrator flag for `actor`. Invalid for the
    // actor's own address and for the last administrator; an address
    // without a user changes nothing and succeeds.
    Result<void> toggleAdmin(const std::string& actor, const std::string& target);

    // The sync-progress answer: `progress` only while the tracker knows the
    // address; `folders`, `labels` and `syncState` left out when unreadable
    // and null when the user has none.
    nlohmann::json syncProgress(const std::string& email, const sync::ProgressTracker& tracker);

private:
    sql::Queryable& db_;
};

}  // namespace quillmar::services
