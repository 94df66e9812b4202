// The event-stream route: the stream is opened, registered with the hub and
// left to the hub's producers and timer; the handler itself returns at once.
#pragma once

#include "config/config.h"
#include "models/message.h"
#include "platform/http/request.h"
#include "platform/http/response.h"
#include "platform/result.h"
#include "sse/hub.h"

#include <nlohmann/json.hpp>

#include <functional>
#include <string>
#include <vector>

namespace quillmar::sse {

inline constexpr int kCatchUpLimit = 50;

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

// The catch-up form of a missed message (no spam score, unlike the live event).
nlohmann::json catchUpMessage(const models::MessageListItem& m, const std::string& streamEmail);

// Serves one stream for the address; an empty address is 401. `verify`, when
// given, is asked at each heartbeat; false ends the stream with auth_expired.
void handleSSE(Hub& hub, http::Request& req, http::Response& res, const std::string& address,
               const SessionCheck& verify, const DelegatorLookup& lookup = readingDelegators);

class SSEHandler {
public:
    // Without a configuration the stream never ends for session reasons. The
    // hub must outlive the handler.
    SSEHandler(const config::Config* cfg, Hub& hub) : cfg_(cfg), hub_(hub) {}

    void operator()(http::Request& req, http::Response& res) const;
    bool sessionVerifier(const http::Request& req) const;

private:
    const config::Config* cfg_;
    Hub& hub_;
};

}  // namespace quillmar::sse
