/*
 * Builds the text that frames an HTTP/1.x answer: the head in one string, then the pieces of a
 * chunked body. renderHead copies the handler's fields through appendClean, leaves out those that
 * describe the body's length or the connection's end where the shape decides them, and writes its
 * own instead. A body sent after a chunked head has to go through appendChunk, or the client
 * cannot find its end.
 */
#include "platform/http/wire.h"

#include <fmt/format.h>

#include <charconv>
#include <iterator>

namespace quillmar::http {

// A status missing from the table still gets a phrase, so 418 is sent as "418 Status".
std::string_view reasonPhrase(int status) {
    switch (status) {
        case 100: return "Continue";
        case 101: return "Switching Protocols";
        case 200: return "OK";
        case 201: return "Created";
        case 202: return "Accepted";
        case 204: return "No Content";
        case 206: return "Partial Content";
        case 301: return "Moved Permanently";
        case 302: return "Found";
        case 303: return "See Other";
        case 304: return "Not Modified";
        case 307: return "Temporary Redirect";
        case 308: return "Permanent Redirect";
        case 400: return "Bad Request";
        case 401: return "Unauthorized";
        case 403: return "Forbidden";
        case 404: return "Not Found";
        case 405: return "Method Not Allowed";
        case 408: return "Request Timeout";
        case 409: return "Conflict";
        case 410: return "Gone";
        case 411: return "Length Required";
        case 412: return "Precondition Failed";
        case 413: return "Request Entity Too Large";
        case 415: return "Unsupported Media Type";
        case 416: return "Requested Range Not Satisfiable";
        case 422: return "Unprocessable Entity";
        case 429: return "Too Many Requests";
        case 431: return "Request Header Fields Too Large";
        case 500: return "Internal Server Error";
        case 501: return "Not Implemented";
        case 502: return "Bad Gateway";
        case 503: return "Service Unavailable";
        case 504: return "Gateway Timeout";
        default: return "Status";
    }
}

bool bodyless(int status) { return (status >= 100 && status < 200) || status == 204 || status == 304; }

namespace {

// Runs without a line break, nearly always the whole text, in one piece; a
// plain loop, as find_first_of looks each byte up in the set with a call.
void appendClean(std::string& out, std::string_view s) {
    // start marks the first byte not yet copied; "a\r\nb" is appended as "a", an empty run and
    // "b". Without this a value holding a line break could add header lines of its own.
    std::size_t start = 0;
    for (std::size_t i = 0; i < s.size(); ++i) {
        if (s[i] != '\r' && s[i] != '\n') continue;
        out.append(s.data() + start, i - start);
        start = i + 1;
    }
    out.append(s.data() + start, s.size() - start);
}

template <class N>
void appendNumber(std::string& out, N n) {
    char digits[24];
    auto [end, ec] = std::to_chars(digits, digits + sizeof digits, n);
    (void)ec;  // 24 digits hold any 64-bit number
    out.append(digits, end);
}

bool framing(std::string_view name) {
    return equalsIgnoreCase(name, "Content-Length") || equalsIgnoreCase(name, "Transfer-Encoding");
}

}  // namespace

std::string renderHead(const Headers& headers, const HeadShape& shape) {
    std::string out;
    // 128 covers the status line and our own fields; the 4 per field are ": " and CRLF.
    std::size_t size = 128;
    for (const auto& [name, value] : headers.items()) size += name.size() + value.size() + 4;
    out.reserve(size);
    out += "HTTP/1.1 ";
    appendNumber(out, shape.status);
    out.push_back(' ');
    out += reasonPhrase(shape.status);
    out += "\r\n";
    bool connectionSet = false, sniffSet = false;
    for (const auto& [name, value] : headers.items()) {
        if (framing(name)) continue;
        sniffSet = sniffSet || equalsIgnoreCase(name, "X-Content-Type-Options");
        if (equalsIgnoreCase(name, "Connection")) {
            // Connection: close is written below, so the handler's own field is dropped rather
            // than sent beside it.
            if (!shape.keepAlive) continue;
            connectionSet = true;
        }
        appendClean(out, name);
        out += ": ";
        appendClean(out, value);
        out += "\r\n";
    }
    // Browsers must take every answer as the type it is labelled with.
    if (!sniffSet) out += "X-Content-Type-Options: nosniff\r\n";
    // HTTP/1.1 keeps a connection open unless told otherwise, while an HTTP/1.0 client has to be
    // told that it stays open.
    if (!shape.keepAlive) out += "Connection: close\r\n";
    else if (shape.httpMinor == 0 && !connectionSet) out += "Connection: keep-alive\r\n";
    // Chunked wins when a length is set too, as the two must not be sent together; with neither,
    // no framing field is written.
    if (shape.chunked) {
        out += "Transfer-Encoding: chunked\r\n";
    } else if (shape.contentLength) {
        out += "Content-Length: ";
        appendNumber(out, *shape.contentLength);
        out += "\r\n";
    }
    out += "\r\n";
    return out;
}

void appendChunk(std::string& out, std::string_view data) {
    // The size is in hex without a prefix: 26 bytes give "1a". Empty data gives "0", CRLF, CRLF,
    // which is the chunk that ends the body, so pass it only at the end.
    fmt::format_to(std::back_inserter(out), "{:x}\r\n", data.size());
    out.append(data);
    out += "\r\n";
}

std::string_view trimOWS(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
    return s;
}

}  // namespace quillmar::http
