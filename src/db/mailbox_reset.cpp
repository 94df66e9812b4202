#include "db/mailbox_reset.h"

#include <string>

namespace quillmar::db {

Result<void> demoteAllMailboxMappings(sql::Queryable& q, std::string_view email, std::string_view mailbox) {
    // One folder's rows by (email, mailbox), not every current mapping by (email, is_current).
    auto r = q.exec("UPDATE message_mailboxes SET is_current = 0 WHERE email = ? AND mailbox = ? AND +is_current = 1",
                    {std::string(email), std::string(mailbox)});
    if (!r) return std::unexpected(r.error());
    return {};
}

}  // namespace quillmar::db
