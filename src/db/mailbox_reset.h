// What a folder's new UIDVALIDITY asks of the store: its old UIDs now name
// other messages, so none of its mappings may count as current any more.
#pragma once

#include "platform/result.h"
#include "platform/sql/pool.h"

#include <string_view>

namespace quillmar::db {

// Every mapping of the owner's folder stops being current.
Result<void> demoteAllMailboxMappings(sql::Queryable& q, std::string_view email, std::string_view mailbox);

}  // namespace quillmar::db
