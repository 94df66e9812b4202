// A small blocking HTTP/1.1 client, enough for a reverse proxy in front of our
// own loopback server: plain http, one request per connection, no redirects
// followed, every answer header kept (several Set-Cookie included).
#pragma once

#include "platform/http/headers.h"
#include "platform/result.h"

#include <chrono>
#include <cstdint>
#include <string>

namespace quillmar::http {

struct ClientOptions {
    std::string host = "127.0.0.1";
    std::uint16_t port = 80;
    std::chrono::milliseconds connectTimeout{5000};
    // For sending the request and for each wait on the answer.
    std::chrono::milliseconds readTimeout{60000};
    std::uint64_t maxBodyBytes = 1ull << 30;
};

struct ClientRequest {
    std::string method = "GET";
    std::string target = "/";  // path and query
    Headers headers;           // Host is added when absent; framing fields are ours
    std::string body;
};

struct ClientResponse {
    int status = 0;
    std::string reason;
    Headers headers;
    std::string body;
};

// Errors: "http client: connect ...", "http client: send ...",
// "http client: read ..."; a timeout has the kind Timeout.
Result<ClientResponse> fetch(const ClientOptions& options, const ClientRequest& request);

}  // namespace quillmar::http
