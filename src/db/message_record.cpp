/*
 * Reads and changes single messages of one mailbox, keeping the body, flags, labels and mailbox
 * places of a message in separate tables. Every statement is limited by the owner as well as the
 * message id, so an id from another mailbox matches nothing. Plain column writes go straight
 * through execOn. Most flag and label changes go through countedChange or countedStatement, which
 * take the owner and id beside the work. Where a caller passes a further step, it runs last on the
 * same transaction, after the writes made here. Reads keep database errors apart from absence,
 * which comes back as an empty optional, an empty string, false or an empty vector.
 */
#include "db/message_record.h"

#include "db/exec.h"
#include "db/header_bounds.h"

#include "db/labels.h"
#include "db/mailbox_counters.h"
#include "db/message_list.h"
#include "db/spam_scores.h"

namespace quillmar::db {

namespace {

// Only the link row is deleted; the label itself stays, since DELETE names ml alone. The label is
// found by slug within the statement, so no label id has to be looked up first. A message outside
// the inbox matches nothing, which makes repeating this harmless. Arguments are owner, then
// message id.
constexpr std::string_view kRemoveInboxLabel =
    "DELETE ml FROM message_labels ml JOIN labels l ON l.id = ml.label_id "
    "WHERE ml.email = ? AND ml.message_id = ? AND l.slug = 'inbox'";

}  // namespace

// An empty optional means no row for this owner and id. The join with message_flags is an inner
// one, so a message without a flags row also reads as absent.
Result<std::optional<models::Message>> getMessage(sql::Queryable& q, const std::string& owner, int64_t messageID) {
    // Cells are picked by position below, so adding, removing or moving a column here means
    // renumbering the indexes of both the list part and the scans.
    auto rows = q.query(
        "SELECT m.id, m.email, m.message_id, m.thread_id, m.subject, m.from_address, m.from_name, m.to_address, "
        "m.cc_address, m.reply_to, m.in_reply_to, m.date, m.internal_date, m.size, m.has_attachments, "
        "m.body_text, m.body_html, m.body_fetched, mf.is_read, mf.is_starred, mf.is_answered, mf.is_forwarded, "
        "mf.is_draft, mf.is_archived "
        "FROM messages m JOIN message_flags mf ON mf.message_id = m.id AND mf.email = m.email "
        "WHERE m.email = ? AND m.id = ?",
        {owner, messageID});
    if (!rows) return std::unexpected(rows.error());
    QM_TRY_ASSIGN(auto more, rows->next());
    if (!more) return std::optional<models::Message>{};

    // The list columns in list order, so that one scan fills the list part.
    const auto& c = rows->row();
    // The gaps are the cells a list row does not have: 9 and 10 (reply_to, in_reply_to) and 15 to
    // 17 (the bodies and body_fetched). That leaves 19 of the 24 cells, so is_read, cell 18 here,
    // becomes cell 13 of the list. The order has to match what scanListRow expects.
    std::vector<sql::Value> list{c[0],  c[1],  c[2],  c[3],  c[4],  c[5],  c[6],  c[7],  c[8], c[11],
                                 c[12], c[13], c[14], c[18], c[19], c[20], c[21], c[22], c[23]};
    QM_TRY_ASSIGN(auto item, scanListRow(list));
    models::Message m;
    // Fills just the inherited list part; the fields that Message adds are set one by one below.
    static_cast<models::MessageListItem&>(m) = std::move(item);
    // Optionals let these columns be NULL; a NULL text ends as an empty string and a NULL
    // body_fetched as false.
    std::optional<std::string> replyTo, inReplyTo, bodyText, bodyHTML;
    std::optional<bool> bodyFetched;
    // Read from the row in place: copying the cells first would copy the bodies twice more.
    for (auto r : {sql::scanInto(c[9], replyTo), sql::scanInto(c[10], inReplyTo), sql::scanInto(c[15], bodyText),
                   sql::scanInto(c[16], bodyHTML), sql::scanInto(c[17], bodyFetched)}) {
        // All five scans have run by the time the loop starts; the first failure in column order
        // is the one returned.
        if (!r) return std::unexpected(r.error());
    }
    // Moved, not copied: a body can be megabytes.
    m.replyTo = std::move(replyTo).value_or("");
    m.inReplyTo = std::move(inReplyTo).value_or("");
    m.bodyText = std::move(bodyText).value_or("");
    m.bodyHTML = std::move(bodyHTML).value_or("");
    m.bodyFetched = bodyFetched.value_or(false);
    // Every cell must have been read by this point, because c can refer to the row held by the
    // result being dropped.
    rows = {};  // hand the connection back before the next read

    // The message reads fine without its verdict.
    if (auto verdict = getSpamScoreRow(q, owner, messageID); verdict && *verdict) {
        // Reached only when the read succeeded and found a row. On an error or a missing verdict
        // the three fields keep their defaults and the message is still returned.
        m.spamScore = (*verdict)->score;
        m.isSpam = (*verdict)->isSpam;
        m.spamReasons = (*verdict)->reasons;
    }
    return std::optional<models::Message>(std::move(m));
}

// Both bodies and the fetched mark change in one statement, so the mark cannot be set while old
// bodies remain. Empty texts count as fetched too.
Result<void> setMessageBody(sql::Queryable& q, std::string_view owner, int64_t messageID, std::string_view bodyText,
                            std::string_view bodyHTML) {
    return execOn(q, "UPDATE messages SET body_text = ?, body_html = ?, body_fetched = TRUE WHERE email = ? AND id = ?",
                  {bodyText, bodyHTML, owner, messageID});
}

// A missing message and a NULL column both give an empty string, so a caller cannot tell them
// apart here; only a failed read is an error.
Result<std::string> getRawHeaders(sql::Queryable& q, const std::string& owner, int64_t messageID) {
    QM_TRY_ASSIGN(auto one, q.selectOne<std::optional<std::string>>(
                                "SELECT raw_headers FROM messages WHERE email = ? AND id = ?", {owner, messageID}));
    if (!one) return std::string();
    return std::get<0>(*one).value_or("");
}

Result<void> updateMessageHeaders(sql::Queryable& q, const std::string& owner, int64_t messageID,
                                  const std::string& subject, const std::string& fromName) {
    // Each text passes through boundedText with its own byte limit before it is bound.
    return execOn(q, "UPDATE messages SET subject = ?, from_name = ? WHERE email = ? AND id = ?",
                  {boundedText(subject, kSubjectBytes), boundedText(fromName, kNameBytes), owner, messageID});
}

Result<void> markMessageRead(sql::Queryable& q, const std::string& owner, int64_t messageID, bool read,
                             const TxStep& also) {
    // The span covers the one id held in this function's parameter, so it is valid only until the
    // call returns.
    return countedChange(q, owner, std::span<const int64_t>(&messageID, 1), [&](sql::Tx& tx) -> Result<void> {
        if (auto r = execOn(tx, "UPDATE message_flags SET is_read = ? WHERE email = ? AND message_id = ?",
                            {read, owner, messageID});
            !r)
            return r;
        // Runs after the update, so the step sees the new flag through tx, and its error becomes
        // the error of the whole change.
        return runStep(also, tx);
    });
}

Result<void> setMessageStarred(sql::Queryable& q, const std::string& owner, int64_t messageID, bool starred,
                               const TxStep& also) {
    return countedChange(q, owner, std::span<const int64_t>(&messageID, 1), [&](sql::Tx& tx) -> Result<void> {
        if (auto r = execOn(tx, "UPDATE message_flags SET is_starred = ? WHERE email = ? AND message_id = ?",
                            {starred, owner, messageID});
            !r)
            return r;
        return runStep(also, tx);
    });
}

// Returns the new state, or an empty optional when the owner has no such message. In that case
// nothing is written and the extra step does not run.
Result<std::optional<bool>> toggleMessageStarred(sql::Queryable& q, const std::string& owner, int64_t messageID,
                                                 const StarredStep& also) {
    std::optional<bool> now;
    auto r = countedChange(q, owner, std::span<const int64_t>(&messageID, 1), [&](sql::Tx& tx) -> Result<void> {
        now.reset();  // a retried transaction reads afresh
        // The row is locked by the counted change already; read under that lock.
        QM_TRY_ASSIGN(auto row, tx.selectOne<std::optional<bool>>(
                                    "SELECT mf.is_starred FROM message_flags mf "
                                    "JOIN messages m ON m.id = mf.message_id AND m.email = mf.email "
                                    "WHERE mf.email = ? AND mf.message_id = ? FOR UPDATE",
                                    {owner, messageID}));
        if (!row) return {};
        // A NULL flag counts as not starred, so it toggles to true; a stored 1 toggles to false.
        const bool starred = !std::get<0>(*row).value_or(false);
        if (auto w = execOn(tx, "UPDATE message_flags SET is_starred = ? WHERE email = ? AND message_id = ?",
                            {starred, owner, messageID});
            !w)
            return w;
        if (also)
            if (auto step = also(tx, starred); !step) return step;
        // Set only once the write and the step have both succeeded. If the change still fails
        // afterwards, the error is returned below and this value is dropped.
        now = starred;
        return {};
    });
    if (!r) return std::unexpected(r.error());
    return now;
}

// Works in both directions and touches the flag alone: unlike archiveMessage it leaves the inbox
// label in place and takes no further step.
Result<void> setMessageArchived(sql::Queryable& q, const std::string& owner, int64_t messageID, bool archived) {
    return countedStatement(q, owner, messageID,
                            "UPDATE message_flags SET is_archived = ? WHERE email = ? AND message_id = ?",
                            {archived, owner, messageID});
}

// A missing flags row and a NULL flag both read as not archived.
Result<bool> isMessageArchived(sql::Queryable& q, std::string_view owner, int64_t messageID) {
    QM_TRY_ASSIGN(auto one,
                  q.selectOne<std::optional<bool>>(
                      "SELECT is_archived FROM message_flags WHERE email = ? AND message_id = ?", {owner, messageID}));
    return one && std::get<0>(*one).value_or(false);
}

// For a caller that already holds a transaction. It sets the flag and nothing else: the inbox
// label stays, and the call does not go through countedChange as archiveMessage does.
Result<void> setArchived(sql::Tx& tx, std::string_view email, int64_t messageID) {
    return execOn(tx, "UPDATE message_flags SET is_archived = 1 WHERE email = ? AND message_id = ?",
                  {email, messageID});
}

// Archiving is two writes in one transaction, setting the flag and taking the message out of the
// inbox, followed by the caller's step.
Result<void> archiveMessage(sql::Queryable& q, const std::string& owner, int64_t messageID, const TxStep& also) {
    return countedChange(q, owner, std::span<const int64_t>(&messageID, 1), [&](sql::Tx& tx) -> Result<void> {
        if (auto r = execOn(tx, "UPDATE message_flags SET is_archived = TRUE WHERE email = ? AND message_id = ?",
                            {owner, messageID});
            !r)
            return r;
        if (auto r = execOn(tx, kRemoveInboxLabel, {owner, messageID}); !r) return r;
        return runStep(also, tx);
    });
}

// Moves the message to the trash label instead of removing its row: the inbox link goes, a trash
// link is added, and links to other labels stay.
Result<void> deleteMessage(sql::Queryable& q, const std::string& owner, int64_t messageID, const TxStep& also) {
    QM_TRY_ASSIGN(auto trash, getLabelBySlug(q, owner, "trash"));
    // Without a trash label the message is left unchanged, inbox link included, but the caller's
    // step still runs in a transaction of its own.
    if (!trash) return inTransaction(q, [&](sql::Queryable& q) { return runStep(also, q); });
    int64_t trashID = trash->id;
    return countedChange(q, owner, std::span<const int64_t>(&messageID, 1), [&](sql::Tx& tx) -> Result<void> {
        if (auto r = execOn(tx, kRemoveInboxLabel, {owner, messageID}); !r) return r;
        // Through the owner's message row, so that an unknown or foreign id
        // links nothing (and trips no foreign key on either engine).
        if (auto r = execOn(tx,
                            "INSERT IGNORE INTO message_labels (email, message_id, label_id) "
                            "SELECT m.email, m.id, ? FROM messages m WHERE m.email = ? AND m.id = ?",
                            {trashID, owner, messageID});
            !r)
            return r;
        return runStep(also, tx);
    });
}

Result<void> setRawHeaders(sql::Queryable& q, std::string_view owner, int64_t messageID, std::string_view headers) {
    return execOn(q, "UPDATE messages SET raw_headers = ? WHERE email = ? AND id = ?", {headers, owner, messageID});
}

namespace {

// onlyCurrent is pasted into the SQL as text, so it must be a fixed fragment that is empty or
// begins with " AND", never caller data. Rows come in id order, and a NULL uid is given as 0.
Result<std::vector<models::MessageMailbox>> mappingsOf(sql::Queryable& q, std::string_view owner, int64_t messageID,
                                                       std::string_view onlyCurrent) {
    auto rows = q.select<std::string, int64_t>(
        std::string("SELECT mailbox, COALESCE(uid, 0) FROM message_mailboxes WHERE email = ? AND message_id = ?") +
            std::string(onlyCurrent) + " ORDER BY id",
        {owner, messageID});
    if (!rows) return std::unexpected(rows.error());
    std::vector<models::MessageMailbox> out;
    out.reserve(rows->size());
    for (auto& [mailbox, uid] : *rows) out.push_back({std::move(mailbox), uid});
    return out;
}

}  // namespace

Result<std::vector<models::MessageMailbox>> getMessageMappings(sql::Queryable& q, std::string_view owner,
                                                               int64_t messageID) {
    return mappingsOf(q, owner, messageID, "");
}

Result<std::vector<models::MessageMailbox>> getCurrentMessagePlaces(sql::Queryable& q, std::string_view owner,
                                                                    int64_t messageID) {
    // A NULL is_current counts as current, so only rows explicitly marked otherwise are left out.
    return mappingsOf(q, owner, messageID, " AND COALESCE(is_current, 1) = 1");
}

Result<std::string> getMessageIDHeader(sql::Queryable& q, std::string_view owner, int64_t messageID) {
    QM_TRY_ASSIGN(auto one, q.selectOne<std::optional<std::string>>(
                                "SELECT message_id FROM messages WHERE email = ? AND id = ?", {owner, messageID}));
    if (!one) return std::string();
    return std::get<0>(*one).value_or("");
}

// With no ORDER BY, which mapping is returned is up to the database when a message has several.
// Rows that are no longer current qualify too, and a uid of 0 can stand for NULL.
Result<std::optional<models::MessageMailbox>> getAnyMessageMapping(sql::Queryable& q, std::string_view owner,
                                                                   int64_t messageID) {
    auto row = q.selectOne<std::string, int64_t>(
        "SELECT mailbox, COALESCE(uid, 0) FROM message_mailboxes WHERE email = ? AND message_id = ? LIMIT 1",
        {owner, messageID});
    if (!row) return std::unexpected(row.error());
    if (!*row) return std::optional<models::MessageMailbox>{};
    auto& [mailbox, uid] = **row;
    return std::optional<models::MessageMailbox>(models::MessageMailbox{std::move(mailbox), uid});
}

}  // namespace quillmar::db
