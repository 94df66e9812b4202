// The compose page, sending, scheduled mail and the outbox view.
#pragma once

#include "config/config.h"
#include "platform/http/request.h"
#include "platform/http/response.h"
#include "platform/result.h"
#include "platform/sql/pool.h"
#include "platform/task_group.h"
#include "smtp/message.h"
#include "smtp/sender.h"

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quillmar::handlers {

// Stores a sent message in the sender's IMAP Sent folder.
using SentCopy = std::function<Result<void>(const std::string& email, const std::string& password,
                                            const config::Config& cfg, std::string_view rawMessage)>;

// Total size of the files one message may carry, decoded.
inline constexpr size_t kMaxAttachmentBytes = 25u << 20;

// The HTML with each "/api/attachments/<id>" reference to an image of one of
// the owner's messages turned into "cid:" and an inline part (one part per
// attachment however often it is named). A reference that cannot be embedded
// stays as it was; the others are embedded all the same, and `errors` names
// each failure.
struct Reembedded {
    std::string html;
    std::vector<smtp::Attachment> parts;
    std::vector<std::string> errors;
};
Reembedded reembedAttachmentImages(sql::Queryable& q, const std::string& email, const std::string& html);

// The same references turned into data URIs, for a message sent later: the
// stored HTML then carries its images, which the message builder embeds.
Reembedded inlineAttachmentImages(sql::Queryable& q, const std::string& email, const std::string& html);

class ComposeHandler {
public:
    using Clock = std::function<std::chrono::system_clock::time_point()>;
    // Sent copies run in `tasks`; without one the handler keeps a group of
    // its own, waited for when it goes.
    ComposeHandler(const config::Config& cfg, SentCopy sentCopy, smtp::SenderOptions senderOptions = {}, Clock now = {},
                   std::shared_ptr<TaskGroup> tasks = nullptr);

    void page(http::Request& req, http::Response& res);
    void send(http::Request& req, http::Response& res);
    void schedule(http::Request& req, http::Response& res);
    void listScheduled(http::Request& req, http::Response& res);
    void cancelScheduled(http::Request& req, http::Response& res);
    void rescheduleScheduled(http::Request& req, http::Response& res);
    void outboxPage(http::Request& req, http::Response& res);
    void outboxFragment(http::Request& req, http::Response& res);

    // Sent-folder appends still running, for tests that wait for them.
    int pendingSentCopies() const;

private:
    const config::Config& cfg_;
    SentCopy sentCopy_;
    smtp::Sender sender_;
    Clock now_;
    std::shared_ptr<std::atomic<int>> copies_;
    std::shared_ptr<TaskGroup> tasks_;
};

}  // namespace quillmar::handlers
