// Deleting messages for good: emptying the trash and purging chosen messages.
// An attachment that a remaining message of the owner still links to stays,
// handed over to that message.
#pragma once

#include "platform/result.h"
#include "platform/sql/pool.h"

#include <cstdint>
#include <functional>
#include <span>
#include <string_view>
#include <vector>

namespace quillmar::db {

// A further write in the same transaction, given the ids removed.
using RemovedStep = std::function<Result<void>(sql::Queryable&, std::span<const int64_t>)>;

// Deletes every message of the owner's trash with all its rows, in one
// transaction; answers the ids deleted (none when the trash is empty, and
// then `also` does not run).
Result<std::vector<int64_t>> emptyTrash(sql::Queryable& q, std::string_view email, const RemovedStep& also = {});

// Deletes the owner's messages among `ids` with all their rows, in one transaction.
Result<void> purgeMessages(sql::Queryable& q, std::string_view email, std::span<const int64_t> ids);

}  // namespace quillmar::db
