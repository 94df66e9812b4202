// The request context that the session middleware fills for the handlers
// after it: the mailbox acted on, the signed-in user, the admin flag and any
// delegation. Handlers ask through the accessors and never read the cookie.
#pragma once

#include "platform/http/request.h"

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quillmar::middleware {

// Made per request, never changed afterwards.
struct DelegationContext {
    std::string delegatorEmail;  // the delegating account, as the request named it
    std::string originalEmail;   // the signed-in user (the delegate)
    std::vector<std::string> permissions;  // as stored: "read", "edit", "send"; older rows "compose", "reply"
};

// Request value keys. Every layer that signs a request in (the session
// cookie, API keys) fills the same keys.
namespace keys {
inline constexpr std::string_view email = "email";                  // std::string
inline constexpr std::string_view sessionEmail = "session_email";   // std::string
inline constexpr std::string_view isAdmin = "is_admin";             // bool
inline constexpr std::string_view delegation = "delegation";        // DelegationContext
}  // namespace keys

// The mailbox the request acts on: the delegator's when a delegation applies,
// else the signed-in user's. Empty when nothing signed the request in.
std::string getEmail(const http::Request& req);
// The signed-in user's own address, or empty.
std::string getSessionEmail(const http::Request& req);
bool getIsAdmin(const http::Request& req);
std::optional<DelegationContext> getDelegation(const http::Request& req);

}  // namespace quillmar::middleware
