// One message: its page in the app shell, the fragment the shell swaps in,
// the message as JSON, its raw header block, and its attachments.
#pragma once

#include "config/config.h"
#include "platform/http/request.h"
#include "platform/http/response.h"
#include "platform/result.h"
#include "sync/body_fetch.h"
#include "web/sanitized_bodies.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

namespace quillmar::handlers {

// The mail server reads of the view; tests put their own in.
struct MessageFetch {
    std::function<Result<sync::MessageBody>(const std::string& email, const std::string& password,
                                            const config::Config& cfg, int64_t messageID)>
        body = sync::fetchMessageBody;
    std::function<Result<std::string>(const std::string& email, const std::string& password, const config::Config& cfg,
                                      int64_t messageID)>
        headers = sync::fetchMessageHeaders;
    // Each view's own record of the messages fetched again for their empty bodies.
    std::function<bool(int64_t messageID)> refetchEmpty =
        [retries = std::make_shared<sync::EmptyBodyRetries>()](int64_t id) { return retries->firstTime(id); };
};

// The image type the bytes begin with (png, jpeg, gif, webp), else empty.
std::string_view sniffImageType(std::string_view bytes);

// A Content-Disposition value of RFC 6266: an ASCII `filename` with quotes
// and backslashes escaped and a `filename*` in UTF-8 when the name needs it.
std::string contentDisposition(std::string_view kind, std::string_view filename);

// Whether a back link may go to this path: only a list of this site's mailbox.
bool isMailboxPath(std::string_view url);

class MessageViewHandler {
public:
    // With `bodies`, the safe forms of the bodies shown are kept there for
    // the next views.
    explicit MessageViewHandler(const config::Config& cfg, MessageFetch fetch = {},
                                std::shared_ptr<web::SanitizedBodies> bodies = {});

    void messageDetail(http::Request& req, http::Response& res);
    void messageDetailFragment(http::Request& req, http::Response& res);
    void messageJSON(http::Request& req, http::Response& res);
    void messageHeaders(http::Request& req, http::Response& res);
    void serveAttachment(http::Request& req, http::Response& res);

private:
    const config::Config& cfg_;
    MessageFetch fetch_;
    std::shared_ptr<web::SanitizedBodies> bodies_;
};

}  // namespace quillmar::handlers
