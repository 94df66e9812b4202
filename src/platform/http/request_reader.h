// Reading one request of the HTTP server: the head (parsed from what has
// arrived, with its deadline only when it needs more reads), the checks of
// its target and framing, and the body (its limit, the route's admission,
// then memory or a spill file within its deadline).
#pragma once

#include "platform/http/connection.h"
#include "platform/http/headers.h"
#include "platform/http/request.h"
#include "platform/http/response.h"
#include "platform/http/server.h"

#include <boost/beast/http/basic_parser.hpp>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

namespace quillmar::http::detail {

// Collects the head into our own Headers: the library's field container
// refuses values above 64 KiB, and one of our headers can be 128 KiB long.
class RequestParser : public boost::beast::http::basic_parser<true> {
public:
    // `recycled`: a field list whose storage the head's fields may use.
    explicit RequestParser(std::uint64_t maxHeaderBytes, Headers recycled = {});

    // Where body bytes go once the head has been read; false stops reading.
    std::function<bool(std::string_view)> sink;
    std::string method, target;
    int version = 11;
    Headers headers;

private:
    void on_request_impl(boost::beast::http::verb, beast::string_view methodStr, beast::string_view tgt, int v,
                         beast::error_code&) override;
    void on_response_impl(int, beast::string_view, int, beast::error_code&) override {}
    void on_field_impl(boost::beast::http::field, beast::string_view name, beast::string_view value,
                       beast::error_code& ec) override;
    void on_header_impl(beast::error_code&) override { headDone_ = true; }
    void on_body_init_impl(const boost::optional<std::uint64_t>&, beast::error_code&) override {}
    std::size_t on_body_impl(beast::string_view body, beast::error_code& ec) override;
    void on_chunk_header_impl(std::uint64_t, beast::string_view ext, beast::error_code& ec) override;
    std::size_t on_chunk_body_impl(std::uint64_t, beast::string_view body, beast::error_code& ec) override;
    void on_finish_impl(beast::error_code&) override {}

    bool headDone_ = false;
    std::size_t trailerBytes_ = 0;
    std::size_t extensionBytes_ = 0;
    std::uint64_t chunks_ = 0;
    std::uint64_t chunkBytes_ = 0;
};

// Waits, idle, for the first byte of the next request, within the
// connection's idle limit rather than a timer of this read. False when the
// connection ended.
asio::awaitable<bool> awaitRequest(Conn& c);

// Parses the head from what has arrived, without waiting: true once it is
// complete or refused (the parser's error in ec), false when more must be read.
bool headFromBuffer(Conn& c, RequestParser& p, beast::error_code& ec);

// Parses the head from what has arrived; a head that needs more reads must
// be complete within `headTimeout` of the first of them. The parser's error;
// none once the head is complete.
asio::awaitable<beast::error_code> readHead(const std::shared_ptr<Conn>& conn, RequestParser& p,
                                            std::chrono::milliseconds headTimeout);

// Answers a head that could not be read: 431, 408 or 400; nothing to a
// client that left.
asio::awaitable<void> refuseHead(Conn& c, const beast::error_code& ec);

// The request of a complete head. False for a target or framing that is
// refused with 400: a path that does not decode or holds a control byte,
// a coding other than chunked, a missing or doubled Host.
bool takeHead(RequestParser& p, const Conn& c, Request& req);

// The route's admission of a body, run as a handler.
using Admit = std::function<bool(Request& req, Response& refusal)>;

// The body of the request: refused above the route's limit (413) or by the
// admission, a 100 Continue when asked for, then read. False when the
// connection is answered and ends.
asio::awaitable<bool> receiveBody(const std::shared_ptr<Conn>& conn, RequestParser& p, const ServerOptions& options,
                                  Request& req, int minor, const Admit& admit);

}  // namespace quillmar::http::detail
