// The list's actions on many chosen messages at once: archive, trash, read
// and unread, add and remove a label. One store transaction, one queued IMAP
// change and one event per request, whatever the number of messages.
#pragma once

#include "platform/http/request.h"
#include "platform/http/response.h"
#include "server/handlers/change_events.h"

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

namespace quillmar::handlers {

struct BulkRequest {
    std::vector<int64_t> messageIDs;
    bool isRead = true;
    int64_t labelID = 0;
};

class BulkHandler {
public:
    explicit BulkHandler(HubRef hub) : hub_(std::move(hub)) {}

    void archive(http::Request& req, http::Response& res);
    void remove(http::Request& req, http::Response& res);
    void markRead(http::Request& req, http::Response& res);
    void addLabel(http::Request& req, http::Response& res);
    void removeLabel(http::Request& req, http::Response& res);

    // The decoded body; none when it has already answered the refusal.
    static std::optional<BulkRequest> parseRequest(const http::Request& req, http::Response& res);

private:
    template <class Change>
    void run(http::Request& req, http::Response& res, std::string_view failure, std::string_view countKey,
             Change change);

    HubRef hub_;
};

}  // namespace quillmar::handlers
