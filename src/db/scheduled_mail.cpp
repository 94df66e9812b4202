/*
 * Keeps scheduled messages in one table and moves them between states with conditional updates. A
 * row starts pending, becomes sending when claimDueScheduledEmails claims it, and ends as sent or
 * failed; prepareScheduledMessage fixes its text before that, because the sent mark queues a Sent
 * copy only for a row that has one. The copy job lives in the same row and shares the claim
 * columns with the send, so claimSentCopy and the renewals work on the same lease. Claims lock
 * their rows in a transaction, while the owner's cancel and reschedule put the allowed states in
 * the WHERE clause.
 */
#include "db/scheduled_mail.h"

#include <nlohmann/json.hpp>

#include <tuple>

namespace quillmar::db {
namespace {

// No list is stored as the text null and an empty list as [], so the two stay distinct when
// decodeRecipients reads them back.
std::string encodeRecipients(const Recipients& list) {
    if (!list) return "null";
    return nlohmann::json(*list).dump();
}

// JSON null, and anything that is not a list of texts, reads as no list.
Recipients decodeRecipients(const std::string& text) {
    // With the last argument false, broken JSON gives a discarded value instead of throwing, so
    // one bad row cannot stop the reading of a whole list.
    auto parsed = nlohmann::json::parse(text, nullptr, false);
    if (parsed.is_discarded() || !parsed.is_array()) return std::nullopt;
    std::vector<std::string> out;
    for (const auto& v : parsed) {
        // One entry of another type drops the whole list: ["a", 1] reads as no list, not as a list
        // with one recipient.
        if (!v.is_string()) return std::nullopt;
        out.push_back(v.get<std::string>());
    }
    return out;
}

// The end is counted from the caller's time, the same clock that later claims compare it with.
sql::Time leaseEnd(sql::Time now, std::chrono::seconds lease) { return now + lease; }

using Row = std::tuple<int64_t, std::string, std::string, std::string, std::string, std::string,
                       std::optional<std::string>, std::optional<std::string>, sql::Time, std::string,
                       std::optional<std::string>, std::optional<sql::Time>, std::optional<sql::Time>>;

// The order is shared with Row and with the std::tie in fromRow, and all three must change
// together. Several neighbours have the same type, so a swap of, say, cc and bcc would compile and
// mix up the recipients.
constexpr const char* kColumns =
    "id, email, to_recipients, cc_recipients, bcc_recipients, subject, body_text, body_html, scheduled_at, "
    "status, error, created_at, sent_at";

// Consumes the row. NULL bodies and a NULL error become empty text, so callers cannot tell NULL
// from empty in those fields.
models::ScheduledEmail fromRow(Row&& r) {
    models::ScheduledEmail s;
    std::string to, cc, bcc;
    std::optional<std::string> text, html, error;
    std::tie(s.id, s.email, to, cc, bcc, s.subject, text, html, s.scheduledAt, s.status, error, s.createdAt, s.sentAt) =
        std::move(r);
    s.to = decodeRecipients(to);
    s.cc = decodeRecipients(cc);
    s.bcc = decodeRecipients(bcc);
    s.bodyText = text.value_or("");
    s.bodyHTML = html.value_or("");
    s.error = error.value_or("");
    return s;
}

}  // namespace

// The insert names no claim columns and no prepared message; those are filled when the row is
// claimed and first attempted.
Result<int64_t> createScheduledEmail(sql::Queryable& q, std::string_view owner, const Recipients& to,
                                     const Recipients& cc, const Recipients& bcc, std::string_view subject,
                                     std::string_view bodyText, std::string_view bodyHTML, sql::Time scheduledAt) {
    auto r = q.exec(
        "INSERT INTO scheduled_emails (email, to_recipients, cc_recipients, bcc_recipients, subject, body_text, "
        "body_html, scheduled_at, status) VALUES (?, ?, ?, ?, ?, ?, ?, ?, 'pending')",
        {owner, encodeRecipients(to), encodeRecipients(cc), encodeRecipients(bcc), subject, bodyText, bodyHTML,
         scheduledAt});
    if (!r) return failWith("create scheduled email: ", r.error());
    return r->lastInsertId;
}

// Messages in sending, sent or cancelled state are left out, which matches the states that cancel
// and reschedule accept. The id settles the order of messages with the same send time.
Result<std::vector<models::ScheduledEmail>> getScheduledEmails(sql::Queryable& q, std::string_view owner) {
    auto rows = q.select<int64_t, std::string, std::string, std::string, std::string, std::string,
                         std::optional<std::string>, std::optional<std::string>, sql::Time, std::string,
                         std::optional<std::string>, std::optional<sql::Time>, std::optional<sql::Time>>(
        std::string("SELECT ") + kColumns +
            " FROM scheduled_emails WHERE email = ? AND status IN ('pending', 'failed') "
            "ORDER BY scheduled_at ASC, id ASC",
        {owner});
    if (!rows) return std::unexpected(rows.error());
    std::vector<models::ScheduledEmail> out;
    out.reserve(rows->size());
    for (auto& r : *rows) out.push_back(fromRow(std::move(r)));
    return out;
}

Result<std::vector<models::ScheduledEmail>> claimDueScheduledEmails(sql::Queryable& pool, std::string_view node,
                                                                    sql::Time now, std::chrono::seconds lease) {
    // The transaction can be run again after a conflict, so the result list is built inside the
    // lambda and a repeated run starts with an empty one. Whether a pending row is due is judged
    // by the database's NOW(), while leases are judged by the caller's now. With a lease of 60
    // seconds taken at 12:00:00, claim_until is 12:01:00: another node passes the row over up to
    // and including that second and takes it at 12:01:01.
    return sql::withRetriedTx(pool, [&](sql::Tx& tx) -> Result<std::vector<models::ScheduledEmail>> {
        // A sending row whose claim ran out belongs to a node that died or
        // stalls: it is taken over with the due ones.
        auto rows =
            tx.select<int64_t, std::string, std::string, std::string, std::string, std::string,
                      std::optional<std::string>, std::optional<std::string>, sql::Time, std::optional<std::string>>(
                "SELECT id, email, to_recipients, cc_recipients, bcc_recipients, subject, body_text, body_html, "
                "scheduled_at, message FROM scheduled_emails "
                "WHERE (status = 'pending' AND scheduled_at <= NOW()) "
                "OR (status = 'sending' AND (claim_until IS NULL OR claim_until < ?)) "
                "ORDER BY scheduled_at ASC, id ASC FOR UPDATE",
                {now});
        if (!rows) return std::unexpected(rows.error());
        std::vector<models::ScheduledEmail> out;
        out.reserve(rows->size());
        for (auto& row : *rows) {
            models::ScheduledEmail s;
            std::string to, cc, bcc;
            std::optional<std::string> text, html, message;
            std::tie(s.id, s.email, to, cc, bcc, s.subject, text, html, s.scheduledAt, message) = std::move(row);
            s.to = decodeRecipients(to);
            s.cc = decodeRecipients(cc);
            s.bcc = decodeRecipients(bcc);
            s.bodyText = text.value_or("");
            s.bodyHTML = html.value_or("");
            s.message = message.value_or("");
            // Written under the row locks of the select above, so the claim is in place before
            // another node can read the row for a claim of its own. A failed update returns before
            // the commit and gives up the whole batch.
            if (auto r = tx.exec(
                    "UPDATE scheduled_emails SET status = 'sending', claimed_by = ?, claim_until = ? WHERE id = ?",
                    {node, leaseEnd(now, lease), s.id});
                !r)
                return std::unexpected(r.error());
            out.push_back(std::move(s));
        }
        return out;
    });
}

// Locks the row while checking the holder, so the claim cannot change hands between the check and
// the update. The old lease end is not compared: a node whose lease has run out can still renew it
// as long as no one has taken the row over.
Result<bool> renewScheduledClaim(sql::Queryable& pool, int64_t id, std::string_view node, sql::Time now,
                                 std::chrono::seconds lease) {
    return sql::withRetriedTx(pool, [&](sql::Tx& tx) -> Result<bool> {
        auto held = tx.scalar<int64_t>(
            "SELECT id FROM scheduled_emails WHERE id = ? AND status = 'sending' AND claimed_by = ? FOR UPDATE",
            {id, node});
        if (!held) return std::unexpected(held.error());
        // The outer result carries a database error and the inner optional a missing row; only the
        // latter means that the claim is lost.
        if (!*held) return false;
        auto r = tx.exec("UPDATE scheduled_emails SET claim_until = ? WHERE id = ?", {leaseEnd(now, lease), id});
        if (!r) return std::unexpected(r.error());
        return true;
    });
}

// Sent rows count too while their copy is pending, because markScheduledSent leaves the claim in
// place. Without them the lease would run out during a slow copy and another node could start the
// same one.
Result<int64_t> renewScheduledClaims(sql::Queryable& q, std::string_view node, sql::Time now,
                                     std::chrono::seconds lease) {
    auto r = q.exec(
        "UPDATE scheduled_emails SET claim_until = ? WHERE claimed_by = ? "
        "AND (status = 'sending' OR (status = 'sent' AND sent_copy = 'pending'))",
        {leaseEnd(now, lease), node});
    if (!r) return std::unexpected(r.error());
    return r->rowsAffected;
}

Result<std::string> prepareScheduledMessage(sql::Queryable& q, int64_t id, std::string_view message) {
    return sql::withRetriedTx(q, [&](sql::Tx& tx) -> Result<std::string> {
        // The NULL test makes the first text win: if attempt one stores A and attempt two brings
        // B, the update matches nothing and the read below answers A both times.
        if (auto r = tx.exec("UPDATE scheduled_emails SET message = ? WHERE id = ? AND message IS NULL", {message, id});
            !r)
            return std::unexpected(r.error());
        auto kept = tx.scalar<std::optional<std::string>>("SELECT message FROM scheduled_emails WHERE id = ?", {id});
        if (!kept) return std::unexpected(kept.error());
        // The first test catches a missing row and the second a row whose message is NULL; both
        // answer NotFound, and only then is the text moved out.
        if (!*kept || !**kept) return fail("scheduled email not found", ErrorKind::NotFound);
        return std::move(***kept);
    });
}

// The claim columns are left alone, so the sending node keeps its hold and can take the copy job
// at once. A row without prepared text gets a NULL sent_copy, which claimSentCopy never matches.
Result<void> markScheduledSent(sql::Queryable& q, int64_t id) {
    auto r = q.exec(
        "UPDATE scheduled_emails SET status = 'sent', sent_at = NOW(), error = NULL, "
        "sent_copy = CASE WHEN message IS NULL OR message = '' THEN NULL ELSE 'pending' END, copy_attempts = 0 "
        "WHERE id = ?",
        {id});
    if (!r) return std::unexpected(r.error());
    return {};
}

Result<std::optional<SentCopyJob>> claimSentCopy(sql::Queryable& pool, std::string_view node, sql::Time now,
                                                 std::chrono::seconds lease) {
    return sql::withRetriedTx(pool, [&](sql::Tx& tx) -> Result<std::optional<SentCopyJob>> {
        // A node's own claim matches whatever its lease, so a job has to be finished with
        // markSentCopyDone or markSentCopyFailed before the same node asks for the next one;
        // otherwise it is handed the same row again. Other nodes get the row only once claim_until
        // has passed.
        auto rows = tx.select<int64_t, std::string, std::optional<std::string>, int64_t>(
            "SELECT id, email, message, copy_attempts FROM scheduled_emails "
            "WHERE sent_copy = 'pending' AND status = 'sent' "
            "AND (claimed_by = ? OR claim_until IS NULL OR claim_until < ?) "
            "ORDER BY sent_at ASC, id ASC LIMIT 1 FOR UPDATE",
            {node, now});
        if (!rows) return std::unexpected(rows.error());
        // An empty optional is a success that means there is no work now, as distinct from the
        // error above.
        if (rows->empty()) return std::optional<SentCopyJob>{};
        SentCopyJob job;
        std::optional<std::string> message;
        int64_t attempts = 0;
        std::tie(job.id, job.email, message, attempts) = std::move(rows->front());
        job.message = message.value_or("");
        job.attempts = static_cast<int>(attempts);
        // Replaces a former holder's name and lease, so from here on the renewals of this node
        // cover the job.
        if (auto r = tx.exec("UPDATE scheduled_emails SET claimed_by = ?, claim_until = ? WHERE id = ?",
                             {node, leaseEnd(now, lease), job.id});
            !r)
            return std::unexpected(r.error());
        return std::optional<SentCopyJob>{std::move(job)};
    });
}

// The status stays sent, so the row remains until cleanupOldScheduledEmails removes it; only the
// text and the claim go.
Result<void> markSentCopyDone(sql::Queryable& q, int64_t id) {
    auto r = q.exec(
        "UPDATE scheduled_emails SET sent_copy = 'done', message = NULL, claimed_by = NULL, claim_until = NULL "
        "WHERE id = ?",
        {id});
    if (!r) return std::unexpected(r.error());
    return {};
}

// claim_until doubles as the retry time, and claimed_by has to be cleared with it: under its own
// name the node could claim the job again at once, and renewScheduledClaims would overwrite the
// time. With retryAt at 12:10, a claim at 12:05 passes the row over and one at 12:11 takes it.
Result<void> markSentCopyFailed(sql::Queryable& q, int64_t id, std::optional<sql::Time> retryAt) {
    auto r = retryAt ? q.exec(
                           "UPDATE scheduled_emails SET copy_attempts = copy_attempts + 1, claimed_by = NULL, "
                           "claim_until = ? WHERE id = ?",
                           {*retryAt, id})
                     : q.exec(
                           "UPDATE scheduled_emails SET sent_copy = 'failed', copy_attempts = copy_attempts + 1, "
                           "claimed_by = NULL, claim_until = NULL WHERE id = ?",
                           {id});
    if (!r) return std::unexpected(r.error());
    return {};
}

// The claim and the prepared text stay in the row, but the failed status keeps it out of the claim
// queries. It goes back to the queue through rescheduleScheduledEmail, which clears both.
Result<void> markScheduledFailed(sql::Queryable& q, int64_t id, std::string_view error) {
    auto r = q.exec("UPDATE scheduled_emails SET status = 'failed', error = ? WHERE id = ?", {error, id});
    if (!r) return std::unexpected(r.error());
    return {};
}

Result<void> cancelScheduledEmail(sql::Queryable& q, int64_t id, std::string_view owner) {
    // State and owner are tested in the update itself, so a claim made just before it wins and the
    // cancel then matches nothing. An unknown id, another owner's message and one already being
    // sent share the same error.
    auto r = q.exec(
        "UPDATE scheduled_emails SET status = 'cancelled' WHERE id = ? AND email = ? "
        "AND status IN ('pending', 'failed')",
        {id, owner});
    if (!r) return std::unexpected(r.error());
    if (r->rowsAffected == 0) return fail("scheduled email not found or cannot be cancelled", ErrorKind::NotFound);
    return {};
}

Result<void> rescheduleScheduledEmail(sql::Queryable& q, int64_t id, std::string_view owner, sql::Time scheduledAt) {
    // Clearing the message lets the next prepareScheduledMessage store a new text; otherwise the
    // old one would win there.
    auto r = q.exec(
        "UPDATE scheduled_emails SET scheduled_at = ?, status = 'pending', error = NULL, message = NULL, "
        "claimed_by = NULL, claim_until = NULL WHERE id = ? AND email = ? AND status IN ('pending', 'failed')",
        {scheduledAt, id, owner});
    if (!r) return std::unexpected(r.error());
    // Zero changed rows is therefore ambiguous, and the query accepts only a row that is already
    // pending at the requested time. Anything else, such as a message now sending, is reported as
    // not found.
    if (r->rowsAffected == 0) {
        // A pending row given its own time again changes nothing on MariaDB.
        auto still = q.scalar<int64_t>(
            "SELECT id FROM scheduled_emails WHERE id = ? AND email = ? AND status = 'pending' AND scheduled_at = ?",
            {id, owner, scheduledAt});
        if (!still) return std::unexpected(still.error());
        if (!*still) return fail("scheduled email not found", ErrorKind::NotFound);
    }
    return {};
}

// The node's own claims go back even when their lease still runs, so this belongs where the node
// has no send in progress; called during one, it would queue that message again. Other nodes' rows
// wait for their lease to end.
Result<int64_t> requeueStaleScheduled(sql::Queryable& q, std::string_view node, sql::Time now) {
    auto r = q.exec(
        "UPDATE scheduled_emails SET status = 'pending', claimed_by = NULL, claim_until = NULL "
        "WHERE status = 'sending' AND (claimed_by = ? OR claimed_by IS NULL OR claim_until IS NULL "
        "OR claim_until < ?)",
        {node, now});
    if (!r) return std::unexpected(r.error());
    return r->rowsAffected;
}

// The age counts from created_at, not from the send time: with days at 30, a message written 40
// days ago and sent yesterday is already old enough.
Result<int64_t> cleanupOldScheduledEmails(sql::Queryable& q, int days) {
    auto r = q.exec(
        "DELETE FROM scheduled_emails WHERE status IN ('sent', 'cancelled') "
        "AND created_at < DATE_SUB(NOW(), INTERVAL ? DAY)",
        {days});
    if (!r) return std::unexpected(r.error());
    return r->rowsAffected;
}

// Can be run again on a table that already has the columns. MariaDB does it in one statement with
// IF NOT EXISTS, which SQLite does not offer for columns, so there each column is looked up first.
Result<void> addScheduledSendColumns(sql::Queryable& q) {
    if (!q.isSQLite()) {
        QM_TRY(
            q.exec("ALTER TABLE scheduled_emails ADD COLUMN IF NOT EXISTS message LONGTEXT NULL, "
                   "ADD COLUMN IF NOT EXISTS sent_copy VARCHAR(16) NULL DEFAULT NULL, "
                   "ADD COLUMN IF NOT EXISTS copy_attempts INT NOT NULL DEFAULT 0, "
                   "ADD INDEX IF NOT EXISTS idx_sched_sent_copy (sent_copy)"));
        return {};
    }
    struct Column {
        const char* name;
        const char* statement;
    } columns[] = {
        {"message", "ALTER TABLE scheduled_emails ADD COLUMN message TEXT NULL"},
        {"sent_copy", "ALTER TABLE scheduled_emails ADD COLUMN sent_copy TEXT NULL"},
        {"copy_attempts", "ALTER TABLE scheduled_emails ADD COLUMN copy_attempts INTEGER NOT NULL DEFAULT 0"},
    };
    for (const auto& c : columns) {
        QM_TRY_ASSIGN(auto present, q.scalar<int64_t>("SELECT COUNT(*) FROM pragma_table_info('scheduled_emails') "
                                                      "WHERE name = ?",
                                                      {c.name}));
        // Each column is checked on its own, so a run that stopped after the first one continues
        // with the rest.
        if (present.value_or(0) == 0) QM_TRY(q.exec(c.statement));
    }
    // Comes last because the index needs the sent_copy column to exist.
    QM_TRY(q.exec("CREATE INDEX IF NOT EXISTS idx_sched_sent_copy ON scheduled_emails (sent_copy)"));
    return {};
}

}  // namespace quillmar::db
