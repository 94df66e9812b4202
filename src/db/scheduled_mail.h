// Messages scheduled for later sending: their states, the claim of due ones
// by the scheduled-send worker, and the owner's list, cancel and reschedule.
//
// A claim records the claiming node and a lease end. A node that starts puts
// back only what it claimed itself or what has outlived its lease, so a send
// that another running node is doing is never handed out a second time.
#pragma once

#include "models/scheduled_email.h"
#include "platform/result.h"
#include "platform/sql/pool.h"

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quillmar::db {

using Recipients = std::optional<std::vector<std::string>>;

// A new pending message; answers its id. Error "create scheduled email: ...".
Result<int64_t> createScheduledEmail(sql::Queryable& q, std::string_view owner, const Recipients& to,
                                     const Recipients& cc, const Recipients& bcc, std::string_view subject,
                                     std::string_view bodyText, std::string_view bodyHTML, sql::Time scheduledAt);

// The owner's pending and failed messages, earliest send time first.
Result<std::vector<models::ScheduledEmail>> getScheduledEmails(sql::Queryable& q, std::string_view owner);

// Every due pending message of every user, now sending under `node`'s claim
// until the lease ends; in send-time order. All or nothing, in one
// transaction whose row locks keep two nodes from claiming the same row.
Result<std::vector<models::ScheduledEmail>> claimDueScheduledEmails(sql::Queryable& pool, std::string_view node,
                                                                    std::chrono::seconds lease);

// Extends the lease of one claimed message when `node` still holds it; false
// when it does not (it was put back and perhaps claimed by another node).
Result<bool> renewScheduledClaim(sql::Queryable& pool, int64_t id, std::string_view node, std::chrono::seconds lease);

// By id alone: only the worker calls these, with ids it claimed.
Result<void> markScheduledSent(sql::Queryable& q, int64_t id);
Result<void> markScheduledFailed(sql::Queryable& q, int64_t id, std::string_view error);

// A pending or failed message of the owner becomes cancelled; otherwise the
// error "scheduled email not found or cannot be cancelled".
Result<void> cancelScheduledEmail(sql::Queryable& q, int64_t id, std::string_view owner);

// A pending or failed message of the owner gets the new time, is pending and
// loses its error; otherwise the error "scheduled email not found". A message
// being sent or already sent is never put back in the queue.
Result<void> rescheduleScheduledEmail(sql::Queryable& q, int64_t id, std::string_view owner, sql::Time scheduledAt);

// Messages left sending by `node`, or whose lease has ended (or that carry
// no claim at all), are pending again; answers how many.
Result<int64_t> requeueStaleScheduled(sql::Queryable& q, std::string_view node);

// Deletes sent and cancelled messages created more than `days` days ago;
// answers how many. Failed ones stay until their owner acts.
Result<int64_t> cleanupOldScheduledEmails(sql::Queryable& q, int days);

}  // namespace quillmar::db
