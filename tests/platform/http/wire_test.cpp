/*
 * Checks the text of a response head byte for byte: each table row pairs a set of headers and a
 * HeadShape with the exact string renderHead must return. The rows run from a plain answer through
 * hostile headers to a protocol switch, a huge length and chunked output. A row that fails does
 * not stop the later ones.
 */
#include "platform/http/wire.h"

#include <gtest/gtest.h>

namespace quillmar::http {
namespace {

TEST(RenderHeadTest, Table) {
    Headers typed;
    typed.add("Content-Type", "application/json");
    typed.add("Cache-Control", "no-cache, no-store, must-revalidate");
    Headers hostile;
    // A line break in a name or value must not start a header of its own.
    hostile.add("X-Note", "one\r\nSet-Cookie: stolen=1\n");
    hostile.add("X-Na\rme", "v");
    hostile.add("Content-Length", "999");      // framing is ours
    hostile.add("transfer-encoding", "gzip");  // in any letter case
    hostile.add("x-content-type-options", "nosniff");
    Headers connection;
    // Kept for status 101 and dropped for 200, where the shape alone decides the Connection line.
    connection.add("Connection", "upgrade");
    struct Case {
        const Headers& headers;
        // In order: the status, the HTTP minor version, whether the connection stays open, an
        // optional body length and whether the body is chunked. {299, 0, true, nullopt, true}
        // needs an explicit keep-alive, which the 1.1 rows leave out.
        HeadShape shape;
        std::string want;
    } cases[] = {
        {typed,
         {200, 1, true, 166, false},
         "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nCache-Control: no-cache, no-store, must-revalidate\r\n"
         "X-Content-Type-Options: nosniff\r\nContent-Length: 166\r\n\r\n"},
        {hostile,
         {404, 1, false, 0, false},
         "HTTP/1.1 404 Not Found\r\nX-Note: oneSet-Cookie: stolen=1\r\nX-Name: v\r\n"
         "x-content-type-options: nosniff\r\nConnection: close\r\nContent-Length: 0\r\n\r\n"},
        {connection,
         {101, 1, true, std::nullopt, false},
         "HTTP/1.1 101 Switching Protocols\r\nConnection: upgrade\r\nX-Content-Type-Options: nosniff\r\n\r\n"},
        {connection,
         {200, 0, false, 18446744073709551615ull, false},
         "HTTP/1.1 200 OK\r\nX-Content-Type-Options: nosniff\r\nConnection: close\r\n"
         "Content-Length: 18446744073709551615\r\n\r\n"},
        {typed,
         {299, 0, true, std::nullopt, true},
         "HTTP/1.1 299 Status\r\nContent-Type: application/json\r\nCache-Control: no-cache, no-store, must-revalidate\r\n"
         "X-Content-Type-Options: nosniff\r\nConnection: keep-alive\r\nTransfer-Encoding: chunked\r\n\r\n"},
    };
    for (const auto& c : cases) EXPECT_EQ(renderHead(c.headers, c.shape), c.want) << c.want;
}

}  // namespace
}  // namespace quillmar::http
