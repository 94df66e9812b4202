// A message as the lists show it, a message as its view shows it, and the
// per-folder count record.
#pragma once

#include "models/json_forms.h"
#include "models/label.h"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace quillmar::models {

// One row of any message list (label views and search results alike).
struct MessageListItem {
    int64_t id = 0;
    std::string email;
    std::string messageID;
    std::string threadID;
    std::string subject;
    std::string fromAddress;
    std::string fromName;
    // The stored address lists as JSON text; empty means none (written as null).
    std::string toAddress;
    std::string ccAddress;
    std::optional<Time> date;
    std::optional<Time> internalDate;
    int64_t size = 0;
    bool hasAttachments = false;
    bool isRead = false;
    bool isStarred = false;
    bool isAnswered = false;
    bool isForwarded = false;
    bool isDraft = false;
    bool isArchived = false;
    std::vector<Label> labels;     // left out of JSON when empty
    std::optional<int> spamScore;  // left out when absent; 0 is written
    bool isSpam = false;           // left out when false
};

// `labels`, `spam_score` and `is_spam` are left out under their rules.
void to_json(Json& j, const MessageListItem& m);
// The list as json::compact writes json(rows), without building that value:
// a search answers a page of them.
void appendJson(std::string& out, const std::vector<MessageListItem>& rows);

// One message whole; the list fields stand at the top level in JSON.
struct Message : MessageListItem {
    std::string bodyText;
    std::string bodyHTML;
    bool bodyFetched = false;
    std::string replyTo;
    std::string inReplyTo;
    std::string spamReasons;  // the verdict's reasons (JSON list text); left out when empty
};

void to_json(Json& j, const Message& m);

// One IMAP folder of a user and the number of messages currently in it.
struct MailboxCount {
    std::string mailbox;
    int64_t count = 0;
};

void to_json(Json& j, const MailboxCount& c);

// One folder mapping of a message, as the mailbox export streams it. No JSON form.
struct MailboxMapping {
    int64_t messageID = 0;
    std::string mailbox;
    std::optional<int64_t> uid;
    bool current = false;
};

}  // namespace quillmar::models
