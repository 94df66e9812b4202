// What mirroring IMAP folders writes and looks up: the per-folder sync
// position, new message headers with their flags, the de-duplication look-ups
// and the message-to-folder mappings.
#pragma once

#include "models/sync.h"
#include "platform/result.h"
#include "platform/sql/pool.h"
#include "platform/sql/value.h"

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace quillmar::db {

// --- Sync position ---

Result<std::vector<models::SyncState>> getSyncState(sql::Queryable& q, std::string_view email);
Result<std::optional<models::SyncState>> getSyncStateForMailbox(sql::Queryable& q, std::string_view email,
                                                                std::string_view mailbox);

// Records a folder's position. Within one UIDVALIDITY the stored highest UID
// never moves back; a changed UIDVALIDITY (both sides set and non-zero) takes
// the given highest UID as it is. The lowest unsynced UID is replaced, NULL included.
Result<void> upsertSyncStateFull(sql::Queryable& q, std::string_view email, std::string_view mailbox,
                                 int64_t highestUID, std::optional<int64_t> lowestUnsyncedUID, int64_t uidValidity);

// The same highest-UID rule, leaving the lowest unsynced UID and the idle flag alone.
Result<void> upsertSyncState(sql::Queryable& q, std::string_view email, std::string_view mailbox, int64_t highestUID,
                             int64_t uidValidity);

// Changes an existing row only.
Result<void> setIdling(sql::Queryable& q, std::string_view email, std::string_view mailbox, bool idling);

// --- Messages and flags ---

struct NewMessage {
    std::string messageID;  // empty texts are stored as NULL
    std::string threadID;
    std::string inReplyTo;
    std::string subject;
    std::string fromAddress;
    std::string fromName;
    std::string toAddress = "[]";  // JSON address lists, stored as given
    std::string ccAddress = "[]";
    std::string replyTo;
    std::optional<sql::Time> date;
    int64_t size = 0;
    std::optional<sql::Time> internalDate;
};

// The message's header texts cut to their bounds (db/header_bounds.h), as
// every insert and refresh below stores them. Whoever compares such texts
// with stored ones before storing (a chunk's own Message-IDs) cuts first.
void boundHeaderTexts(NewMessage& m);

// Inserts the header row (no body yet) and returns its id. The header texts
// are stored cut to their bounds.
Result<int64_t> insertMessage(sql::Queryable& q, std::string_view email, const NewMessage& m);

// The id of a message of the owner with exactly that Message-ID (cut to its
// bound, as stored); 0 when none.
Result<int64_t> getMessageByEmailAndMessageID(sql::Queryable& q, std::string_view email, std::string_view messageID);

// The id of a message of the owner without a Message-ID and with exactly
// that sender, subject and date (cut to their bounds, as stored); 0 when none.
Result<int64_t> getMessageByDedupKey(sql::Queryable& q, std::string_view email, std::string_view fromAddress,
                                     std::string_view subject, sql::Time date);

// The flags the IMAP server reports for a message.
struct ServerFlags {
    bool read = false;
    bool starred = false;
    bool answered = false;
    bool forwarded = false;
    bool draft = false;
};

// The message's flags row, not archived. A second row fails with a duplicate key.
Result<void> insertMessageFlags(sql::Queryable& q, std::string_view email, int64_t messageID, const ServerFlags& flags);

// Turns on the stored read/starred/answered/forwarded flags that are set in
// `flags`; never turns one off and never touches draft or archived.
Result<void> updateMessageFlagsPullForward(sql::Queryable& q, std::string_view email, int64_t messageID,
                                           const ServerFlags& flags);

// --- Folder mappings ---

// Creates the mapping current with that UID, or replaces the UID of an existing one and makes it current.
// A sighting names a real UID: UID 0 is refused (ErrorKind::Invalid), here and in the row forms below.
Result<void> insertMessageMailbox(sql::Queryable& q, std::string_view email, int64_t messageID,
                                  std::string_view mailbox, int64_t uid);

// The folder's mappings with those UIDs stop being current. Any number of UIDs; none runs nothing.
Result<void> demoteMailboxMappings(sql::Queryable& q, std::string_view email, std::string_view mailbox,
                                   std::span<const int64_t> uids);

// Makes the mapping current, creating it with UID 0 when missing; an existing UID is kept.
Result<void> markMailboxMappingCurrent(sql::Queryable& q, std::string_view email, int64_t messageID,
                                       std::string_view mailbox);

// Removes, with all their rows, the messages of every owner that have no
// header at all (no Message-ID, sender, subject or dates) and are mapped
// under UID 0 only: what flag news taken for messages left. Answers how many.
Result<int64_t> removePhantomMessages(sql::Queryable& q);

// Every mapping of the folder stops being current.
Result<void> demoteFolderMappings(sql::Queryable& q, std::string_view email, std::string_view mailbox);

// Every current mapping of the message to a folder other than `keep` stops being current.
Result<void> demoteOtherMailboxMappings(sql::Queryable& q, std::string_view email, int64_t messageID,
                                        std::string_view keep);

Result<bool> isMessageMailboxCurrent(sql::Queryable& q, std::string_view email, int64_t messageID,
                                     std::string_view mailbox);

// Whether any mapping, current or not, links the message to the folder.
Result<bool> isMessageMailboxMapped(sql::Queryable& q, std::string_view email, int64_t messageID,
                                    std::string_view mailbox);

// Every mapping of the message, current or not, in no defined order.
Result<std::vector<models::MessageMailbox>> getMessageMailboxes(sql::Queryable& q, std::string_view email,
                                                                int64_t messageID);

// The number of mappings to the folder, current or not.
Result<int64_t> getMessageMailboxCount(sql::Queryable& q, std::string_view email, std::string_view mailbox);

// The UIDs above `uid` under which messages are currently mapped to the folder, ascending.
Result<std::vector<int64_t>> getCurrentMailboxUIDsAbove(sql::Queryable& q, std::string_view email,
                                                        std::string_view mailbox, int64_t uid);

// --- On the caller's transaction ---
//
// Header ingest stores a whole chunk of fetched messages in one transaction:
// these are the operations above on that transaction (or on the pool, for
// those that take any Queryable), and the few writes and reads of other tables
// that ingest makes inside it. Nothing here begins or ends a transaction.
//
// The writes here do not count themselves: ingest runs all of a chunk's flag
// and label writes inside one countedChange over the chunk's messages, which
// moves the counters once per chunk. Counting each statement as well would
// count every change twice (and cost a lock and two state reads per statement).

Result<int64_t> insertMessage(sql::Queryable& q, std::string_view email, const NewMessage& m);
// The header rows of several new messages, inserted in order; their ids in
// the same order.
Result<std::vector<int64_t>> insertMessages(sql::Queryable& q, std::string_view email,
                                            std::span<const NewMessage* const> rows);
Result<int64_t> getMessageByEmailAndMessageID(sql::Queryable& q, std::string_view email, std::string_view messageID);
Result<int64_t> getMessageByDedupKey(sql::Queryable& q, std::string_view email, std::string_view fromAddress,
                                     std::string_view subject, sql::Time date);
// The message without a Message-ID that was last seen in the folder under that UID; 0 when none.
Result<int64_t> getMessageByMailboxUID(sql::Queryable& q, std::string_view email, std::string_view mailbox,
                                       int64_t uid);
// The message currently mapped to the folder under that UID; 0 when none.
Result<int64_t> getCurrentMessageByMailboxUID(sql::Queryable& q, std::string_view email, std::string_view mailbox,
                                              int64_t uid);
// The flag writes above without their counting; the caller's countedChange counts them.
Result<void> insertMessageFlagsUncounted(sql::Tx& tx, std::string_view email, int64_t messageID,
                                         const ServerFlags& flags);
Result<void> updateMessageFlagsPullForwardUncounted(sql::Tx& tx, std::string_view email, int64_t messageID,
                                                    const ServerFlags& flags);
Result<void> insertMessageMailbox(sql::Queryable& q, std::string_view email, int64_t messageID,
                                  std::string_view mailbox, int64_t uid);
Result<bool> isMessageMailboxCurrent(sql::Queryable& q, std::string_view email, int64_t messageID,
                                     std::string_view mailbox);
Result<bool> isMessageMailboxMapped(sql::Queryable& q, std::string_view email, int64_t messageID,
                                    std::string_view mailbox);

// The same for a run of new messages, several rows per statement.
struct NewMessageFlags {
    int64_t messageID = 0;
    ServerFlags flags;
};
Result<void> insertMessageFlagsRows(sql::Queryable& q, std::string_view email, std::span<const NewMessageFlags> rows);
struct MailboxMapping {
    int64_t messageID = 0;
    int64_t uid = 0;
};
Result<void> insertMessageMailboxRows(sql::Queryable& q, std::string_view email, std::string_view mailbox,
                                      std::span<const MailboxMapping> rows);
// insertMessageMailboxRows for message rows just inserted: refused, with an
// error of kind Conflict, when another row of one of their Message-IDs is
// already mapped in the folder. That is the same message stored twice, which
// only two ingests of one user racing each other can do; the ingest that gets
// the refusal runs again and finds the other's row.
Result<void> insertNewMessageMailboxRows(sql::Queryable& q, std::string_view email, std::string_view mailbox,
                                         std::span<const MailboxMapping> rows);

// The label links (attachLabel, attachLabelRows, detachLabel) are in
// db/labels.h, the archived flag (isMessageArchived, setArchived) in
// db/message_record.h, with the counted forms beside them.
// Replaces the stored subject and sender name, cut to their bounds.
Result<void> refreshHeaders(sql::Queryable& q, std::string_view email, int64_t messageID, std::string_view subject,
                            std::string_view fromName);

}  // namespace quillmar::db
