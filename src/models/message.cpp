/*
 * Writes messages as JSON, either as a json value for one row or a full message, or as text
 * appended directly for a list of rows. The direct form follows the json value by hand: keys stand
 * in alphabetical order, and members that may be left out are tested at their sorted place. A
 * change to the row's members has to be made in both forms.
 */
#include "models/message.h"

#include "platform/json.h"

namespace quillmar::models {

namespace {

// A stored "null" means no list, the same as a missing one.
Json addressList(const std::string& text) {
    // rawJson would give null for these as well, but this spares parsing the text "null".
    if (text.empty() || text == "null") return nullptr;
    return rawJson(text);
}

}  // namespace

void to_json(Json& j, const MessageListItem& m) {
    j = Json{
        {"id", m.id},
        {"email", m.email},
        {"message_id", m.messageID},
        {"thread_id", m.threadID},
        {"subject", m.subject},
        {"from_address", m.fromAddress},
        {"from_name", m.fromName},
        {"to_address", addressList(m.toAddress)},
        {"cc_address", addressList(m.ccAddress)},
        {"date", nullableTime(m.date)},
        {"internal_date", nullableTime(m.internalDate)},
        {"size", m.size},
        {"has_attachments", m.hasAttachments},
        {"is_read", m.isRead},
        {"is_starred", m.isStarred},
        {"is_answered", m.isAnswered},
        {"is_forwarded", m.isForwarded},
        {"is_draft", m.isDraft},
        {"is_archived", m.isArchived},
    };
    if (!m.labels.empty()) j["labels"] = m.labels;
    // Tested for presence, not value: a score of 0 is written, an unset one has no key.
    if (m.spamScore) j["spam_score"] = *m.spamScore;
    if (m.isSpam) j["is_spam"] = true;
}

namespace {

// The text counterpart of nullableTime; "Time" before "Valid" is the sorted order.
void appendTime(std::string& out, const std::optional<Time>& t) {
    json::ObjectWriter(out).text("Time", timeText(t)).flag("Valid", t.has_value()).close();
}

// Has to give the same members as the label's to_json, including an unread_count that is left out
// at zero.
void appendLabel(std::string& out, const Label& l) {
    json::ObjectWriter w(out);
    w.text("color", l.color)
        .text("email", l.email)
        .integer("id", l.id)
        .flag("is_hidden", l.isHidden)
        .flag("is_system", l.isSystem)
        .text("name", l.name);
    // member returns the output string ready for the value, so a second writer can put the nested
    // object there. It must be closed before w adds anything more.
    json::ObjectWriter(w.member("parent_id"))
        .integer("Int64", l.parentID.value_or(0))
        .flag("Valid", l.parentID.has_value())
        .close();
    w.text("slug", l.slug).integer("sort_order", l.sortOrder);
    if (l.unreadCount != 0) w.integer("unread_count", l.unreadCount);
    w.close();
}

}  // namespace

void appendJson(std::string& out, const std::vector<MessageListItem>& rows) {
    // An estimate to save reallocations, not a limit: the string still grows past it. Two rows
    // with 100 bytes each of subject and address lists reserve 2 + 2 * 740 = 1482 bytes beyond
    // what is already held.
    size_t size = out.size() + 2;
    for (const auto& m : rows) size += m.subject.size() + m.toAddress.size() + m.ccAddress.size() + 640;
    out.reserve(size);
    // Keys in the order the json value holds them.
    out.push_back('[');
    for (size_t i = 0; i < rows.size(); ++i) {
        const MessageListItem& m = rows[i];
        if (i > 0) out.push_back(',');
        json::ObjectWriter w(out);
        // A stored list goes through the json value, which sorts its keys
        // and writes its own escapes.
        w.member("cc_address") += json::compact(addressList(m.ccAddress));
        appendTime(w.member("date"), m.date);
        w.text("email", m.email)
            .text("from_address", m.fromAddress)
            .text("from_name", m.fromName)
            .flag("has_attachments", m.hasAttachments)
            .integer("id", m.id);
        appendTime(w.member("internal_date"), m.internalDate);
        w.flag("is_answered", m.isAnswered)
            .flag("is_archived", m.isArchived)
            .flag("is_draft", m.isDraft)
            .flag("is_forwarded", m.isForwarded)
            .flag("is_read", m.isRead);
        // "is_spam" sorts between "is_read" and "is_starred", so the chain of flags is broken here
        // for the test.
        if (m.isSpam) w.flag("is_spam", true);
        w.flag("is_starred", m.isStarred);
        if (!m.labels.empty()) {
            // The array is put together by hand in the output, and w must not add a member until
            // its bracket is closed.
            std::string& labels = w.member("labels");
            labels.push_back('[');
            for (size_t k = 0; k < m.labels.size(); ++k) {
                if (k > 0) labels.push_back(',');
                appendLabel(labels, m.labels[k]);
            }
            labels.push_back(']');
        }
        w.text("message_id", m.messageID).integer("size", m.size);
        // "spam_score" sorts after "size" and before "subject".
        if (m.spamScore) w.integer("spam_score", *m.spamScore);
        w.text("subject", m.subject).text("thread_id", m.threadID);
        w.member("to_address") += json::compact(addressList(m.toAddress));
        w.close();
    }
    out.push_back(']');
}

void to_json(Json& j, const Message& m) {
    // The cast picks the row's overload; without it this function would call itself without end.
    // The call comes first because it assigns a whole new object to j, which would drop keys set
    // earlier.
    to_json(j, static_cast<const MessageListItem&>(m));
    j["body_text"] = m.bodyText;
    j["body_html"] = m.bodyHTML;
    j["body_fetched"] = m.bodyFetched;
    j["reply_to"] = m.replyTo;
    j["in_reply_to"] = m.inReplyTo;
    // Left out when empty, unlike the body and reply members above, which keep their keys.
    if (!m.spamReasons.empty()) j["spam_reasons"] = m.spamReasons;
}

void to_json(Json& j, const MailboxCount& c) { j = Json{{"mailbox", c.mailbox}, {"count", c.count}}; }

}  // namespace quillmar::models
