// Deleting messages for good: emptying the trash and purging chosen messages.
// An attachment that a remaining message of the owner still links to stays,
// handed over to that message.
#pragma once

#include "db/transaction.h"
#include "platform/result.h"

#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

namespace quillmar::db {

// Deletes every message of the owner's trash with all its rows, in one
// transaction; answers the ids deleted (none when the trash is empty).
// `also` runs in the same transaction, also when the trash is empty.
Result<std::vector<int64_t>> emptyTrash(std::string_view email, const TxStep& also = {});

// Deletes the owner's messages among `ids` with all their rows, in one transaction.
Result<void> purgeMessages(std::string_view email, std::span<const int64_t> ids);

}  // namespace quillmar::db
