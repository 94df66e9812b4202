// The IMAP change queue: producers add one job per change, the change-queue
// worker claims one job at a time and records its outcome. A failed job is
// retried after a pause that doubles with each failure, at most five attempts.
//
// A claim records the claiming node and a lease: a starting node puts back
// only its own claims and expired ones, never a job another running node is
// carrying out.
#pragma once

#include "models/outbox.h"
#include "platform/result.h"
#include "platform/sql/pool.h"

#include <chrono>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace quillmar::db {

inline constexpr int kOutboxMaxAttempts = 5;
// Longer than any one job runs: every IMAP answer has a 30-second limit and a
// job sends a handful of commands per folder.
inline constexpr std::chrono::seconds kOutboxLease{15 * 60};

// Who claims, when, and for how long.
struct OutboxClaim {
    std::string node;
    sql::Time now{};
    std::chrono::seconds lease = kOutboxLease;
};

// Queues one pending job; no list (std::nullopt) is stored as JSON null.
Result<void> enqueueOutbox(sql::Queryable& q, std::string_view email, std::string_view op,
                           const std::optional<std::vector<int64_t>>& messageIDs, bool flagValue);

// Empties the owner's trash in the store and queues the server side with the
// folder and UID of every message it removed, read before the rows go. The
// server then removes those messages only. Answers the ids removed; queues
// nothing when the trash was empty.
Result<std::vector<int64_t>> emptyTrashAndQueue(sql::Queryable& pool, std::string_view email);

// Claims the oldest eligible job (pending, failed and past its pause, or
// processing under a lease that ended before the claim's time) and marks it
// processing for the claim's node until its lease ends; none when no job is
// eligible.
Result<std::optional<models::OutboxJob>> claimNextOutboxJob(sql::Queryable& pool, const OutboxClaim& claim);

// The outcome of a claimed job. With a node given, only that node's claim is
// changed: a claim another node took over after the lease ran out stays.
Result<void> markOutboxDone(sql::Queryable& q, int64_t id, std::string_view node, sql::Time now);
Result<void> markOutboxFailed(sql::Queryable& q, int64_t id, std::string_view node, std::string_view error);

// Moves the end of the node's lease on a job it still holds to `until`.
Result<void> extendOutboxLease(sql::Queryable& q, int64_t id, std::string_view node, sql::Time until);

// Returns to pending the processing jobs claimed by `node`, claimed with no
// lease, or whose lease ended before `now`; answers how many.
Result<int64_t> requeueOrphanedJobs(sql::Queryable& q, std::string_view node, sql::Time now);

// Deletes done jobs finished more than `days` days before `now`; answers how many.
Result<int64_t> cleanupOldOutboxJobs(sql::Queryable& q, int days, sql::Time now);

// Every processing job, of every user, whoever claimed it.
Result<int64_t> requeueOrphanedJobs(sql::Queryable& q);

}  // namespace quillmar::db
