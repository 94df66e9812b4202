/*
 * Checks resolveStream() on a numeric address, which needs no name server, and on a name the
 * resolver refuses.
 */
#include "platform/resolve.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>

namespace quillmar::net {
namespace {

using namespace std::chrono_literals;

TEST(ResolveStream, GivesStreamAddressesWithThePort) {
    auto found = resolveStream("127.0.0.1", 1143, std::chrono::steady_clock::now() + 5s);
    ASSERT_TRUE(found.has_value()) << found.error().message;
    // Checked before a is dereferenced below.
    ASSERT_NE(found->get(), nullptr);
    const addrinfo* a = found->get();
    EXPECT_EQ(a->ai_family, AF_INET);
    EXPECT_EQ(a->ai_socktype, SOCK_STREAM);
    // The cast is right only for AF_INET, which is checked above. Port and address are stored in
    // network byte order, so both are converted before comparing.
    const auto* in = reinterpret_cast<const sockaddr_in*>(a->ai_addr);
    EXPECT_EQ(ntohs(in->sin_port), 1143);
    EXPECT_EQ(ntohl(in->sin_addr.s_addr), INADDR_LOOPBACK);
}

TEST(ResolveStream, AMalformedNameIsTheResolversError) {
    // Refused before any query is sent, so the answer does not depend on the network.
    auto found = resolveStream("", 1143, std::chrono::steady_clock::now() + 5s);
    ASSERT_FALSE(found.has_value());
    EXPECT_FALSE(found.error().message.empty());
    // A refusal has to be distinguishable from running out of time, the other way a lookup with a
    // deadline can end.
    EXPECT_FALSE(found.error().is(ErrorKind::Timeout));
}

}  // namespace
}  // namespace quillmar::net
