// A user's correction of a spam verdict, stored whole or not at all: the
// sender filters, the labels and flags, the training and score rows, the
// folder mapping and the queued IMAP move share one transaction.
#pragma once

#include "platform/result.h"
#include "platform/sql/pool.h"

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace quillmar::db {

inline constexpr std::string_view kSpamSendersFilter = "Spam Senders";
inline constexpr std::string_view kAllowedSendersFilter = "Allowed Senders";

// The bare address of a sender text ("Name <Addr>" or "addr"), lower case;
// empty when it holds no "@".
std::string senderAddress(std::string_view from);

// Spam: the sender joins "Spam Senders" (never the owner's own address),
// the message moves from the inbox to spam, read and archived, is trained
// and scored as the user's spam, and "move_to_junk" is queued.
Result<void> markMessageSpam(sql::Queryable& q, std::string_view email, int64_t messageID, std::string_view sender);

struct HamMessage {
    int64_t id = 0;
    std::string sender;  // bare address, empty when unknown
};

// Not spam, for each message of the owner among `messages`: the sender leaves
// "Spam Senders" and joins "Allowed Senders" (not the owner's own address),
// the message goes back to the inbox, its INBOX mapping is made current, and
// "move_to_inbox" is queued.
Result<void> markMessagesHam(sql::Queryable& q, std::string_view email, std::span<const HamMessage> messages);

}  // namespace quillmar::db
