// One message whole, and the changes that concern one message at a time.
// Every statement is limited to the owner: another user's id reads nothing
// and changes nothing, and so does an unknown id.
#pragma once

#include "db/transaction.h"
#include "models/message.h"
#include "models/sync.h"
#include "platform/result.h"
#include "platform/sql/pool.h"

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quillmar::db {

// With flags and spam verdict; labels are not filled. None when the owner has
// no such message (or it has no flags row).
Result<std::optional<models::Message>> getMessage(sql::Queryable& q, const std::string& owner, int64_t messageID);

// The empty text when never stored (or no such message): not fetched yet.
Result<std::string> getRawHeaders(sql::Queryable& q, const std::string& owner, int64_t messageID);

// Replaces the stored subject and sender name, cut to their bounds.
Result<void> updateMessageHeaders(sql::Queryable& q, const std::string& owner, int64_t messageID,
                                  const std::string& subject, const std::string& fromName);

Result<void> markMessageRead(sql::Queryable& q, const std::string& owner, int64_t messageID, bool read,
                             const TxStep& also = {});
// Sets the flag to the given value.
Result<void> setMessageStarred(sql::Queryable& q, const std::string& owner, int64_t messageID, bool starred,
                               const TxStep& also = {});
// Flips the starred flag as it stands inside the transaction and runs `also`
// with the new value there, so that the change queued with it carries the
// value stored; run again whole after a conflict. Answers the new value, none
// when the owner has no such message.
using StarredStep = std::function<Result<void>(sql::Queryable&, bool starred)>;
Result<std::optional<bool>> toggleMessageStarred(sql::Queryable& q, const std::string& owner, int64_t messageID,
                                                 const StarredStep& also = {});
// Labels are untouched.
Result<void> setMessageArchived(sql::Queryable& q, const std::string& owner, int64_t messageID, bool archived);
// False when the message has no flags row.
Result<bool> isMessageArchived(sql::Queryable& q, std::string_view owner, int64_t messageID);
// Sets the archived flag on the caller's transaction without counting it
// (the caller's countedChange does, as with the link writes of db/labels.h).
Result<void> setArchived(sql::Tx& tx, std::string_view email, int64_t messageID);

// Archives the message and takes it out of the inbox, in one transaction.
Result<void> archiveMessage(sql::Queryable& q, const std::string& owner, int64_t messageID, const TxStep& also = {});

// Takes the message out of the inbox and puts it in the trash, in one
// transaction; other labels and every flag stay. Without a trash label
// nothing changes.
Result<void> deleteMessage(sql::Queryable& q, const std::string& owner, int64_t messageID, const TxStep& also = {});

// Also marks the body as fetched. On the given connection, so that a fetched
// body is stored in one transaction with its attachments.
Result<void> setMessageBody(sql::Queryable& q, std::string_view owner, int64_t messageID, std::string_view bodyText,
                            std::string_view bodyHTML);
Result<void> setRawHeaders(sql::Queryable& q, std::string_view owner, int64_t messageID, std::string_view headers);

// Every folder mapping of the owner's message, oldest first (rows of other
// folders and earlier locations included).
Result<std::vector<models::MessageMailbox>> getMessageMappings(sql::Queryable& q, std::string_view owner,
                                                               int64_t messageID);
// The folders the owner's message lies in now, with its UID there (0 when not known yet).
Result<std::vector<models::MessageMailbox>> getCurrentMessagePlaces(sql::Queryable& q, std::string_view owner,
                                                                    int64_t messageID);
// The message's Message-ID header; empty when it has none or there is no such message.
Result<std::string> getMessageIDHeader(sql::Queryable& q, std::string_view owner, int64_t messageID);
// One folder mapping of the owner's message, in no particular order; none when it has none.
Result<std::optional<models::MessageMailbox>> getAnyMessageMapping(sql::Queryable& q, std::string_view owner,
                                                                   int64_t messageID);

}  // namespace quillmar::db
