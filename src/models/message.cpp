#include "models/message.h"

namespace quillmar::models {

namespace {

// A stored "null" means no list, the same as a missing one.
Json addressList(const std::string& text) {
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
    if (m.spamScore) j["spam_score"] = *m.spamScore;
    if (m.isSpam) j["is_spam"] = true;
}

void to_json(Json& j, const Message& m) {
    to_json(j, static_cast<const MessageListItem&>(m));
    j["body_text"] = m.bodyText;
    j["body_html"] = m.bodyHTML;
    j["body_fetched"] = m.bodyFetched;
    j["reply_to"] = m.replyTo;
    j["in_reply_to"] = m.inReplyTo;
    if (!m.spamReasons.empty()) j["spam_reasons"] = m.spamReasons;
}

void to_json(Json& j, const MailboxCount& c) { j = Json{{"mailbox", c.mailbox}, {"count", c.count}}; }

}  // namespace quillmar::models
