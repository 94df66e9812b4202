// The IMAP change queue: producers add one job per change, the change-queue
// worker claims one job at a time and records its outcome. A failed job is
// retried after a pause that doubles with each failure, at most five attempts.
#pragma once

#include "models/outbox.h"
#include "platform/result.h"
#include "platform/sql/pool.h"

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

namespace quillmar::db {

inline constexpr int kOutboxMaxAttempts = 5;

// Queues one pending job; no list (std::nullopt) is stored as JSON null.
Result<void> enqueueOutbox(sql::Queryable& q, std::string_view email, std::string_view op,
                           const std::optional<std::vector<int64_t>>& messageIDs, bool boolVal);
Result<void> enqueueOutbox(std::string_view email, std::string_view op,
                           const std::optional<std::vector<int64_t>>& messageIDs, bool boolVal);

// Claims the oldest eligible job (pending, or failed and past its pause) and
// marks it processing; none when no job is eligible.
Result<std::optional<models::OutboxJob>> claimNextOutboxJob();

Result<void> markOutboxDone(int64_t id);

Result<void> markOutboxFailed(int64_t id, std::string_view error);

// Returns every processing job, of every user, to pending; answers how many.
Result<int64_t> requeueOrphanedJobs();

// Deletes done jobs finished more than `days` days ago; answers how many.
Result<int64_t> cleanupOldOutboxJobs(int days);

}  // namespace quillmar::db
