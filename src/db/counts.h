// The numbers beside labels and the inbox, the per-user and per-folder
// totals of the administration views, and the folder mappings that the
// mailbox export streams.
#pragma once

#include "models/label.h"
#include "models/message.h"
#include "platform/result.h"
#include "platform/sql/pool.h"

#include <cstdint>
#include <functional>
#include <string>
#include <unordered_map>
#include <vector>

namespace quillmar::db {

// Unread messages per label id; a label without any has no entry. Archived
// messages count only under the owner's spam and trash labels.
Result<std::unordered_map<int64_t, int64_t>> getUnreadCounts(sql::Queryable& q, const std::string& owner);

// Unread (read) messages of the inbox that are not archived.
Result<int64_t> getTotalUnread(sql::Queryable& q, const std::string& owner);
Result<int64_t> getTotalRead(sql::Queryable& q, const std::string& owner);

// Every stored message of the owner.
Result<int64_t> getUserMessageCount(sql::Queryable& q, const std::string& owner);

// Current folder mappings per folder, by folder name.
Result<std::vector<models::MailboxCount>> getMailboxMessageCounts(sql::Queryable& q, const std::string& owner);

// Every label of the owner with its number of message links, in sort order, then name.
Result<std::vector<models::LabelCount>> getLabelCounts(sql::Queryable& q, const std::string& owner);

inline constexpr size_t kMappingBatch = 1000;

// Hands the owner's folder mappings, by message id, to `batch` in lists of at
// most kMappingBatch. The list is reused after the call returns: keep nothing
// of it. A failure of `batch` stops the read and is returned as it is.
using MappingBatch = std::function<Result<void>(const std::vector<models::MailboxMapping>&)>;
Result<void> getMailboxMappings(sql::Queryable& q, const std::string& owner, const MappingBatch& batch);

}  // namespace quillmar::db
