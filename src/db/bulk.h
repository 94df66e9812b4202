// Changes to many messages of one user at once, and the id lists of the views
// that select every message. Id lists of any length work: they are cut into
// chunks inside one transaction. An empty list runs no statement.
#pragma once

#include "db/transaction.h"
#include "platform/result.h"
#include "platform/sql/pool.h"

#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

namespace quillmar::db {

// Sets the archived flag, then drops the inbox label.
Result<void> bulkArchiveMessages(sql::Queryable& q, std::string_view email, std::span<const int64_t> ids,
                                 const TxStep& also = {});

// Drops the inbox label and adds the trash label (when the owner has one);
// the archived flag and the other labels stay.
Result<void> bulkDeleteMessages(sql::Queryable& q, std::string_view email, std::span<const int64_t> ids,
                                const TxStep& also = {});

Result<void> bulkMarkRead(sql::Queryable& q, std::string_view email, std::span<const int64_t> ids, bool read,
                          const TxStep& also = {});

// The owner's label of that slug taken off the listed messages, on the
// caller's connection or transaction; nothing when the owner lacks it.
Result<void> removeLabelBySlug(sql::Queryable& q, std::string_view email, std::span<const int64_t> ids,
                               std::string_view slug);

// Links only the owner's messages, and only to a label of the owner.
Result<void> bulkAddLabel(sql::Queryable& q, std::string_view email, std::span<const int64_t> ids, int64_t labelID);

Result<void> bulkRemoveLabel(sql::Queryable& q, std::string_view email, std::span<const int64_t> ids, int64_t labelID,
                             const TxStep& also = {});

// Sets the read flag of every message of a view; "label not found: <slug>"
// when the view is a label the owner lacks.
Result<void> markAllReadInLabel(sql::Queryable& q, std::string_view email, std::string_view slug, bool read);

// The messages carrying the owner's trash (spam) label; empty when there is none.
Result<std::vector<int64_t>> getTrashMessageIDs(sql::Queryable& q, std::string_view email);
Result<std::vector<int64_t>> getSpamMessageIDs(sql::Queryable& q, std::string_view email);

// Every message of a view: `starred` (starred, not archived), `all-mail`
// (every message with flags), or a label by slug (archived too; an unknown
// slug gives an empty list). No order.
Result<std::vector<int64_t>> getAllMessageIDsByLabel(sql::Queryable& q, std::string_view email, std::string_view slug);

// The owner's automated self-test messages: subject starting "[E2E-AUTO]"
// and sent from the owner's own address, letter case ignored.
Result<std::vector<int64_t>> getE2ESeedMessageIDs(sql::Queryable& q, std::string_view email);

}  // namespace quillmar::db
