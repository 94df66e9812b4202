// Spam scoring of newly stored mail: from the envelope at header ingest, and
// again from the full header block when a new message's source is fetched.
// The verdict is stored and acted on with labels; the IMAP server is never told.
// Nothing here returns an error: failures are logged or ignored.
#pragma once

#include "models/filter.h"
#include "platform/imap/types.h"
#include "platform/sql/pool.h"
#include "spam/scorer.h"

#include <cstdint>
#include <span>
#include <string_view>

namespace quillmar::sync {

// From this score on a message gets the spam label and loses the inbox label.
inline constexpr int spamLabelThreshold = 50;

// The reason stored for a sender that one of the user's filters allows.
inline constexpr std::string_view allowFilterReason = "Allow filter (from equals) \u2014 exempt";

// Scores a message that ingest has just inserted. `msg` may be null: then the
// sender and subject alone are scored.
void scoreSpamDuringSync(sql::Queryable& q, std::string_view email, int64_t messageID, std::string_view mailboxPath,
                         std::string_view fromAddress, std::string_view subject, const imap::FetchedMessage* msg);

// What scoreSpamDuringSync decides, without storing anything: the scorer's
// verdict on the envelope and whether the folder is a junk folder.
struct EnvelopeVerdict {
    spam::SpamResult result;
    bool inJunk = false;
};
EnvelopeVerdict envelopeVerdict(std::string_view email, std::string_view mailboxPath, std::string_view fromAddress,
                                std::string_view subject, const imap::FetchedMessage* msg);

// Scores again from the raw header block, unless the user has classified the
// message or the sender is allowed; the new verdict replaces the old one.
void rescoreSpamFromRawHeaders(sql::Queryable& q, std::string_view email, int64_t messageID,
                               std::string_view mailboxPath, std::string_view fromAddress, std::string_view subject,
                               std::string_view rawHeaders);

// Whether an active filter of the user allows the sender: a filter named
// "Allow: <entry>" whose entry is the sender's address or its domain (an empty
// entry allows nobody), or any condition from-equals the address. Case is ignored.
bool senderAllowedByFilter(sql::Queryable& q, std::string_view email, std::string_view fromAddress);
// The same test on filters already read.
bool senderAllowedByFilter(std::span<const models::Filter> filters, std::string_view fromAddress);

// Adds the spam label and removes the inbox label from 50 points or when
// spam; archives spam. Only ever adds: a lower score undoes nothing.
void applySpamOutcome(sql::Queryable& q, std::string_view email, int64_t messageID, int score, bool isSpam);

}  // namespace quillmar::sync
