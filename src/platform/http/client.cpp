/*
 * Sends one HTTP request over a fresh connection and returns the whole answer. fetch resolves the
 * host, connects, writes and reads in turn, running each asynchronous step to its end on a private
 * io_context, so the caller simply blocks. The handlers leave their result in one shared error
 * code, which is checked before the next step starts. Exceptions from the libraries come back as
 * errors too.
 */
#include "platform/http/client.h"

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>

namespace quillmar::http {

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using tcp = asio::ip::tcp;

// Only Beast's own timeout error gets the kind Timeout, so callers can tell a slow peer from a
// broken connection.
std::unexpected<Error> failure(std::string_view step, const beast::error_code& ec) {
    bool timeout = ec == beast::error::timeout;
    return fail("http client: " + std::string(step) + ": " + ec.message(),
                timeout ? ErrorKind::Timeout : ErrorKind::Other);
}

}  // namespace

Result<ClientResponse> fetch(const ClientOptions& options, const ClientRequest& request) {
    try {
        asio::io_context ioc;
        beast::tcp_stream stream(ioc);
        beast::error_code ec;

        tcp::resolver resolver(ioc);
        auto endpoints = resolver.resolve(options.host, std::to_string(options.port), ec);
        if (ec) return failure("connect " + options.host, ec);

        // tcp_stream applies its deadline to asynchronous operations only, which is why a blocking
        // function uses them.
        stream.expires_after(options.connectTimeout);
        stream.async_connect(endpoints, [&](beast::error_code e, const tcp::endpoint&) { ec = e; });
        ioc.run();
        // run leaves the context stopped once its work is done; without restart the next run would
        // return at once and the write would never happen.
        ioc.restart();
        if (ec) return failure("connect " + options.host + ":" + std::to_string(options.port), ec);

        bhttp::request<bhttp::string_body> req;
        req.version(11);
        req.method_string(request.method);
        req.target(request.target);
        for (const auto& [name, value] : request.headers.items()) {
            // The caller's framing fields are dropped, since prepare_payload sets them from the
            // actual body and a stale length would garble the message.
            if (equalsIgnoreCase(name, "Content-Length") || equalsIgnoreCase(name, "Transfer-Encoding")) continue;
            // insert keeps repeated fields of the same name, where set would replace the earlier
            // one.
            req.insert(name, value);
        }
        if (!request.headers.has("Host"))
            req.set(bhttp::field::host, options.host + ":" + std::to_string(options.port));
        if (!request.headers.has("Connection")) req.set(bhttp::field::connection, "close");
        req.body() = request.body;
        // Must follow the body assignment, because it measures the body.
        req.prepare_payload();

        stream.expires_after(options.readTimeout);
        bhttp::async_write(stream, req, [&](beast::error_code e, std::size_t) { ec = e; });
        ioc.run();
        ioc.restart();
        if (ec) return failure("send", ec);

        beast::flat_buffer buffer;
        bhttp::response_parser<bhttp::string_body> parser;
        // Allows 1048576 bytes of header. A header or body over its limit ends as a "read" error,
        // not as a cut-off answer.
        parser.header_limit(1 << 20);
        parser.body_limit(options.maxBodyBytes);
        // An answer to HEAD may state a length but carries no body; without skip the parser would
        // wait for those bytes.
        if (request.method == "HEAD") parser.skip(true);
        stream.expires_after(options.readTimeout);
        bhttp::async_read(stream, buffer, parser, [&](beast::error_code e, std::size_t) { ec = e; });
        ioc.run();
        if (ec) return failure("read", ec);

        auto& msg = parser.get();
        ClientResponse out;
        out.status = int(msg.result_int());
        out.reason = std::string(msg.reason());
        // Fields are added one by one, so repeated names stay separate entries.
        for (const auto& f : msg) out.headers.add(f.name_string(), f.value());
        out.body = std::move(msg.body());
        beast::error_code ignored;
        // The answer is complete by now, so a failed shutdown does not matter.
        stream.socket().shutdown(tcp::socket::shutdown_both, ignored);
        return out;
    } catch (const std::exception& e) {
        return fail("http client: " + std::string(e.what()));
    }
}

}  // namespace quillmar::http
