// The set-wide repairs of the inbox label and the archived flag that follow a
// full synchronisation: each changes any number of the owner's messages in one
// statement and answers how many rows it changed. The counters are not moved:
// the caller recounts when any row changed.
#pragma once

#include "platform/result.h"
#include "platform/sql/pool.h"

#include <cstdint>
#include <string>
#include <string_view>

namespace quillmar::db {

// `text` as a LIKE pattern matching itself only, with '!' as the escape character.
std::string likeEscape(std::string_view text);

// Inbox labels of messages no longer current in INBOX (nor in Sent addressed
// to the owner), those of messages without any folder mapping included.
Result<int64_t> removeStaleInboxLabels(sql::Queryable& q, std::string_view email, int64_t inboxID);
// Inbox labels of messages without any folder mapping.
Result<int64_t> removeUnmappedInboxLabels(sql::Queryable& q, std::string_view email, int64_t inboxID);
// Inbox labels of messages that carry the spam label.
Result<int64_t> removeSpamInboxLabels(sql::Queryable& q, std::string_view email, int64_t spamID, int64_t inboxID);
// Archives messages current only in the Archive folder.
Result<int64_t> archiveArchiveFolderMessages(sql::Queryable& q, std::string_view email);
// Gives the inbox label back to unarchived messages current only in INBOX
// that carry none of the inbox, spam and trash labels (-1: no such label).
Result<int64_t> restoreInboxLabels(sql::Queryable& q, std::string_view email, int64_t inboxID, int64_t spamID,
                                   int64_t trashID);

}  // namespace quillmar::db
