#include "server/middleware/context.h"

namespace quillmar::middleware {

std::string getEmail(const http::Request& req) { return req.context.email; }

std::string getSessionEmail(const http::Request& req) { return req.context.sessionEmail; }

bool getIsAdmin(const http::Request& req) { return req.context.isAdmin; }

std::optional<DelegationContext> getDelegation(const http::Request& req) { return req.context.delegation; }

}  // namespace quillmar::middleware
