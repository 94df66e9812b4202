/*
 * Checks the session tokens: their exact form when generated, the tokens that verification accepts
 * or refuses, and the email taken from them. Tokens for the refusals are made by separate test
 * helpers, so they can be expired, altered or signed in another way, which generateToken would not
 * produce. They are passed to verifyToken or resolveEmail together with cfg, whose jwtSecret is
 * the shared state: changing or clearing it must take effect on the next call.
 */
#include "auth/token.h"
#include "support/tokens.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <openssl/evp.h>

#include <chrono>
#include <functional>
#include <string>
#include <vector>

namespace quillmar::auth {
namespace {

using test::b64url;
using test::makeToken;
using test::unb64url;

using Json = nlohmann::json;

// Whole seconds, rounded down, to match the unit of the time claims.
int64_t nowUnix() {
    return std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now()).time_since_epoch().count();
}

// Signs any claims with any secret, so a test can vary one of them and keep the rest of the token
// correct.
std::string hs256(const Json& claims, const std::string& secret) {
    return makeToken(Json{{"alg", "HS256"}, {"typ", "JWT"}}, claims, secret, EVP_sha256());
}

std::vector<std::string> segments(const std::string& token) {
    // Starts with one empty piece and adds one at each dot, so empty segments are kept: "a..b"
    // gives "a", "" and "b".
    std::vector<std::string> out(1);
    for (char c : token) {
        if (c == '.') out.emplace_back();
        else out.back().push_back(c);
    }
    return out;
}

class TokenTest : public ::testing::Test {
protected:
    void SetUp() override { cfg.jwtSecret = kSecret; }
    static constexpr const char* kSecret = "test-session-secret";
    config::Config cfg;
};

TEST_F(TokenTest, GeneratedTokenHasTheFixedFormAndVerifies) {
    // The clock is read on both sides of the call, so iat is checked against a range and a second
    // that ticks over in between does no harm.
    const int64_t before = nowUnix();
    auto token = generateToken("Alice@Example.test", cfg);
    ASSERT_TRUE(token) << token.error().message;
    const int64_t after = nowUnix();

    auto parts = segments(*token);
    ASSERT_EQ(parts.size(), 3u);
    EXPECT_EQ(unb64url(parts[0]), R"({"alg":"HS256","typ":"JWT"})");
    const std::string payload = unb64url(parts[1]);
    // nlohmann::json keeps object keys sorted, so these claims written out again have the order
    // email, exp, iat, which the comparison with a token signed afresh relies on.
    auto claims = Json::parse(payload);
    const int64_t iat = claims.at("iat").get<int64_t>();
    EXPECT_GE(iat, before);
    EXPECT_LE(iat, after);
    // 604800 seconds are 7 days. The whole payload is compared, so an extra claim, another key
    // order or a lower-cased address would fail.
    EXPECT_EQ(payload, fmt::format(R"({{"email":"Alice@Example.test","exp":{},"iat":{}}})", iat + 604800, iat));
    // The same bytes signed independently: the signature is plain HS256.
    EXPECT_EQ(*token, hs256(claims, kSecret));

    auto verified = verifyToken(*token, cfg);
    ASSERT_TRUE(verified) << verified.error().message;
    EXPECT_EQ(verified->email, "Alice@Example.test");
    // The count is compared with Unix seconds without conversion, so the time points in the claims
    // must tick in seconds.
    EXPECT_EQ(verified->expiresAt.time_since_epoch().count(), iat + 604800);
    EXPECT_EQ(verified->issuedAt.time_since_epoch().count(), iat);

    auto email = resolveEmail(*token, cfg);
    ASSERT_TRUE(email) << email.error().message;
    EXPECT_EQ(*email, "Alice@Example.test");
}

// The token is a function and not a string, so it is built just before it is verified and its
// times are relative to that moment.
struct VerifyCase {
    const char* name;
    std::function<std::string()> token;
    const char* error;  // fragment of the expected error; nullptr: accepted
};

TEST_F(TokenTest, VerifyRefusesEveryTokenThatIsNotAValidHS256Token) {
    const std::string secret = kSecret;
    const Json header{{"alg", "HS256"}, {"typ", "JWT"}};
    auto live = [] { return Json{{"email", "bob@example.test"}, {"exp", nowUnix() + 3600}, {"iat", nowUnix()}}; };
    const std::vector<VerifyCase> cases = {
        {"valid", [&] { return hs256(live(), secret); }, nullptr},
        {"no email claim",
         [&] {
             // verifyToken does not insist on an email; a caller that needs one has to look for
             // it.
             return hs256(Json{{"exp", nowUnix() + 60}}, secret);
         },
         nullptr},
        {"fractional expiry",
         [&] {
             // Adding 60.5 makes the claim a floating-point number, which has to be accepted like
             // an integer.
             return hs256(Json{{"exp", nowUnix() + 60.5}}, secret);
         },
         nullptr},
        {"past not-before",
         [&] {
             return hs256(Json{{"exp", nowUnix() + 60}, {"nbf", nowUnix() - 60}}, secret);
         },
         nullptr},
        {"one second past expiry",
         [&] {
             // One second is enough to be refused, so no allowance is made for clocks that differ.
             return hs256(Json{{"email", "b@x"}, {"exp", nowUnix() - 1}}, secret);
         },
         "token is expired"},
        {"expiry is now",
         [&] {
             // The expiry second itself already counts as expired. With exp 1000 the check runs at
             // 1000 or later, so the result does not depend on a tick in between.
             return hs256(Json{{"email", "b@x"}, {"exp", nowUnix()}}, secret);
         },
         "token is expired"},
        {"no expiry",
         [&] {
             return hs256(Json{{"email", "b@x"}}, secret);
         },
         "token has no expiry"},
        {"expiry not a number",
         [&] {
             // A claim of the wrong type is reported as malformed, not as a missing expiry.
             return hs256(Json{{"email", "b@x"}, {"exp", "tomorrow"}}, secret);
         },
         "token is malformed"},
        {"email not a text",
         [&] {
             return hs256(Json{{"email", 5}, {"exp", nowUnix() + 60}}, secret);
         },
         "token is malformed"},
        {"future not-before",
         [&] {
             // The expiry is still good, so only nbf can cause the refusal; 30 seconds leave time
             // for a slow run.
             return hs256(Json{{"exp", nowUnix() + 60}, {"nbf", nowUnix() + 30}}, secret);
         },
         "token is not valid yet"},
        {"wrong secret", [&] { return hs256(live(), "another-secret"); }, "token signature is invalid"},
        {"tampered payload",
         [&] {
             // Header and signature stay as they were and only the payload is exchanged, so the
             // signature no longer covers the bytes it comes with.
             auto parts = segments(hs256(live(), secret));
             Json forged = live();
             forged["email"] = "admin@example.test";
             return parts[0] + "." + b64url(forged.dump()) + "." + parts[2];
         },
         "token signature is invalid"},
        {"tampered signature",
         [&] {
             auto t = hs256(live(), secret);
             // 32 signature bytes take 43 characters, and the last one carries 4 bits of data and
             // 2 unused bits. Most replacements change data, but 'A' to 'B' changes only an unused
             // bit, so the verifier must also refuse a signature that is merely spelled
             // differently.
             t.back() = t.back() == 'A' ? 'B' : 'A';
             return t;
         },
         "token signature is invalid"},
        {"signature with extra text", [&] { return hs256(live(), secret) + "AA"; }, "token signature is invalid"},
        {"alg none",
         [&] {
             return makeToken(Json{{"alg", "none"}, {"typ", "JWT"}}, live(), secret, nullptr);
         },
         "unexpected signing method: none"},
        {"HS512 under the same secret",
         [&] {
             // Accepted: HS512 and HS384 pass as well when the signature fits, so the rule is
             // wider than the test's name says.
             return makeToken(Json{{"alg", "HS512"}, {"typ", "JWT"}}, live(), secret, EVP_sha512());
         },
         nullptr},
        {"HS512 header over an HS256 signature",
         [&] {
             // The digest follows the alg in the header, so a correct HS256 signature does not
             // help under an HS512 header.
             return makeToken(Json{{"alg", "HS512"}, {"typ", "JWT"}}, live(), secret, EVP_sha256());
         },
         "token signature is invalid"},
        {"HS384 under the same secret",
         [&] {
             return makeToken(Json{{"alg", "HS384"}, {"typ", "JWT"}}, live(), secret, EVP_sha384());
         },
         nullptr},
        {"lower-case hs256",
         [&] {
             // The signature is a proper HS256 one; the name alone is refused, as it is compared
             // with regard to case.
             return makeToken(Json{{"alg", "hs256"}, {"typ", "JWT"}}, live(), secret, EVP_sha256());
         },
         "unexpected signing method: hs256"},
        {"RS256 header",
         [&] {
             // The error names the method rather than the signature, so the header is judged
             // first.
             return makeToken(Json{{"alg", "RS256"}, {"typ", "JWT"}}, live(), secret, EVP_sha256());
         },
         "unexpected signing method: RS256"},
        {"no alg",
         [&] {
             return makeToken(Json{{"typ", "JWT"}}, live(), secret, EVP_sha256());
         },
         "unexpected signing method"},
        {"two segments", [&] { return b64url(header.dump()) + "." + b64url(live().dump()); }, "token is malformed"},
        {"four segments", [&] { return hs256(live(), secret) + ".x"; }, "token is malformed"},
        {"header not base64url", [&] { return "*." + segments(hs256(live(), secret))[1] + ".x"; },
         "token is malformed"},
        {"padded segments",
         [&] {
             // Padding changes the signed text too, yet the error is about the form, so decoding
             // is strict and comes before the signature check.
             auto parts = segments(hs256(live(), secret));
             return parts[0] + "==." + parts[1] + "." + parts[2];
         },
         "token is malformed"},
        {"claims not an object",
         [&] {
             // Correctly signed and valid JSON, so only the shape of the claims is left to refuse.
             return makeToken(header, Json::array({1, 2}), secret, EVP_sha256());
         },
         "token is malformed"},
        {"garbage", [] { return std::string("not a token"); }, "token is malformed"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto r = verifyToken(c.token(), cfg);
        if (!c.error) {
            EXPECT_TRUE(r) << r.error().message;
        } else {
            // This ends the whole test at the first token wrongly accepted, because there is no
            // error to read from a success.
            ASSERT_FALSE(r);
            EXPECT_NE(r.error().message.find(c.error), std::string::npos) << r.error().message;
        }
    }
}

TEST_F(TokenTest, ChangingTheSecretInvalidatesEarlierTokens) {
    auto token = generateToken("carol@example.test", cfg);
    ASSERT_TRUE(token);
    // The token is untouched and unexpired; only the key differs, so the secret must be read from
    // cfg at each call and not remembered.
    cfg.jwtSecret = "rotated-secret";
    auto r = verifyToken(*token, cfg);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, "token signature is invalid");
}

TEST_F(TokenTest, ResolveEmail) {
    // A missing token has an error of its own and is not reported as malformed.
    auto empty = resolveEmail("", cfg);
    ASSERT_FALSE(empty);
    EXPECT_EQ(empty.error().message, "no token");

    // A valid token without an email is a success with an empty address, so callers must check the
    // text as well as the result.
    auto noEmail = resolveEmail(hs256(Json{{"exp", nowUnix() + 60}}, kSecret), cfg);
    ASSERT_TRUE(noEmail) << noEmail.error().message;
    EXPECT_EQ(*noEmail, "");

    // The verification error has to come through, so callers can still see that the token expired.
    auto expired = resolveEmail(hs256(Json{{"email", "d@x"}, {"exp", nowUnix() - 1}}, kSecret), cfg);
    ASSERT_FALSE(expired);
    EXPECT_NE(expired.error().message.find("token is expired"), std::string::npos);
}

TEST_F(TokenTest, NoSecretNoTokens) {
    // Made while the secret is still set, to show later that clearing it also ends tokens that
    // were good before.
    auto signedBefore = generateToken("e@x", cfg);
    ASSERT_TRUE(signedBefore);
    cfg.jwtSecret.clear();
    // Without a secret, generation fails rather than signing with an empty key.
    EXPECT_FALSE(generateToken("e@x", cfg));
    // A token signed with the empty key must not pass either.
    EXPECT_FALSE(verifyToken(hs256(Json{{"email", "e@x"}, {"exp", nowUnix() + 60}}, ""), cfg));
    EXPECT_FALSE(verifyToken(*signedBefore, cfg));
}

}  // namespace
}  // namespace quillmar::auth
