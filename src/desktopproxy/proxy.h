// The reverse proxy between the desktop window and the loopback server. On
// the way in it adds the persisted session cookie, rebuilds a JSON body the
// web view lost from X-QM-Body-Mirror and sends a session-less start page to
// the sign-in page; on the way out it records authToken changes and turns a
// redirect of a page navigation into a page that moves by script.
#pragma once

#include "desktopproxy/session.h"
#include "platform/http/request.h"
#include "platform/http/response.h"

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace quillmar::desktopproxy {

struct ProxyOptions {
    std::string host = "127.0.0.1";
    std::uint16_t port = 0;
    // Put on every forwarded request, replacing what the page sent: the
    // process's secret for the routes only the desktop window may reach.
    std::vector<std::pair<std::string, std::string>> headers;
    std::chrono::milliseconds timeout{120000};
};

// The request handler; `session` may be null (nothing persisted).
http::Handler newProxy(ProxyOptions options, std::shared_ptr<Session> session);

// The answer's side on its own: records authToken changes in the session
// and rewrites the redirect of a page navigation (GET, no HX-Request, not
// asking for JSON, not a script's fetch) into a 200 page.
void rewriteRedirect(const http::Request& request, http::Response& response, Session* session);

// Decimal digits, "-" first when negative.
std::string itoa(int64_t n);

}  // namespace quillmar::desktopproxy
