// One request as handlers see it: nothing of the server library shows here.
#pragma once

#include "platform/http/headers.h"
#include "platform/result.h"

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quillmar::sql {
class ReadScope;
}

namespace quillmar::http {

struct FormFile {
    std::string field;
    std::string fileName;
    std::string contentType;
    std::uint64_t size = 0;
    // Small parts are held in memory; large ones spill to a temporary file
    // that lives as long as the request.
    std::string data;
    std::filesystem::path spillPath;

    Result<std::string> read() const;
};

struct Form {
    std::vector<std::pair<std::string, std::string>> values;
    std::vector<FormFile> files;

    // The first value of the field, empty when absent.
    std::string value(std::string_view name) const;
    bool has(std::string_view name) const;
    const FormFile* file(std::string_view name) const;
};

// Who a request acts as, filled by the layer that signed it in (the session
// cookie, an API key) for the handlers after it; empty when nothing did.
struct Delegation {
    std::string delegatorEmail;            // the delegating account, as the request named it
    std::string originalEmail;             // the signed-in user (the delegate)
    std::vector<std::string> permissions;  // as stored: "read", "edit", "send"; older rows "compose", "reply"
};

struct RequestContext {
    std::string email;         // the mailbox acted on: the delegator's when a delegation applies
    std::string sessionEmail;  // the signed-in user's own address
    bool isAdmin = false;
    std::optional<Delegation> delegation;  // made once per request, never changed afterwards
    // The read that signed the request in, for the handler's own reads where
    // its route shares it; null elsewhere. Let go of when the handler
    // returns; the read itself ends once the answer is handed to the socket.
    std::shared_ptr<sql::ReadScope> reads;
};

struct FormLimits {
    std::uint64_t maxMemoryBytes = 1 << 20;  // parts larger than this spill to disk
    std::filesystem::path tempDir;           // empty: the system's
};

class Request {
public:
    std::string method;    // as sent, e.g. "GET"
    std::string target;    // the raw request target
    std::string rawPath;   // the target's path, still percent-encoded
    std::string path;      // the decoded path
    std::string rawQuery;  // after '?', without it; empty when none
    Headers headers;
    std::string remoteAddress;  // the peer's IP address, without port
    std::uint16_t remotePort = 0;

    // The body when it was small enough to keep in memory; otherwise
    // bodyFile names a temporary file holding it (removed after the request).
    std::string body;
    std::filesystem::path bodyFile;
    std::uint64_t bodySize = 0;

    std::string_view header(std::string_view name) const { return headers.get(name); }
    std::optional<std::string> cookie(std::string_view name) const;
    // The same, as a view into the request's Cookie field.
    std::optional<std::string_view> cookieView(std::string_view name) const;

    // The first value of a query parameter, decoded; empty when absent.
    std::string query(std::string_view name) const;
    bool hasQuery(std::string_view name) const;
    std::vector<std::pair<std::string, std::string>> queryPairs() const;

    // The whole body as text (reads bodyFile when it spilled).
    Result<std::string> bodyText() const;
    // application/x-www-form-urlencoded or multipart/form-data bodies; the
    // query's pairs follow the body's, so a body value is found first. Other
    // content types give the query's pairs alone.
    Result<Form> form(FormLimits limits = {}) const;

    bool fromLoopback() const;

    // Removes the file once this request and every copy of it are gone
    // (spilled form parts, a body held on disk).
    void ownTempFile(std::filesystem::path file) const;

    RequestContext context;

private:
    struct TempFiles;
    mutable std::shared_ptr<TempFiles> tempFiles_;
};

// Percent-decoding of a query component: '+' is a space.
std::string decodeQueryComponent(std::string_view s);
// Form encoding: letters, digits and "-_.~" kept, space as '+', the rest %XX.
std::string encodeQueryComponent(std::string_view s);
std::vector<std::pair<std::string, std::string>> parseQuery(std::string_view raw);
// Pairs in the form encoding, joined with '&'.
std::string encodeQuery(const std::vector<std::pair<std::string, std::string>>& pairs);
// Percent-decoding of a path: '+' stays '+'. Nothing when a '%' is not
// followed by two hexadecimal digits.
std::optional<std::string> decodePath(std::string_view s);
// Escapes what may not stand in a URL path; '/' is kept.
std::string encodePath(std::string_view s);

}  // namespace quillmar::http
