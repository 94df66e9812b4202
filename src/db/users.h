// The accounts of the system: one users row per address.
#pragma once

#include "models/user.h"
#include "platform/result.h"
#include "platform/sql/pool.h"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace quillmar::db {

// None and no error when the address has no row.
Result<std::optional<models::User>> getUser(sql::Queryable& q, const std::string& email);

// What the session check reads of a users row on every request.
struct SessionRow {
    bool isAdmin = false;
    int64_t sessionEpoch = 0;
};
// None and no error when the address has no row.
Result<std::optional<SessionRow>> getSessionRow(sql::Queryable& q, const std::string& email);

// Ordered by creation time, oldest first.
Result<std::vector<models::User>> getAllUsers(sql::Queryable& q);

// An existing address fails with the duplicate-key error.
Result<void> createUser(sql::Queryable& q, const std::string& email, const std::string& displayName,
                        const std::string& encryptedPassword, bool isAdmin);

// Creates the user as administrator exactly when no user exists yet, deciding
// and inserting in one transaction so that two simultaneous first sign-ins
// cannot both become administrator. Answers whether the new user is one.
Result<bool> createUserAdminIfFirst(sql::Queryable& q, const std::string& email, const std::string& displayName,
                                    const std::string& encryptedPassword);

// Also sets updated_at to now. No row: nothing changes, no error.
Result<void> updateUserPassword(sql::Queryable& q, const std::string& email, const std::string& encryptedPassword);

// Raises the user's session epoch: every session token issued before stops
// passing the session check. No row: nothing changes, no error.
Result<void> endSessions(sql::Queryable& q, const std::string& email);

Result<void> toggleUserAdmin(sql::Queryable& q, const std::string& email);

// Records that the user's first full sync has gone through every folder;
// until then the sync is resumed at every start (backfill_complete).
Result<void> setBackfillComplete(sql::Queryable& q, const std::string& email);
// The same flip, refused when it would take the flag from the last
// administrator; decided in the one statement that changes it, so that two
// administrators removing each other at once cannot both succeed.
enum class AdminToggle { Changed, NoUser, LastAdmin };
Result<AdminToggle> toggleUserAdminKeepingOne(sql::Queryable& q, const std::string& email);

// Raises last_sync_uid to uid; never lowers it.
Result<void> updateUserSyncUID(sql::Queryable& q, const std::string& email, int64_t uid);

// 0 and no error when the user does not exist.
Result<int64_t> getLastSyncUID(sql::Queryable& q, const std::string& email);

// Deletes sign-in challenges created more than 5 minutes ago (database time).
Result<void> cleanExpiredChallenges(sql::Queryable& q);

}  // namespace quillmar::db
