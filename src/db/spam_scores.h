// One spam verdict and one training classification per message.
#pragma once

#include "models/spam.h"
#include "platform/result.h"
#include "platform/sql/pool.h"

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace quillmar::db {

// The scorer's verdict replaces the stored one. No reasons at all are stored
// as "null", an empty list as "[]".
Result<void> upsertSpamScore(sql::Queryable& q, std::string_view email, int64_t messageID, int score, bool isSpam,
                             const std::optional<std::vector<std::string>>& reasons, bool inJunkFolder);

// The same for several messages, several rows per statement.
struct SpamScoreRow {
    int64_t messageID = 0;
    int score = 0;
    bool isSpam = false;
    std::optional<std::vector<std::string>> reasons;
    bool inJunkFolder = false;
};
Result<void> upsertSpamScoreRows(sql::Queryable& q, std::string_view email, std::span<const SpamScoreRow> rows);

// The user's "not spam": score 0, not spam, reasons "[]", not in junk (the row is created when missing).
Result<void> resetSpamScore(sql::Queryable& q, std::string_view email, int64_t messageID);

// The user's spam report: spam, score at least 100, the user-report reason; a
// new row is also marked in junk, an existing one keeps its junk flag.
Result<void> markSpamScore(sql::Queryable& q, std::string_view email, int64_t messageID);

// Inserts or replaces the message's training row.
Result<void> addSpamLearning(sql::Queryable& q, std::string_view email, int64_t messageID,
                             std::string_view classification, std::string_view source);

// Whether the user has classified the message themselves.
Result<bool> hasUserClassification(sql::Queryable& q, std::string_view email, int64_t messageID);

// The verdict; a NULL reasons column is a scan error here.
Result<std::optional<models::SpamScoreRow>> getSpamScoreRow(sql::Queryable& q, std::string_view email,
                                                            int64_t messageID);

// The verdict; a NULL reasons column reads as the empty text.
Result<std::optional<models::SpamScore>> getSpamScore(sql::Queryable& q, std::string_view email, int64_t messageID);

// The verdicts of the messages that have one, by message id. An empty list
// reads nothing; a NULL reasons column fails the whole read.
Result<std::unordered_map<int64_t, models::SpamScoreRow>> batchGetSpamScores(sql::Queryable& q, std::string_view email,
                                                                             std::span<const int64_t> messageIDs);

}  // namespace quillmar::db
