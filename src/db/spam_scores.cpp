/*
 * Stores and reads the spam score of each message, and the training verdicts kept beside it.
 * Writes are upserts, so callers need not know whether a row exists, and a repeated call updates
 * the row. Computed scores go through upsertSpamScoreRows, while the user's verdicts use fixed
 * statements. Reads share one column list, whose order the scans must follow.
 */
#include "db/spam_scores.h"

#include "db/exec.h"

#include "db/idlist.h"
#include "db/row_groups.h"
#include "platform/json.h"

#include <nlohmann/json.hpp>

namespace quillmar::db {
namespace {

// spam_marking.cpp defines the same text for its own score statement; change both together, or the
// stored reason will depend on which path wrote it.
constexpr std::string_view kUserReportReason = "User reported as spam";

// The order must match scanRow and the scan in getSpamScore, which read by position. The trailing
// space lets a WHERE clause be appended directly.
constexpr std::string_view kColumns =
    "SELECT id, email, message_id, score, is_spam, reasons, in_junk_folder FROM spam_scores ";

Result<void> scanRow(const sql::Rows& rows, models::SpamScoreRow& s) {
    return rows.scan(s.id, s.email, s.messageID, s.score, s.isSpam, s.reasons, s.inJunkFolder);
}

}  // namespace

Result<void> upsertSpamScore(sql::Queryable& q, std::string_view email, int64_t messageID, int score, bool isSpam,
                             const std::optional<std::vector<std::string>>& reasons, bool inJunkFolder) {
    // This SpamScoreRow is the input row of this namespace, not models::SpamScoreRow, which the
    // readers return. The span over the local is valid because the call finishes before it goes
    // out of scope.
    const SpamScoreRow row{messageID, score, isSpam, reasons, inJunkFolder};
    return upsertSpamScoreRows(q, email, std::span(&row, 1));
}

Result<void> upsertSpamScoreRows(sql::Queryable& q, std::string_view email, std::span<const SpamScoreRow> rows) {
    return execRowGroups(
        q, "INSERT INTO spam_scores (email, message_id, score, is_spam, reasons, in_junk_folder, computed_at)",
        "(?, ?, ?, ?, ?, ?, NOW())",
        "ON DUPLICATE KEY UPDATE score = VALUES(score), is_spam = VALUES(is_spam), reasons = VALUES(reasons), "
        "in_junk_folder = VALUES(in_junk_folder), computed_at = NOW()",
        rows.size(), [&](size_t i, std::vector<sql::Value>& args) {
            // Has to append exactly six values in column order, one for each "?" in the row
            // template; computed_at comes from NOW() and is not bound. Absent reasons are stored
            // as the JSON text "null", not as SQL NULL, which keeps them distinct from an empty
            // list, "[]".
            const auto& r = rows[i];
            args.insert(args.end(), {email, r.messageID, r.score, r.isSpam,
                                     r.reasons ? json::compact(*r.reasons) : std::string("null"), r.inJunkFolder});
        });
}

// Zeroes the row instead of deleting it, so a later read finds a score of 0 rather than no score.
Result<void> resetSpamScore(sql::Queryable& q, std::string_view email, int64_t messageID) {
    return execOn(q,
                  "INSERT INTO spam_scores (email, message_id, score, is_spam, reasons, in_junk_folder) "
                  "VALUES (?, ?, 0, 0, '[]', 0) ON DUPLICATE KEY UPDATE score = 0, is_spam = 0, reasons = '[]', "
                  "in_junk_folder = 0",
                  {email, messageID});
}

// Raises the score to at least 100: a stored 40 becomes 100 and a stored 120 is kept.
Result<void> markSpamScore(sql::Queryable& q, std::string_view email, int64_t messageID) {
    const std::string reasons = json::compact(nlohmann::json::array({kUserReportReason}));
    return execOn(q,
                  "INSERT INTO spam_scores (email, message_id, score, is_spam, reasons, in_junk_folder) "
                  "VALUES (?, ?, 100, 1, ?, 1) ON DUPLICATE KEY UPDATE is_spam = 1, score = GREATEST(score, 100), "
                  "reasons = VALUES(reasons)",
                  {email, messageID, reasons});
}

// The last call wins for both columns, so the source of an earlier verdict is replaced along with
// its classification.
Result<void> addSpamLearning(sql::Queryable& q, std::string_view email, int64_t messageID,
                             std::string_view classification, std::string_view source) {
    return execOn(q,
                  "INSERT INTO spam_learning (email, message_id, classification, source) VALUES (?, ?, ?, ?) "
                  "ON DUPLICATE KEY UPDATE classification = VALUES(classification), source = VALUES(source)",
                  {email, messageID, classification, source});
}

// Either verdict counts, spam or ham; only the source matters.
Result<bool> hasUserClassification(sql::Queryable& q, std::string_view email, int64_t messageID) {
    QM_TRY_ASSIGN(
        auto n,
        q.scalar<int64_t>("SELECT COUNT(*) FROM spam_learning WHERE email = ? AND message_id = ? AND source = 'user'",
                          {email, messageID}));
    return n.value_or(0) > 0;
}

Result<std::optional<models::SpamScoreRow>> getSpamScoreRow(sql::Queryable& q, std::string_view email,
                                                            int64_t messageID) {
    QM_TRY_ASSIGN(auto rows, q.query(std::string(kColumns) + "WHERE email = ? AND message_id = ?", {email, messageID}));
    QM_TRY_ASSIGN(auto more, rows.next());
    // No row is a normal answer, an empty optional, and not an error.
    if (!more) return std::optional<models::SpamScoreRow>{};
    models::SpamScoreRow s;
    QM_TRY(scanRow(rows, s));
    return s;
}

Result<std::optional<models::SpamScore>> getSpamScore(sql::Queryable& q, std::string_view email, int64_t messageID) {
    QM_TRY_ASSIGN(auto rows, q.query(std::string(kColumns) + "WHERE email = ? AND message_id = ?", {email, messageID}));
    QM_TRY_ASSIGN(auto more, rows.next());
    if (!more) return std::optional<models::SpamScore>{};
    models::SpamScore s;
    // Read through an optional because the column can be NULL, which becomes an empty string. The
    // stored text "null" is not SQL NULL and comes back as it is.
    std::optional<std::string> reasons;
    if (auto r = rows.scan(s.id, s.email, s.messageID, s.score, s.isSpam, reasons, s.inJunkFolder); !r)
        return std::unexpected(r.error());
    s.reasons = reasons.value_or("");
    return s;
}

Result<std::unordered_map<int64_t, models::SpamScoreRow>> batchGetSpamScores(sql::Queryable& q, std::string_view email,
                                                                             std::span<const int64_t> messageIDs) {
    std::unordered_map<int64_t, models::SpamScoreRow> out;
    // Returns early because "IN ()" is not valid SQL. Ids without a stored score are simply
    // missing from the map.
    if (messageIDs.empty()) return out;
    // The parameter hides the outer `q` on purpose: in the split case each part must run on the
    // transaction passed in.
    auto readPart = [&](sql::Queryable& q, std::span<const int64_t> part) -> Result<void> {
        std::vector<sql::Value> args{email};
        appendIds(args, part);
        QM_TRY_ASSIGN(auto rows, q.query(std::string(kColumns) + "WHERE email = ? AND message_id IN (" +
                                             placeholders(part.size()) + ")",
                                         args));
        for (;;) {
            QM_TRY_ASSIGN(auto more, rows.next());
            if (!more) return {};
            models::SpamScoreRow s;
            if (auto r = scanRow(rows, s); !r) return r;
            out[s.messageID] = std::move(s);
        }
    };
    auto parts = chunks(messageIDs);
    Result<void> done =
        parts.size() == 1 ? readPart(q, parts.front()) : sql::withTx(q, [&](sql::Tx& tx) -> Result<void> {
            for (auto part : parts)
                if (auto r = readPart(tx, part); !r) return r;
            return {};
        });
    if (!done) return std::unexpected(done.error());
    return out;
}

}  // namespace quillmar::db
