/*
 * Turns a user's spam or not-spam verdict into database changes. Both entry points hand
 * countedChange the affected ids and a callback, and the statements in the callback run on the
 * transaction it receives. Failures travel as Result values: the first one ends the callback, so
 * the queued move, which comes last for a message, is reached only when the steps before it
 * succeeded. Sender rules are JSON arrays in the filters table, which the helpers read, edit in
 * memory and write back whole. A ham verdict does not restore the read flag that a spam verdict
 * sets.
 */
#include "db/spam_marking.h"

#include "db/exec.h"
#include "db/mailbox_counters.h"
#include "db/outbox.h"
#include "db/sync_import.h"
#include "platform/ascii.h"
#include "platform/json.h"
#include "platform/log.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cctype>
#include <optional>
#include <vector>

namespace quillmar::db {
namespace {

constexpr std::string_view kUserReportReason = "User reported as spam";

// The outer Result carries a database error, the inner optional is empty when the owner has no
// label with that slug. Callers must test both before using the id.
Result<std::optional<int64_t>> labelID(sql::Queryable& q, std::string_view email, std::string_view slug) {
    return q.scalar<int64_t>("SELECT id FROM labels WHERE email = ? AND slug = ?", {email, slug});
}

struct FilterRow {
    int64_t id = 0;
    nlohmann::json conditions;  // an array; undecodable text reads as empty
    // Tells a stored empty array from text that is not an array, since `conditions` is empty in
    // both cases.
    bool decoded = false;
};

// The first filter of that exact name in the filters' order.
Result<std::optional<FilterRow>> findFilter(sql::Queryable& q, std::string_view email, std::string_view name) {
    // Names are compared in the loop and not in the WHERE clause, so the match does not depend on
    // the column's collation. With two filters of one name, the lowest sort_order wins, then the
    // lowest id.
    auto rows = q.select<int64_t, std::string, std::string>(
        "SELECT id, name, conditions FROM filters WHERE email = ? ORDER BY sort_order, id", {email});
    if (!rows) return std::unexpected(rows.error());
    for (auto& [id, n, conditions] : *rows) {
        if (n != name) continue;  // exact, letter case included
        FilterRow f;
        f.id = id;
        // With exceptions turned off, bad text yields a discarded value, which is_array() rejects
        // just as it rejects valid JSON of another type.
        f.conditions = nlohmann::json::parse(conditions, nullptr, false);
        f.decoded = f.conditions.is_array();
        if (!f.decoded) f.conditions = nlohmann::json::array();
        return std::optional<FilterRow>(std::move(f));
    }
    return std::optional<FilterRow>();
}

// Creates the filter when it is absent, otherwise appends to it. `actions` is stored only on
// creation, so an existing filter keeps the actions it has.
Result<void> addSenderCondition(sql::Queryable& q, std::string_view email, std::string_view name, std::string_view op,
                                std::string_view sender, const nlohmann::json& actions) {
    nlohmann::json condition = {{"field", "from"}, {"operator", op}, {"value", sender}};
    auto filter = findFilter(q, email, name);
    if (!filter) return std::unexpected(filter.error());
    if (!*filter)
        return execOn(
            q,
            "INSERT INTO filters (email, name, is_active, conditions, actions, sort_order) VALUES (?, ?, 1, ?, ?, 0)",
            {email, name, json::compact(nlohmann::json::array({condition})), json::compact(actions)});
    // A condition that already holds this value ends the call without a write, so reporting one
    // sender twice adds one entry. The comparison is exact, letter case included, so senders
    // should arrive in the form senderAddress gives.
    for (const auto& c : (*filter)->conditions)
        if (c.is_object() && c.contains("value") && c["value"] == sender) return {};
    (*filter)->conditions.push_back(condition);
    return execOn(q, "UPDATE filters SET conditions = ? WHERE id = ? AND email = ?",
                  {json::compact((*filter)->conditions), (*filter)->id, email});
}

// A filter left without conditions would match every message: it goes.
Result<void> removeFromSpamSenders(sql::Queryable& q, std::string_view email, std::string_view sender) {
    auto filter = findFilter(q, email, kSpamSendersFilter);
    if (!filter) return std::unexpected(filter.error());
    if (!*filter || !(*filter)->decoded) return {};
    nlohmann::json kept = nlohmann::json::array();
    for (const auto& c : (*filter)->conditions)
        if (!(c.is_object() && c.contains("value") && c["value"] == sender)) kept.push_back(c);
    // Equal sizes mean the sender was not listed, so nothing is logged or written.
    if (kept.size() == (*filter)->conditions.size()) return {};
    log::line("[spam] {}: removed sender {} from Spam Senders filter", email, sender);
    if (kept.empty()) return execOn(q, "DELETE FROM filters WHERE id = ? AND email = ?", {(*filter)->id, email});
    return execOn(q, "UPDATE filters SET conditions = ? WHERE id = ? AND email = ?",
                  {json::compact(kept), (*filter)->id, email});
}

// A later verdict on the same message replaces the earlier one through the duplicate-key clause.
// The source is fixed to 'user', the value hasUserClassification in spam_scores.cpp counts.
Result<void> learn(sql::Queryable& q, std::string_view email, int64_t id, std::string_view classification) {
    return execOn(q,
                  "INSERT INTO spam_learning (email, message_id, classification, source) VALUES (?, ?, ?, 'user') "
                  "ON DUPLICATE KEY UPDATE classification = VALUES(classification), source = VALUES(source)",
                  {email, id, classification});
}

}  // namespace

std::string senderAddress(std::string_view from) {
    std::string_view s = from;
    auto open = s.rfind('<');
    if (open != std::string_view::npos) {
        auto close = s.find('>', open);
        if (close != std::string_view::npos && close > open + 1) s = s.substr(open + 1, close - open - 1);
    }
    while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
    while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
    auto address = asciiLower(s);
    return address.find('@') == std::string::npos ? std::string() : address;
}

Result<void> markMessageSpam(sql::Queryable& q, std::string_view email, int64_t messageID, std::string_view sender) {
    return countedChange(q, email, std::span<const int64_t>(&messageID, 1), [&](sql::Tx& tx) -> Result<void> {
        // Both sides are lowered because the owner may be written in another case. An empty sender
        // skips only the filter; the message itself is still marked.
        if (!sender.empty() && asciiLower(sender) != asciiLower(email)) {
            nlohmann::json actions =
                nlohmann::json::array({{{"type", "label"}, {"value", "spam"}}, {{"type", "archive"}}});
            if (auto r = addSenderCondition(tx, email, kSpamSendersFilter, "contains", sender, actions); !r) return r;
        }
        auto spam = labelID(tx, email, "spam");
        if (!spam) return std::unexpected(spam.error());
        // An owner without a spam label skips this step and the rest still runs. INSERT IGNORE
        // lets a message that already has the label pass.
        if (*spam)
            if (auto r = execOn(tx, "INSERT IGNORE INTO message_labels (email, message_id, label_id) VALUES (?, ?, ?)",
                                {email, messageID, **spam});
                !r)
                return r;
        auto inbox = labelID(tx, email, "inbox");
        if (!inbox) return std::unexpected(inbox.error());
        if (*inbox)
            if (auto r = execOn(tx, "DELETE FROM message_labels WHERE email = ? AND message_id = ? AND label_id = ?",
                                {email, messageID, **inbox});
                !r)
                return r;
        if (auto r =
                execOn(tx, "UPDATE message_flags SET is_read = 1, is_archived = 1 WHERE email = ? AND message_id = ?",
                       {email, messageID});
            !r)
            return r;
        if (auto r = learn(tx, email, messageID, "spam"); !r) return r;
        // GREATEST never lowers a stored score: 40 becomes 100, while 130 stays 130. The reasons
        // are replaced by the user's report alone.
        if (auto r =
                execOn(tx,
                       "INSERT INTO spam_scores (email, message_id, score, is_spam, reasons, in_junk_folder) "
                       "VALUES (?, ?, 100, 1, ?, 1) ON DUPLICATE KEY UPDATE is_spam = 1, score = GREATEST(score, 100), "
                       "reasons = VALUES(reasons)",
                       {email, messageID, json::compact(nlohmann::json::array({kUserReportReason}))});
            !r)
            return r;
        return enqueueOutbox(tx, email, "move_to_junk", std::vector<int64_t>{messageID}, false);
    });
}

Result<void> markMessagesHam(sql::Queryable& q, std::string_view email, std::span<const HamMessage> messages) {
    std::vector<int64_t> ids;
    for (const auto& m : messages) ids.push_back(m.id);
    // An empty list succeeds here, before any transaction work.
    if (ids.empty()) return {};
    return countedChange(q, email, ids, [&](sql::Tx& tx) -> Result<void> {
        // Both labels belong to the owner and not to a message, so one lookup before the loop
        // serves the whole list.
        auto spam = labelID(tx, email, "spam");
        if (!spam) return std::unexpected(spam.error());
        auto inbox = labelID(tx, email, "inbox");
        if (!inbox) return std::unexpected(inbox.error());
        for (const auto& m : messages) {
            if (auto r = learn(tx, email, m.id, "ham"); !r) return r;
            if (auto r = execOn(tx,
                                "INSERT INTO spam_scores (email, message_id, score, is_spam, reasons, in_junk_folder) "
                                "VALUES (?, ?, 0, 0, '[]', 0) ON DUPLICATE KEY UPDATE score = 0, is_spam = 0, "
                                "reasons = '[]', in_junk_folder = 0",
                                {email, m.id});
                !r)
                return r;
            if (!m.sender.empty()) {
                // Runs for the owner's own address too; only the addition to the allowed senders
                // below excludes it.
                if (auto r = removeFromSpamSenders(tx, email, m.sender); !r) return r;
                if (asciiLower(m.sender) != asciiLower(email)) {
                    nlohmann::json actions = nlohmann::json::array({{{"type", "label"}, {"value", "inbox"}}});
                    if (auto r = addSenderCondition(tx, email, kAllowedSendersFilter, "equals", m.sender, actions); !r)
                        return r;
                }
            }
            if (*spam)
                if (auto r =
                        execOn(tx, "DELETE FROM message_labels WHERE email = ? AND message_id = ? AND label_id = ?",
                               {email, m.id, **spam});
                    !r)
                    return r;
            if (*inbox)
                if (auto r =
                        execOn(tx, "INSERT IGNORE INTO message_labels (email, message_id, label_id) VALUES (?, ?, ?)",
                               {email, m.id, **inbox});
                    !r)
                    return r;
            // Only the archive flag is cleared, so a message that was marked as spam and then as
            // ham stays read.
            if (auto r = execOn(tx, "UPDATE message_flags SET is_archived = 0 WHERE email = ? AND message_id = ?",
                                {email, m.id});
                !r)
                return r;
            if (auto r = demoteOtherMailboxMappings(tx, email, m.id, "INBOX"); !r) return r;
            if (auto r = markMailboxMappingCurrent(tx, email, m.id, "INBOX"); !r) return r;
            // Queued once per message, after its rows and mapping are written. An error at any
            // message ends the loop for the remaining ones too.
            if (auto r = enqueueOutbox(tx, email, "move_to_inbox", std::vector<int64_t>{m.id}, false); !r) return r;
        }
        return Result<void>{};
    });
}

}  // namespace quillmar::db
