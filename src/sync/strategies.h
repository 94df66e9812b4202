// Mirrors one IMAP folder of one user into the store: the folder's state on
// the server against its stored sync position picks a fresh, incremental or
// resumed fetch of headers, each handed to header ingest.
//
// The stored position never passes a message that was not stored: a message
// whose ingest failed, and everything after it, is fetched again next run.
//
// While a first sync is unfinished the position has a marker. A marker below
// the highest UID says the UIDs up to it are still to come. A marker above
// it is a gap: every UID up to the highest is stored, the ones up to the
// marker are still to come, and above the marker what the folder's current
// mappings hold is stored (the newest page, stored first).
#pragma once

#include "platform/imap/client.h"
#include "platform/result.h"
#include "platform/sql/pool.h"
#include "sync/engine_context.h"

#include <cstdint>
#include <string_view>

namespace quillmar::sync {

inline constexpr int64_t checkpointInterval = 200;
// Messages per FETCH command, and per transaction of header ingest.
inline constexpr uint32_t fetchChunkSize = 500;
// As many as the message list shows on its first page: a first sync stores
// the newest this many of a folder before anything older.
inline constexpr uint32_t newestPageSize = 50;

// The connection is logged in with no folder selected, and is left so.
// Progress goes to the engine's tracker; ingest holds the engine's user locks.
Result<void> syncMailbox(const EngineContext& engine, imap::Client& c, std::string_view email,
                         std::string_view mailboxPath);

Result<void> incrementalSync(const EngineContext& engine, sql::Queryable& q, imap::Client& c, std::string_view email,
                             std::string_view mailboxPath, int64_t highestUID, int64_t uidNext, int64_t uidValidity);
Result<void> freshSync(const EngineContext& engine, sql::Queryable& q, imap::Client& c, std::string_view email,
                       std::string_view mailboxPath, int64_t uidNext, int64_t totalMessages, int64_t uidValidity);
// Ahead of the folder's first sync, for a folder with no position yet that
// holds more than a page: stores its newest page and leaves the position
// with the gap below it, which the folder's own sync then fills (INBOX before
// the other folders, so that the inbox's first screen waits for none of
// them). Otherwise does nothing. The connection is left with no folder
// selected.
Result<void> storeNewestPage(const EngineContext& engine, imap::Client& c, std::string_view email,
                             std::string_view mailboxPath);
Result<void> resumeSync(const EngineContext& engine, sql::Queryable& q, imap::Client& c, std::string_view email,
                        std::string_view mailboxPath, int64_t highestUID, int64_t lowestUnsyncedUID, int64_t uidNext,
                        int64_t uidValidity);

// Compares the server's message count with the store's mappings; logs only.
Result<void> verifyMailboxCount(sql::Queryable& q, imap::Client& c, std::string_view email,
                                std::string_view mailboxPath);

}  // namespace quillmar::sync
