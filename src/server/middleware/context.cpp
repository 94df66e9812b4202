#include "server/middleware/context.h"

namespace quillmar::middleware {

std::string getEmail(const http::Request& req) {
    const auto* v = req.value<std::string>(keys::email);
    return v ? *v : std::string();
}

std::string getSessionEmail(const http::Request& req) {
    const auto* v = req.value<std::string>(keys::sessionEmail);
    return v ? *v : std::string();
}

bool getIsAdmin(const http::Request& req) {
    const auto* v = req.value<bool>(keys::isAdmin);
    return v && *v;
}

std::optional<DelegationContext> getDelegation(const http::Request& req) {
    const auto* v = req.value<DelegationContext>(keys::delegation);
    if (!v) return std::nullopt;
    return *v;
}

}  // namespace quillmar::middleware
