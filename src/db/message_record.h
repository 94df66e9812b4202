// One message whole, and the changes that concern one message at a time.
// Every statement is limited to the owner: another user's id reads nothing
// and changes nothing, and so does an unknown id.
#pragma once

#include "models/message.h"
#include "platform/result.h"
#include "platform/sql/pool.h"

#include <cstdint>
#include <optional>
#include <string>

namespace quillmar::db {

// With flags and spam verdict; labels are not filled. None when the owner has
// no such message (or it has no flags row).
Result<std::optional<models::Message>> getMessage(sql::Queryable& q, const std::string& owner, int64_t messageID);
// transitional: forwards to the Queryable form with the current database
Result<std::optional<models::Message>> getMessage(const std::string& owner, int64_t messageID);

// Also marks the body as fetched.
Result<void> setMessageBody(const std::string& owner, int64_t messageID, const std::string& bodyText,
                            const std::string& bodyHTML);

// The empty text when never stored (or no such message): not fetched yet.
Result<std::string> getRawHeaders(sql::Queryable& q, const std::string& owner, int64_t messageID);
// transitional: forwards to the Queryable form with the current database
Result<std::string> getRawHeaders(const std::string& owner, int64_t messageID);
Result<void> setRawHeaders(const std::string& owner, int64_t messageID, const std::string& headers);

Result<void> updateMessageHeaders(const std::string& owner, int64_t messageID, const std::string& subject,
                                  const std::string& fromName);

Result<void> markMessageRead(const std::string& owner, int64_t messageID, bool read);
// Sets the flag to the given value; the caller computes the toggle.
Result<void> toggleMessageStarred(const std::string& owner, int64_t messageID, bool starred);
// Labels are untouched.
Result<void> setMessageArchived(const std::string& owner, int64_t messageID, bool archived);
// False when the message has no flags row.
Result<bool> isMessageArchived(sql::Queryable& q, const std::string& owner, int64_t messageID);
// transitional: forwards to the Queryable form with the current database
Result<bool> isMessageArchived(const std::string& owner, int64_t messageID);

// Archives the message and takes it out of the inbox, in one transaction.
Result<void> archiveMessage(const std::string& owner, int64_t messageID);

// Takes the message out of the inbox and puts it in the trash, in one
// transaction; other labels and every flag stay. Without a trash label
// nothing changes.
Result<void> deleteMessage(const std::string& owner, int64_t messageID);

}  // namespace quillmar::db
