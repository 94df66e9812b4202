// The whole HTTP interface: every path, who may call it, what it needs of a
// delegation, and the operation that answers it.
#pragma once

#include "app/services.h"
#include "config/config.h"
#include "platform/http/router.h"
#include "server/handlers/desktop_config.h"
#include "server/middleware/auth.h"

#include <cstdint>
#include <string>
#include <vector>

namespace quillmar::app {

// Admin: behind the session, and only for a user with the admin flag; the
// router refuses everyone else before the route's own checks.
enum class Access { None, Session, APIKey, Admin };

struct RouteEntry {
    std::string path;
    Access access = Access::Session;
    middleware::Need need = middleware::Need::Never;
    // Refuses GET and HEAD: the route changes stored state or sends mail.
    bool changesState = false;
    // Empty while the operation is still to be built: the route answers 501
    // {"error":"not built yet"} behind its access and method checks.
    http::Handler handler;
    // On a changing route, what GET and HEAD get instead of 405: the read of
    // the same resource.
    http::Handler reads = {};
    // The largest body taken; 0 gives the table's default for the route.
    std::uint64_t maxBodyBytes = 0;
    // The one method that makes the change: POST, or DELETE where the page sends that.
    std::string_view changeMethod = "POST";
    // Shared: the GET and HEAD handler reads through middleware::readDb in
    // the session check's read (see middleware::Reads).
    middleware::Reads sessionReads = middleware::Reads::Own;
};

// Bodies of routes that take no upload: forms and JSON of a few fields.
inline constexpr std::uint64_t kSmallBodyBytes = 1ull << 20;
// Routes that carry files or whole messages.
inline constexpr std::uint64_t kUploadBodyBytes = 32ull << 20;

// `gate` is what the desktop mail-server settings route asks of a request.
// The handlers keep what they use of `services`.
std::vector<RouteEntry> routeTable(config::Config& cfg, const Services& services, const std::string& dataDir,
                                   const handlers::DesktopGate& gate = {});

// Registers the table on one router; every entry gets its access wrapper.
http::Router buildRouter(config::Config& cfg, const Services& services, const std::string& dataDir,
                         const handlers::DesktopGate& gate = {});

}  // namespace quillmar::app
