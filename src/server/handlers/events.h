// The event-stream route: the stream is opened, registered with the hub and
// left to the hub's producers and timer; the handler itself returns at once.
// And the markup of a live message row: every new_message event carries the
// row as the list renders it, so the page inserts the list's own row.
#pragma once

#include "config/config.h"
#include "models/message.h"
#include "platform/http/request.h"
#include "platform/http/response.h"
#include "platform/result.h"
#include "sse/hub.h"
#include "sync/events.h"

#include <nlohmann/json.hpp>

#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace quillmar::handlers {

inline constexpr int kCatchUpLimit = 50;

// The list row of one message as the list template renders it in the view
// `view` (a label slug); empty when the template cannot be rendered (logged).
std::string renderMessageRow(const models::MessageListItem& row, std::string_view view);

// The new_message event of a row in the view, with its markup as "html".
nlohmann::json newMessageEvent(const models::MessageListItem& row, const std::string& email, std::string_view view);

// Gives every new_message event that reaches `next` without markup the row's
// markup; other events pass as they are. New mail arrives in the inbox: its
// row is the inbox's, or the spam view's when it was filed as spam.
class RowMarkupSink final : public sync::EventSink {
public:
    explicit RowMarkupSink(sync::EventSinkRef next) : next_(std::move(next)) {}
    void publish(const std::string& email, const std::string& type, const nlohmann::json& data) override;
    // The next sink's, with the same markup added.
    std::optional<sync::Parker> parkerFor(const std::string& email) override;

private:
    sync::EventSinkRef next_;
};

// true while the session behind the request is still valid.
using SessionCheck = std::function<bool(const http::Request&)>;

// The users who delegated their mailbox to this one with at least "read",
// in the store's order.
using DelegatorLookup = std::function<Result<std::vector<std::string>>(const std::string& email)>;
Result<std::vector<std::string>> readingDelegators(const std::string& email);

// The addresses a stream of `email` listens on: its own, then each reading
// delegator that is neither empty nor the address itself. A failed lookup is
// logged and leaves the address alone.
std::vector<std::string> streamAddresses(const std::string& email, const DelegatorLookup& lookup);

// Serves one stream for the address; an empty address is 401. `verify`, when
// given, is asked at each heartbeat; false ends the stream with auth_expired.
// The stream first catches up its `mailbox` view: given a list's mark of the
// store (`since`), with one sync_progress count of the view's messages stored
// after it; otherwise with the messages above `lastId`.
void handleSSE(sse::Hub& hub, http::Request& req, http::Response& res, const std::string& address,
               const SessionCheck& verify, const DelegatorLookup& lookup = readingDelegators);

class SSEHandler {
public:
    // Without a configuration the stream never ends for session reasons. The
    // hub must outlive the handler.
    SSEHandler(const config::Config* cfg, sse::Hub& hub) : cfg_(cfg), hub_(hub) {}

    void operator()(http::Request& req, http::Response& res) const;
    bool sessionVerifier(const http::Request& req) const;

private:
    const config::Config* cfg_;
    sse::Hub& hub_;
};

}  // namespace quillmar::handlers
