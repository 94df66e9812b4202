// What a mailbox export reads of the shared database and what an import
// writes back: one account's messages with their flags and label links, read
// in pages by id, and the batch writes of an import.
#pragma once

#include "platform/result.h"
#include "platform/sql/pool.h"
#include "platform/sql/value.h"

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace quillmar::db {

struct ExportMessage {
    int64_t id = 0;
    std::optional<std::string> messageID, threadID, inReplyTo, subject, fromAddress, fromName, toAddress, ccAddress,
        replyTo;
    std::optional<sql::Time> date;
    int64_t size = 0;
    bool hasAttachments = false;
    std::optional<std::string> bodyText, bodyHTML;
    std::optional<sql::Time> internalDate;
    bool read = false, starred = false, answered = false, forwarded = false, draft = false, archived = false;
    std::vector<int64_t> labelIDs;  // the message's label links
};

inline constexpr int kExportPage = 500;

// The owner's messages in ascending id order, handed to `page` in lists of at
// most kExportPage with their flags (all false without a flags row) and label
// links. Each page is its own pair of queries, so memory stays that of one
// page whatever the mailbox's size; a message added during the read is taken
// when its id comes after the page being read. A failure of `page` stops the
// read and is returned as it is.
using ExportPage = std::function<Result<void>(std::vector<ExportMessage>&)>;
Result<void> forEachExportPage(sql::Queryable& q, const std::string& owner, const ExportPage& page);

// Of the given Message-IDs, those the owner's messages carry, each with its
// message's id (of two with one Message-ID the later id wins). Compared byte
// for byte: MySQL/MariaDB's collation would also match other cases. The
// Message-IDs are cut to their bound, as stored, and answered so.
Result<std::unordered_map<std::string, int64_t>> messageIDsAmong(sql::Queryable& q, const std::string& owner,
                                                                 std::span<const std::string> headers);

// The folder's UIDVALIDITY the owner's synchronisation stored, by folder.
Result<std::unordered_map<std::string, int64_t>> uidValidities(sql::Queryable& q, const std::string& owner);

// A message of an import: its row, then (on the same transaction, counted)
// its flags, links and mappings.
struct ImportedMessage {
    std::optional<std::string> messageID, threadID, inReplyTo, subject, fromAddress, fromName, toAddress, ccAddress,
        replyTo;
    std::optional<sql::Time> date;
    int64_t size = 0;
    bool hasAttachments = false;
    std::optional<std::string> bodyText, bodyHTML;
    std::optional<sql::Time> internalDate;
};

// The message's header texts cut to their bounds (db/header_bounds.h), as
// insertImportedMessage stores them: an import cuts them first, so that what
// it compares (a batch's own Message-IDs) is what is stored.
void boundHeaderTexts(ImportedMessage& m);

// Inserts the message row (no flags, links or mappings yet) as the file
// holds it, NULL and empty texts alike, the header texts cut to their
// bounds, and returns its id.
Result<int64_t> insertImportedMessage(sql::Queryable& q, const std::string& owner, const ImportedMessage& m);

struct ImportedFlags {
    bool read = false, starred = false, answered = false, forwarded = false, draft = false, archived = false;
};
// The flags row of a new message; an existing row has all six replaced.
Result<void> upsertImportedFlags(sql::Queryable& q, const std::string& owner, int64_t messageID,
                                 const ImportedFlags& f);
// A label link; an existing link is left alone.
Result<void> insertImportedLabel(sql::Queryable& q, const std::string& owner, int64_t messageID, int64_t labelID);
// A folder mapping; an existing mapping of the message to the folder takes
// the given current flag, and the UID only when one is given.
Result<void> upsertImportedMapping(sql::Queryable& q, const std::string& owner, int64_t messageID,
                                   const std::string& mailbox, std::optional<int64_t> uid, bool current);

}  // namespace quillmar::db
