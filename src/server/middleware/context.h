// The request context that the session middleware (or the API-key layer)
// fills for the handlers after it: the mailbox acted on, the signed-in user,
// the admin flag and any delegation. Handlers ask through the accessors and
// never read the cookie.
#pragma once

#include "platform/http/request.h"
#include "platform/sql/pool.h"

#include <memory>

#include <optional>
#include <string>

namespace quillmar::middleware {

// Made per request, never changed afterwards.
using DelegationContext = http::Delegation;

// The mailbox the request acts on: the delegator's when a delegation applies,
// else the signed-in user's. Empty when nothing signed the request in.
std::string getEmail(const http::Request& req);
// The signed-in user's own address, or empty.
std::string getSessionEmail(const http::Request& req);
bool getIsAdmin(const http::Request& req);
std::optional<DelegationContext> getDelegation(const http::Request& req);
// What a handler reads through: the session check's read scope where the
// route shares it (a write through it ends the read first, so later reads
// see the write), else the current pool.
Result<std::shared_ptr<sql::Queryable>> readDb(const http::Request& req);

}  // namespace quillmar::middleware
