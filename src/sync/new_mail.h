// The real-time loop's look at the inbox: the UIDs above the last one stored,
// ingested through header ingest, each new message announced to the user's
// pages and its whole content fetched; and the texts of the live events.
#pragma once

#include "platform/imap/client.h"
#include "platform/result.h"
#include "sync/events.h"
#include "sync/user_lock.h"

#include <nlohmann/json.hpp>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

namespace quillmar::sync {

inline constexpr std::string_view kInbox = "INBOX";
// New messages ingested per check; the rest are found by the next one.
inline constexpr std::size_t kMaxNewPerCheck = 200;
inline constexpr std::string_view kAuthFailedText = "Mail server rejected the saved password. Please re-enter it.";

// Fetches and stores a new message's whole content on the connection that
// found it (the inbox is selected there).
using FetchFullMessage = std::function<void(const std::string& email, imap::Client& conn, const std::string& folder,
                                            uint32_t uid, int64_t messageID)>;

struct CheckDeps {
    EventSinkRef events;                // the application's hub; none: nowhere
    FetchFullMessage fetchFullMessage;  // none: bodies are fetched when first opened
    // Ingest's per-user locks, shared with every other task of the engine.
    std::shared_ptr<UserLocks> locks = std::make_shared<UserLocks>();
};

// Ingests the inbox mail above the stored position; `status` is what the
// latest SELECT of INBOX reported. A changed UIDVALIDITY resets the position
// (the old mappings stop being current) before the search. The position
// moves only as far as every message up to it was stored. While the user's
// first sync has not finished INBOX, nothing is looked at: the mail above
// the position is old, and the sync stores it.
Result<void> checkNewMessages(const std::string& email, imap::Client& conn, const imap::SelectedMailbox& status,
                              const CheckDeps& deps);

// The server rejected the credentials (a refused LOGIN), as opposed to a
// connection or server failure that a later attempt may get past.
bool isAuthError(const Error& e);

nlohmann::json labelsChangedPayload(const std::string& email);
nlohmann::json syncProgressPayload(const std::string& email, int64_t newCount);
nlohmann::json authFailedPayload(const std::string& email);

}  // namespace quillmar::sync
