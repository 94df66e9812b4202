/*
 * Hands the request context to handlers as copies, and picks the database reader for them.
 */
#include "server/middleware/context.h"

#include "db/handle.h"

namespace quillmar::middleware {

std::string getEmail(const http::Request& req) { return req.context.email; }

std::string getSessionEmail(const http::Request& req) { return req.context.sessionEmail; }

bool getIsAdmin(const http::Request& req) { return req.context.isAdmin; }

std::optional<DelegationContext> getDelegation(const http::Request& req) { return req.context.delegation; }

Result<std::shared_ptr<sql::Queryable>> readDb(const http::Request& req) {
    // Shares ownership, so the pointer stays valid after the session layer resets the context's
    // own. Without a scope, a pool error goes back to the caller.
    if (req.context.reads) return std::shared_ptr<sql::Queryable>(req.context.reads);
    QM_TRY_ASSIGN(auto pool, db::currentPool());
    return std::shared_ptr<sql::Queryable>(std::move(pool));
}

}  // namespace quillmar::middleware
