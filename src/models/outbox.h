// One queued IMAP change and the names of the changes the queue carries.
#pragma once

#include "models/json_forms.h"

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quillmar::models {

// The values of `op`. The queue itself accepts any text.
inline constexpr std::string_view kOpSetSeen = "set_seen";
inline constexpr std::string_view kOpSetFlagged = "set_flagged";
inline constexpr std::string_view kOpMoveToTrash = "move_to_trash";
inline constexpr std::string_view kOpMoveToArchive = "move_to_archive";
inline constexpr std::string_view kOpMoveToJunk = "move_to_junk";
inline constexpr std::string_view kOpMoveToInbox = "move_to_inbox";
inline constexpr std::string_view kOpEmptyTrash = "empty_trash";
inline constexpr std::string_view kOpPurgeMessages = "purge_messages";

// Where messages lay on the server when their job was queued: for a change
// whose rows are gone by the time it runs (an emptied trash).
struct FolderUIDs {
    int64_t uidValidity = 0;  // 0: not known
    std::vector<uint32_t> uids;
    bool operator==(const FolderUIDs&) const = default;
};
using MailboxUIDs = std::map<std::string, FolderUIDs>;

// A job as the worker receives it. A claim fills id, email, op, messageIDs,
// mailboxUIDs, flagValue and retries; the rest stays empty. No JSON form.
struct OutboxJob {
    int64_t id = 0;
    std::string email;
    std::string op;
    std::vector<int64_t> messageIDs;  // empty when the job was queued without a list
    MailboxUIDs mailboxUIDs;          // empty unless the producer captured them
    bool flagValue = false;
    std::string status;
    int retries = 0;
    std::string error;
    std::optional<Time> createdAt;
    std::optional<Time> startedAt;
    std::optional<Time> doneAt;
};

}  // namespace quillmar::models
