/*
 * Reads a mailbox out in pages for an export and writes single rows back for an import. The export
 * walks message ids upwards, fetching each page's messages with their flags in one query and their
 * label links in a second, then joins the two lists in memory before handing the page on. On the
 * import side insertImportedMessage comes first, because the flags, label and mapping writers need
 * the id it returns. Header texts are cut to one set of bounds both when stored and when looked
 * up, so messageIDsAmong compares like with like. Nothing here updates the stored counters.
 */
#include "db/mailbox_export.h"

#include "db/header_bounds.h"

#include <fmt/format.h>

#include <algorithm>
#include <map>

namespace quillmar::db {

namespace {

// SQLite has no index of the owner alone in id order: through one of the
// owner's other indexes it reads every later message of the owner into a
// sorter again for each page (16 times slower over 40,000 messages, a tenth
// with 30 KB bodies). Walking the ids from the page's start reads each row
// once over the whole export.
std::string exportPageSQL(bool sqlite) {
    // The columns stand in the order in which forEachExportPage scans them, so both lists change
    // together. The LEFT JOIN keeps a message without a flags row, and COALESCE turns its NULL
    // flags into FALSE, since the target fields are plain bools. NOT INDEXED is SQLite syntax and
    // must stay out of the text for other engines.
    return std::string(
               "SELECT m.id, m.message_id, m.thread_id, m.in_reply_to, m.subject, m.from_address, "
               "m.from_name, m.to_address, m.cc_address, m.reply_to, m.date, COALESCE(m.size, 0), "
               "COALESCE(m.has_attachments, FALSE), m.body_text, m.body_html, m.internal_date, "
               "COALESCE(f.is_read, FALSE), COALESCE(f.is_starred, FALSE), "
               "COALESCE(f.is_answered, FALSE), COALESCE(f.is_forwarded, FALSE), "
               "COALESCE(f.is_draft, FALSE), COALESCE(f.is_archived, FALSE) FROM messages m ") +
           (sqlite ? "NOT INDEXED " : "") +
           "LEFT JOIN message_flags f ON f.email = m.email AND f.message_id = m.id "
           "WHERE m.email = ? AND m.id > ? ORDER BY m.id ASC LIMIT " +
           std::to_string(kExportPage);
}

}  // namespace

Result<void> forEachExportPage(sql::Queryable& q, const std::string& owner, const ExportPage& page) {
    std::vector<ExportMessage> buffer;
    buffer.reserve(kExportPage);
    const std::string sql = exportPageSQL(q.isSQLite());
    // Paging goes by the last id seen instead of an OFFSET, so rows deleted between two pages
    // shift nothing. With 1200 messages and pages of 500 the lists hold 500, 500 and 200, and the
    // short one ends the loop.
    int64_t after = 0;
    for (;;) {
        buffer.clear();
        QM_TRY_ASSIGN(auto rows, q.query(sql, {owner, after}));
        for (;;) {
            QM_TRY_ASSIGN(auto more, rows.next());
            if (!more) break;
            ExportMessage m;
            if (auto r = rows.scan(m.id, m.messageID, m.threadID, m.inReplyTo, m.subject, m.fromAddress, m.fromName,
                                   m.toAddress, m.ccAddress, m.replyTo, m.date, m.size, m.hasAttachments, m.bodyText,
                                   m.bodyHTML, m.internalDate, m.read, m.starred, m.answered, m.forwarded, m.draft,
                                   m.archived);
                !r)
                return failWith("scan message: ", r.error());
            buffer.push_back(std::move(m));
        }
        // Reached when the mailbox is empty or its size is an exact multiple of the page: after
        // 1000 messages the third query finds nothing, and the callback is not called with an
        // empty list.
        if (buffer.empty()) return {};
        const int64_t first = buffer.front().id, last = buffer.back().id;
        QM_TRY_ASSIGN(auto links, q.select<int64_t, int64_t>("SELECT message_id, label_id FROM message_labels "
                                                             "WHERE email = ? AND message_id BETWEEN ? AND ? "
                                                             "ORDER BY message_id, label_id",
                                                             {owner, first, last}));
        // A merge of two lists sorted by message id, so `at` moves forward and never back. With
        // messages 10 and 12 and links for 10, 11 and 12, the link of 11 moves `at` to 12, matches
        // nothing and is dropped; the link of 12 then finds its message. Without the ORDER BY of
        // both queries links would be lost.
        size_t at = 0;
        for (const auto& [messageID, labelID] : links) {
            while (at < buffer.size() && buffer[at].id < messageID) ++at;
            if (at < buffer.size() && buffer[at].id == messageID) buffer[at].labelIDs.push_back(labelID);
        }
        after = last;
        QM_TRY(page(buffer));
        // The length is read after the callback has run: it may move texts out of the messages but
        // must leave the list's length as it was, or the export would end early.
        if (buffer.size() < static_cast<size_t>(kExportPage)) return {};
    }
}

Result<std::unordered_map<std::string, int64_t>> messageIDsAmong(sql::Queryable& q, const std::string& owner,
                                                                 std::span<const std::string> headers) {
    // One statement text for every group: the last group is padded with
    // NULLs, which match no row.
    constexpr size_t kGroup = 64;
    // Built once, on the first call, with kGroup placeholders after the owner's.
    static const std::string sql = [] {
        std::string s = "SELECT message_id, id FROM messages WHERE email = ? AND message_id IN (?";
        for (size_t i = 1; i < kGroup; ++i) s += ", ?";
        return s + ")";
    }();
    std::unordered_map<std::string, int64_t> out;
    std::vector<sql::Value> args;
    // 130 headers make three statements: two of 64, and one of 2 headers with 62 NULLs. No
    // headers, no statement.
    for (size_t at = 0; at < headers.size(); at += kGroup) {
        args.clear();
        args.emplace_back(owner);
        for (size_t i = at; i < at + kGroup; ++i)
            args.push_back(i < headers.size() ? sql::Value(boundedText(headers[i], kMessageIDBytes)) : sql::Value());
        QM_TRY_ASSIGN(auto rows, q.query(sql, args));
        for (;;) {
            QM_TRY_ASSIGN(auto more, rows.next());
            if (!more) break;
            std::string header;
            int64_t id = 0;
            QM_TRY(rows.scan(header, id));
            // A new entry starts at 0, below any stored id, so the larger id wins whatever order
            // the rows arrive in.
            auto& kept = out[std::move(header)];
            kept = std::max(kept, id);
        }
    }
    // Rows the collation matched in another case stay under their own text,
    // which no caller asks for.
    return out;
}

// A folder whose value is NULL is left out, so a caller sees it just like a folder that was never
// synchronised.
Result<std::unordered_map<std::string, int64_t>> uidValidities(sql::Queryable& q, const std::string& owner) {
    std::unordered_map<std::string, int64_t> out;
    QM_TRY_ASSIGN(auto rows, q.select<std::string, int64_t>("SELECT mailbox, uid_validity FROM sync_state "
                                                            "WHERE email = ? AND uid_validity IS NOT NULL",
                                                            {owner}));
    for (auto& [mailbox, validity] : rows) out[std::move(mailbox)] = validity;
    return out;
}

namespace {

// A missing text becomes NULL while an empty one stays empty, so the two remain distinct in the
// table.
sql::Value text(const std::optional<std::string>& s) { return s ? sql::Value(*s) : sql::Value(); }
sql::Value time(const std::optional<sql::Time>& t) { return t ? sql::Value(*t) : sql::Value(); }

// Whether every header text is within its bound already (an import cuts
// them when it reads the file): then the row needs no copy.
bool withinBounds(const ImportedMessage& m) {
    // A text of exactly maxBytes fits. The fields checked here must be the ones boundHeaderTexts
    // cuts: one missing here would be stored uncut whenever the others fit.
    const auto fits = [](const std::optional<std::string>& s, size_t maxBytes) { return !s || s->size() <= maxBytes; };
    const auto listFits = [](const std::optional<std::string>& s) { return !s || addressListWithinBounds(*s); };
    return fits(m.messageID, kMessageIDBytes) && fits(m.threadID, kMessageIDBytes) &&
           fits(m.inReplyTo, kMessageIDBytes) && fits(m.subject, kSubjectBytes) && fits(m.fromAddress, kAddressBytes) &&
           fits(m.fromName, kNameBytes) && fits(m.replyTo, kAddressBytes) && listFits(m.toAddress) &&
           listFits(m.ccAddress);
}

}  // namespace

void boundHeaderTexts(ImportedMessage& m) {
    const auto cut = [](std::optional<std::string>& s, size_t maxBytes) {
        if (s) boundText(*s, maxBytes);
    };
    cut(m.messageID, kMessageIDBytes);
    cut(m.threadID, kMessageIDBytes);
    cut(m.inReplyTo, kMessageIDBytes);
    cut(m.subject, kSubjectBytes);
    cut(m.fromAddress, kAddressBytes);
    cut(m.fromName, kNameBytes);
    cut(m.replyTo, kAddressBytes);
    // Address lists have a cutting function of their own, not the plain byte cut of the single
    // texts. Bodies are not bounded here.
    for (auto* list : {&m.toAddress, &m.ccAddress})
        if (*list) **list = boundedAddressList(**list);
}

Result<int64_t> insertImportedMessage(sql::Queryable& q, const std::string& owner, const ImportedMessage& given) {
    // `row` points at the caller's message or at the cut copy, so a message within its bounds,
    // bodies included, is not copied. `bounded` is declared out here because it must outlive the
    // block that fills it.
    ImportedMessage bounded;
    const ImportedMessage* row = &given;
    if (!withinBounds(given)) {
        bounded = given;
        boundHeaderTexts(bounded);
        row = &bounded;
    }
    const ImportedMessage& m = *row;
    // The import carries no Bcc, so bcc_address takes the literal '[]' and has no argument; the
    // values that follow it are bound one place earlier than their column's position.
    QM_TRY_ASSIGN(auto r, q.exec("INSERT INTO messages (email, message_id, thread_id, in_reply_to, subject, "
                                 "from_address, from_name, to_address, cc_address, bcc_address, reply_to, date, size, "
                                 "has_attachments, body_text, body_html, internal_date) "
                                 "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, '[]', ?, ?, ?, ?, ?, ?, ?)",
                                 {owner, text(m.messageID), text(m.threadID), text(m.inReplyTo), text(m.subject),
                                  text(m.fromAddress), text(m.fromName), text(m.toAddress), text(m.ccAddress),
                                  text(m.replyTo), time(m.date), m.size, m.hasAttachments, text(m.bodyText),
                                  text(m.bodyHTML), time(m.internalDate)}));
    // Flags, links and mappings are keyed by this id, so a missing one fails here instead of
    // leaving rows that name no message.
    if (r.lastInsertId <= 0) return fail("no id for the inserted message");
    return r.lastInsertId;
}

Result<void> upsertImportedFlags(sql::Queryable& q, const std::string& owner, int64_t messageID,
                                 const ImportedFlags& f) {
    // The counters depend on is_read, is_starred and is_archived, so the caller runs this inside a
    // counted change to keep them right.
    QM_TRY(
        q.exec("INSERT INTO message_flags (email, message_id, is_read, is_starred, is_answered, is_forwarded, "
               "is_draft, is_archived) VALUES (?, ?, ?, ?, ?, ?, ?, ?) ON DUPLICATE KEY UPDATE "
               "is_read = VALUES(is_read), is_starred = VALUES(is_starred), is_answered = VALUES(is_answered), "
               "is_forwarded = VALUES(is_forwarded), is_draft = VALUES(is_draft), is_archived = VALUES(is_archived)",
               {owner, messageID, f.read, f.starred, f.answered, f.forwarded, f.draft, f.archived}));
    return {};
}

Result<void> insertImportedLabel(sql::Queryable& q, const std::string& owner, int64_t messageID, int64_t labelID) {
    // IGNORE makes a repeated label of the same message a no-op. A new link changes label_counts,
    // so this too belongs inside a counted change.
    QM_TRY(q.exec("INSERT IGNORE INTO message_labels (email, message_id, label_id) VALUES (?, ?, ?)",
                  {owner, messageID, labelID}));
    return {};
}

Result<void> upsertImportedMapping(sql::Queryable& q, const std::string& owner, int64_t messageID,
                                   const std::string& mailbox, std::optional<int64_t> uid, bool current) {
    // With UID 17 stored, an import without a UID keeps 17 and one with 20 stores 20; is_current
    // is overwritten in both cases. Mappings are not part of the counters.
    QM_TRY(
        q.exec("INSERT INTO message_mailboxes (email, message_id, mailbox, uid, is_current) VALUES (?, ?, ?, ?, ?) "
               "ON DUPLICATE KEY UPDATE uid = COALESCE(VALUES(uid), uid), is_current = VALUES(is_current)",
               {owner, messageID, mailbox, uid ? sql::Value(*uid) : sql::Value(), current}));
    return {};
}

}  // namespace quillmar::db
