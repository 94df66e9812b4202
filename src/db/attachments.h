// Attachments and inline images of fetched messages. Content is stored once
// per owner (by SHA-256) and reached from each message through a link row that
// carries the content id that message gives the part. Every read takes the
// owner's address and answers only for that owner's messages.
#pragma once

#include "models/attachment.h"
#include "platform/result.h"
#include "platform/sql/pool.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quillmar::db {

// Stores the content unless the owner already has it, links it to the message
// under the given file name, type and content id, and returns the attachment id. An empty content id is stored as none, so
// same-named parts without one are all kept. The same part stored again
// (bytes, name, type and content id) keeps its link; another part of the
// message with the same bytes gets a link of its own, to a copy of its own
// when every stored copy is linked already. A message that is not the
// owner's gets nothing, with an error of kind NotFound.
// The content is taken by value and moved into the row: attachments can be large.
Result<int64_t> insertAttachment(sql::Queryable& q, std::string_view email, int64_t messageID,
                                 std::string_view filename, std::string_view contentType, std::string_view contentID,
                                 std::string content);

// The message's file attachments without content: its own rows, then linked rows, no duplicates.
Result<std::vector<models::Attachment>> getAttachments(sql::Queryable& q, std::string_view email, int64_t messageID);

// Every attachment linked to the message, inline or not, with content and the link's content id.
Result<std::vector<models::Attachment>> getInlineAttachments(sql::Queryable& q, std::string_view email,
                                                             int64_t messageID);

// One attachment with its content, when it belongs to a message of the owner
// (the message that brought it or one linking to it); otherwise none.
Result<std::optional<models::Attachment>> getAttachmentContent(sql::Queryable& q, std::string_view email,
                                                               int64_t attachmentID);

// How a message names a part it links to: its own file name and type.
struct AttachmentNaming {
    std::string filename;
    std::string contentType;
};

// The message's naming of the attachment, when the message is the owner's
// and links to it; otherwise none.
Result<std::optional<AttachmentNaming>> getLinkNaming(sql::Queryable& q, std::string_view email, int64_t messageID,
                                                      int64_t attachmentID);

// Links of older databases are keyed by message and attachment alone, which
// keeps only one of two identical parts under different content ids; this
// keys them by the content id too. Done once.
Result<void> keyAttachmentLinksByContentID(sql::Queryable& q);
inline constexpr const char* kKeyAttachmentLinksByContentID = "key_attachment_links_by_content_id";

// Whether anything is linked to the message (every stored attachment is).
Result<bool> hasInlineAttachments(sql::Queryable& q, std::string_view email, int64_t messageID);

// Whether the message has a file attachment among its own rows or, failing that, its linked rows.
Result<bool> hasFileAttachments(sql::Queryable& q, std::string_view email, int64_t messageID);

Result<void> setHasAttachments(sql::Queryable& q, std::string_view email, int64_t messageID, bool has);

// Distinct attachment rows the message owns or links to.
Result<int64_t> getAttachmentCount(sql::Queryable& q, std::string_view email, int64_t messageID);

// The bytes of a file-backed attachment. The storage path must be relative
// and, with every symbolic link resolved, stay inside the attachment folder;
// anything else, or a file that cannot be read, is an error of kind NotFound.
Result<std::string> readAttachmentFile(const std::string& attachmentDir, const std::string& storagePath);

}  // namespace quillmar::db
