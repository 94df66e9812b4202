// Messages scheduled for later sending: their states, the claim of due ones
// by the scheduled-send worker, and the owner's list, cancel and reschedule.
//
// A claim records the claiming node and a lease end on the claimer's clock.
// The lease is short and renewed while the holder works, so a node that dies
// holding a batch gives it up within one lease; a running node's sends are
// never handed out a second time.
//
// Recording a send also queues its copy in the owner's Sent folder, in the
// same statement, so a stop between the two loses no copy: the copy job is
// claimed and done like a send, by the node that sent it or, once its claim
// has run out, by any node.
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

// Every due pending message of every user, and every message whose sending
// claim ran out before `now`, now sending under `node`'s claim until
// now + lease; in send-time order, with the prepared message when an earlier
// attempt made one. All or nothing, in one transaction whose row locks keep
// two nodes from claiming the same row.
Result<std::vector<models::ScheduledEmail>> claimDueScheduledEmails(sql::Queryable& pool, std::string_view node,
                                                                    sql::Time now, std::chrono::seconds lease);

// Extends the lease of one claimed message when `node` still holds it; false
// when it does not (it was put back and perhaps claimed by another node).
Result<bool> renewScheduledClaim(sql::Queryable& pool, int64_t id, std::string_view node, sql::Time now,
                                 std::chrono::seconds lease);

// Extends every claim `node` holds, sends and Sent copies alike; answers how many.
Result<int64_t> renewScheduledClaims(sql::Queryable& q, std::string_view node, sql::Time now,
                                     std::chrono::seconds lease);

// Keeps the message text of the first attempt; a message prepared before
// stays as it was. Answers the text that every attempt submits.
Result<std::string> prepareScheduledMessage(sql::Queryable& q, int64_t id, std::string_view message);

// By id alone: only the worker calls these, with ids it claimed. The sent
// mark queues the Sent copy of a prepared message in the same statement.
Result<void> markScheduledSent(sql::Queryable& q, int64_t id);
Result<void> markScheduledFailed(sql::Queryable& q, int64_t id, std::string_view error);

// One queued Sent copy, claimed for `node` until now + lease.
struct SentCopyJob {
    int64_t id = 0;
    std::string email;
    std::string message;
    int attempts = 0;  // failed attempts before this one
};

// The oldest Sent copy that is queued and not held by another node's live
// claim (nor waiting for its retry time); none when there is none.
Result<std::optional<SentCopyJob>> claimSentCopy(sql::Queryable& pool, std::string_view node, sql::Time now,
                                                 std::chrono::seconds lease);
// The copy is in the Sent folder: the job ends and the stored text is dropped.
Result<void> markSentCopyDone(sql::Queryable& q, int64_t id);
// A failed copy waits until `retryAt` and is claimed again then; without a
// time it is given up.
Result<void> markSentCopyFailed(sql::Queryable& q, int64_t id, std::optional<sql::Time> retryAt);

// A pending or failed message of the owner becomes cancelled; otherwise the
// error "scheduled email not found or cannot be cancelled".
Result<void> cancelScheduledEmail(sql::Queryable& q, int64_t id, std::string_view owner);

// A pending or failed message of the owner gets the new time, is pending and
// loses its error and its prepared message (it is sent anew, with a new
// date); otherwise the error "scheduled email not found". A message being
// sent or already sent is never put back in the queue.
Result<void> rescheduleScheduledEmail(sql::Queryable& q, int64_t id, std::string_view owner, sql::Time scheduledAt);

// Messages left sending by `node`, or whose lease ended before `now` (or that
// carry no claim at all), are pending again; answers how many. Their
// prepared messages stay, so the next attempt submits the same message.
Result<int64_t> requeueStaleScheduled(sql::Queryable& q, std::string_view node, sql::Time now);

// Deletes sent and cancelled messages created more than `days` days ago;
// answers how many. Failed ones stay until their owner acts.
Result<int64_t> cleanupOldScheduledEmails(sql::Queryable& q, int days);

// Gives a table made before prepared messages and Sent copy jobs their columns.
Result<void> addScheduledSendColumns(sql::Queryable& q);
inline constexpr const char* kAddScheduledSendColumns = "scheduled_emails_message_and_sent_copy";

}  // namespace quillmar::db
