// The stored message counts behind list totals and unread numbers. Every store
// that changes label links, the read/starred/archived flags or messages keeps
// them in the same transaction: it reads the touched messages before and after
// its change and applies the difference, so a statement that changes nothing
// moves nothing. Rows are counted from scratch only by the recount.
#pragma once

#include "platform/result.h"
#include "platform/sql/pool.h"

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace quillmar::db {

// One label's links of one owner (table label_counts).
struct LabelCounter {
    int64_t links = 0;             // every link, with or without a flags row
    int64_t flagged = 0;           // links whose message has the owner's flags row
    int64_t unarchived = 0;        // ... and is_archived = FALSE
    int64_t unreadUnarchived = 0;  // ... is_read = FALSE and is_archived = FALSE
    int64_t readUnarchived = 0;    // ... is_read = TRUE and is_archived = FALSE
    int64_t unreadArchived = 0;    // ... is_read = FALSE and is_archived TRUE or NULL
    bool operator==(const LabelCounter&) const = default;
};

// The owner's flags rows (table mailbox_counts).
struct UserCounter {
    int64_t flagged = 0;            // every flags row
    int64_t starredUnarchived = 0;  // is_starred = TRUE and is_archived = FALSE
    bool operator==(const UserCounter&) const = default;
};

struct MailboxCounters {
    UserCounter user;
    std::map<int64_t, LabelCounter> labels;  // by label id; all-zero entries left out
    bool operator==(const MailboxCounters&) const = default;
};

// The owner's stored counters.
Result<MailboxCounters> readMailboxCounters(sql::Queryable& q, std::string_view owner);

// The same numbers counted over the rows themselves.
Result<MailboxCounters> countMailboxCounters(sql::Queryable& q, std::string_view owner);

// Replaces the owner's stored counters by a count, one row per label of the
// owner, in one transaction (the caller's when handed one).
Result<void> recountMailboxCounters(sql::Queryable& q, std::string_view owner);

// The counters of every user, counted afresh.
Result<void> backfillMailboxCounters(sql::Queryable& q);
inline constexpr const char* kBackfillMailboxCounters = "backfill_mailbox_counters";

// A new label's zero row.
Result<void> createLabelCounter(sql::Queryable& q, std::string_view owner, int64_t labelID);

// What the counters see of some messages of one owner: flags and label links.
struct MessageState {
    bool hasFlags = false;
    std::optional<bool> read, starred, archived;
    std::vector<int64_t> labels;
};
using MessageStates = std::unordered_map<int64_t, MessageState>;

// Runs `change` on the transaction between two reads of the messages' state
// and applies the difference to the counters at its end, per counter row in
// ascending key order. The messages are locked first (ascending id), which
// orders every counted change of the same message, and their rows are read as
// they are now, so the call may follow other statements of the transaction;
// put it last, so that the counter rows stay locked for the shortest time.
// `ids` may hold duplicates and foreign ids.
Result<void> countedChange(sql::Tx& tx, std::string_view owner, std::span<const int64_t> ids,
                           const std::function<Result<void>()>& change);

// The same where `fresh` are messages this transaction inserted: they have
// no flags row and no label link before the change, and no other
// transaction sees them, so they are neither locked nor read before it.
Result<void> countedChange(sql::Tx& tx, std::string_view owner, std::span<const int64_t> ids,
                           std::span<const int64_t> fresh, const std::function<Result<void>()>& change);

// The same as countedChange on the caller's transaction, or in a transaction
// of its own when handed the pool.
Result<void> countedChange(sql::Queryable& q, std::string_view owner, std::span<const int64_t> ids,
                           const std::function<Result<void>(sql::Tx&)>& change);

// One statement that changes one message, counted.
Result<void> countedStatement(sql::Queryable& q, std::string_view owner, int64_t messageID, std::string_view sql,
                              std::initializer_list<sql::Value> args);

}  // namespace quillmar::db
