// Acting for another account: which account a request names, whether a stored
// grant covers what the route needs.
#pragma once

#include "platform/http/request.h"
#include "server/middleware/context.h"

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quillmar::middleware {

// What a route needs of a delegation when a request acts for another account;
// Never: the route always acts as the signed-in user.
enum class Need { Read, Edit, Send, Never };

// The words of a stored permission list; empty for an empty value or anything
// that is not a JSON array of texts.
std::vector<std::string> parsePerms(std::string_view stored);

// Each word grants only itself, except that the older "compose" and "reply"
// grant Send. Never is granted by nothing.
bool grants(const std::vector<std::string>& permissions, Need need);

// The delegation the request names for the signed-in address: the query
// parameter `email` when it names another account, else the account segment
// of a /mailbox/<account>/... path. None when it names no other account or
// that account granted nothing (the denial is logged).
std::optional<DelegationContext> resolveDelegation(const http::Request& req, const std::string& email);

// The denial line for the account the request names (query or path form);
// error empty stands for none.
void logDelegationDenied(const http::Request& req, const std::string& email, std::string_view error, bool exists);

}  // namespace quillmar::middleware
