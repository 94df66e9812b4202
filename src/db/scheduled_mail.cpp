#include "db/scheduled_mail.h"

#include <nlohmann/json.hpp>

#include <tuple>

namespace quillmar::db {
namespace {

std::string encodeRecipients(const Recipients& list) {
    if (!list) return "null";
    return nlohmann::json(*list).dump();
}

// JSON null, and anything that is not a list of texts, reads as no list.
Recipients decodeRecipients(const std::string& text) {
    auto parsed = nlohmann::json::parse(text, nullptr, false);
    if (parsed.is_discarded() || !parsed.is_array()) return std::nullopt;
    std::vector<std::string> out;
    for (const auto& v : parsed) {
        if (!v.is_string()) return std::nullopt;
        out.push_back(v.get<std::string>());
    }
    return out;
}

// The lease end on the database's clock. The dialect layer has no form for
// a time ahead of now, so the engine chooses the statement.
std::string leaseEnd(const sql::Queryable& q) {
    return q.isSQLite() ? "strftime('%Y-%m-%dT%H:%M:%SZ','now','+' || ? || ' seconds')"
                        : "DATE_ADD(NOW(), INTERVAL ? SECOND)";
}

using Row = std::tuple<int64_t, std::string, std::string, std::string, std::string, std::string,
                       std::optional<std::string>, std::optional<std::string>, sql::Time, std::string,
                       std::optional<std::string>, std::optional<sql::Time>, std::optional<sql::Time>>;

constexpr const char* kColumns =
    "id, email, to_recipients, cc_recipients, bcc_recipients, subject, body_text, body_html, scheduled_at, "
    "status, error, created_at, sent_at";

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
                                                                    std::chrono::seconds lease) {
    return sql::withTx(pool, [&](sql::Tx& tx) -> Result<std::vector<models::ScheduledEmail>> {
        auto rows = tx.select<int64_t, std::string, std::string, std::string, std::string, std::string,
                              std::optional<std::string>, std::optional<std::string>, sql::Time>(
            "SELECT id, email, to_recipients, cc_recipients, bcc_recipients, subject, body_text, body_html, "
            "scheduled_at FROM scheduled_emails WHERE status = 'pending' AND scheduled_at <= NOW() "
            "ORDER BY scheduled_at ASC, id ASC FOR UPDATE");
        if (!rows) return std::unexpected(rows.error());
        std::vector<models::ScheduledEmail> out;
        out.reserve(rows->size());
        const std::string mark =
            "UPDATE scheduled_emails SET status = 'sending', claimed_by = ?, claim_until = " + leaseEnd(tx) +
            " WHERE id = ?";
        for (auto& row : *rows) {
            models::ScheduledEmail s;
            std::string to, cc, bcc;
            std::optional<std::string> text, html;
            std::tie(s.id, s.email, to, cc, bcc, s.subject, text, html, s.scheduledAt) = std::move(row);
            s.to = decodeRecipients(to);
            s.cc = decodeRecipients(cc);
            s.bcc = decodeRecipients(bcc);
            s.bodyText = text.value_or("");
            s.bodyHTML = html.value_or("");
            if (auto r = tx.exec(mark, {node, static_cast<int64_t>(lease.count()), s.id}); !r)
                return std::unexpected(r.error());
            out.push_back(std::move(s));
        }
        return out;
    });
}

Result<bool> renewScheduledClaim(sql::Queryable& pool, int64_t id, std::string_view node, std::chrono::seconds lease) {
    return sql::withTx(pool, [&](sql::Tx& tx) -> Result<bool> {
        auto held = tx.scalar<int64_t>(
            "SELECT id FROM scheduled_emails WHERE id = ? AND status = 'sending' AND claimed_by = ? FOR UPDATE",
            {id, node});
        if (!held) return std::unexpected(held.error());
        if (!*held) return false;
        auto r = tx.exec("UPDATE scheduled_emails SET claim_until = " + leaseEnd(tx) + " WHERE id = ?",
                         {static_cast<int64_t>(lease.count()), id});
        if (!r) return std::unexpected(r.error());
        return true;
    });
}

Result<void> markScheduledSent(sql::Queryable& q, int64_t id) {
    auto r = q.exec("UPDATE scheduled_emails SET status = 'sent', sent_at = NOW(), error = NULL WHERE id = ?", {id});
    if (!r) return std::unexpected(r.error());
    return {};
}

Result<void> markScheduledFailed(sql::Queryable& q, int64_t id, std::string_view error) {
    auto r = q.exec("UPDATE scheduled_emails SET status = 'failed', error = ? WHERE id = ?", {error, id});
    if (!r) return std::unexpected(r.error());
    return {};
}

Result<void> cancelScheduledEmail(sql::Queryable& q, int64_t id, std::string_view owner) {
    auto r = q.exec(
        "UPDATE scheduled_emails SET status = 'cancelled' WHERE id = ? AND email = ? "
        "AND status IN ('pending', 'failed')",
        {id, owner});
    if (!r) return std::unexpected(r.error());
    if (r->rowsAffected == 0) return fail("scheduled email not found or cannot be cancelled", ErrorKind::NotFound);
    return {};
}

Result<void> rescheduleScheduledEmail(sql::Queryable& q, int64_t id, std::string_view owner, sql::Time scheduledAt) {
    auto r = q.exec(
        "UPDATE scheduled_emails SET scheduled_at = ?, status = 'pending', error = NULL, claimed_by = NULL, "
        "claim_until = NULL WHERE id = ? AND email = ? AND status IN ('pending', 'failed')",
        {scheduledAt, id, owner});
    if (!r) return std::unexpected(r.error());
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

Result<int64_t> requeueStaleScheduled(sql::Queryable& q, std::string_view node) {
    auto r = q.exec(
        "UPDATE scheduled_emails SET status = 'pending', claimed_by = NULL, claim_until = NULL "
        "WHERE status = 'sending' AND (claimed_by = ? OR claimed_by IS NULL OR claim_until IS NULL "
        "OR claim_until < NOW())",
        {node});
    if (!r) return std::unexpected(r.error());
    return r->rowsAffected;
}

Result<int64_t> cleanupOldScheduledEmails(sql::Queryable& q, int days) {
    auto r = q.exec(
        "DELETE FROM scheduled_emails WHERE status IN ('sent', 'cancelled') "
        "AND created_at < DATE_SUB(NOW(), INTERVAL ? DAY)",
        {days});
    if (!r) return std::unexpected(r.error());
    return r->rowsAffected;
}

}  // namespace quillmar::db
