// Changes already made in the store, carried over to the user's IMAP server:
// the seen and flagged flags, moves to the trash, archive, junk folder or
// inbox, removing what an emptied trash or a test-seed purge took away, and
// keeping a sent message in the Sent folder.
//
// Each operation opens its own connection and logs out on every path. A
// folder is never left with CLOSE, which would expunge every message flagged
// \Deleted there, including what another client marked: it is left with
// UNSELECT, or by the next SELECT or the LOGOUT where UNSELECT is missing.
//
// The message-based operations find a message's server places through its
// current folder mappings; a move records where the message went. When some
// folders fail, the others are still done and the answer is an error that
// names the failed folders, so that the change queue tries again; so is a
// message with no known place, which a change would otherwise pass over
// without effect.
#pragma once

#include "config/config.h"
#include "models/outbox.h"
#include "platform/imap/client.h"
#include "platform/result.h"
#include "platform/sql/pool.h"
#include "sync/engine_context.h"

#include <cstdint>
#include <map>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace quillmar::sync {

Result<void> imapSetSeenFlag(sql::Queryable& q, std::string_view email, std::string_view password,
                             const config::Config& cfg, std::span<const int64_t> ids, bool seen);
Result<void> imapSetFlaggedFlag(sql::Queryable& q, std::string_view email, std::string_view password,
                                const config::Config& cfg, std::span<const int64_t> ids, bool flagged);
// STORE of `flag` ("\\Seen", "\\Flagged") in every folder the messages are mapped to.
Result<void> imapStoreFlag(sql::Queryable& q, std::string_view email, std::string_view password,
                           const config::Config& cfg, std::span<const int64_t> ids, bool set, std::string_view flag);

Result<void> imapMoveToTrash(sql::Queryable& q, std::string_view email, std::string_view password,
                             const config::Config& cfg, std::span<const int64_t> ids);
Result<void> imapMoveToArchive(sql::Queryable& q, std::string_view email, std::string_view password,
                               const config::Config& cfg, std::span<const int64_t> ids);
Result<void> imapMoveToJunk(sql::Queryable& q, std::string_view email, std::string_view password,
                            const config::Config& cfg, std::span<const int64_t> ids);
Result<void> imapMoveToInbox(sql::Queryable& q, std::string_view email, std::string_view password,
                             const config::Config& cfg, std::span<const int64_t> ids);

// Moves the UIDs from `source` to `target` on the caller's logged-in
// connection: UID MOVE, else UID COPY, UID STORE \Deleted and UID EXPUNGE of
// those UIDs only. Without UIDPLUS the copied originals stay flagged \Deleted.
// The source's mappings of the UIDs stop being current. Answers the new UID
// of each moved UID as the server's COPYUID gave it (none without UIDPLUS).
Result<std::map<int64_t, int64_t>> imapMoveUIDs(sql::Queryable& q, imap::Client& c, std::string_view email,
                                                std::string_view source, std::string_view target,
                                                std::span<const int64_t> uids);

// Removes exactly the messages at these server places; a folder whose UID
// validity changed since they were recorded is left alone.
Result<void> imapEmptyTrash(std::string_view email, std::string_view password, const config::Config& cfg,
                            const models::MailboxUIDs& places);

// Removes the given test-seed messages from the server by their known UIDs,
// then from the store.
Result<void> imapPurgeMessages(sql::Queryable& q, std::string_view email, std::string_view password,
                               const config::Config& cfg, std::span<const int64_t> ids);

// APPEND to the Sent folder (created when the server has none) with \Seen and
// the current time, then a synchronisation of that folder so that the message
// gets its row. Fails on connection, folder creation and APPEND failures.
Result<void> appendToSent(const EngineContext& engine, const std::string& email, const std::string& password,
                          const config::Config& cfg, std::string_view rawMessage);

// The folders with a role: the one the server marks with the role's
// SPECIAL-USE attribute, else the first of the role's usual names.
enum class FolderRole { Trash, Archive, Junk, Sent };

// The role's folder among a LIST answer; empty when none.
std::string pickRoleFolder(const std::vector<imap::MailboxInfo>& folders, FolderRole role);
// The Sent folder by LIST; empty when there is none or LIST fails.
std::string findSentFolder(imap::Client& c);
// The role's folder, created under its usual name when the server has none.
Result<std::string> roleFolder(imap::Client& c, std::string_view email, FolderRole role);

}  // namespace quillmar::sync
