#include "platform/imap/utf7.h"

#include <gtest/gtest.h>

using namespace quillmar::imap;

TEST(ModifiedUtf7, EncodesAndDecodesBothWays) {
    struct Case {
        const char* utf8;
        const char* wire;
    } cases[] = {
        {"INBOX", "INBOX"},
        {"", ""},
        {"Sent Items", "Sent Items"},
        {"A&B", "A&-B"},
        {"&", "&-"},
        {"&&", "&-&-"},
        {"Café", "Caf&AOk-"},
        {"Café/Sub", "Caf&AOk-/Sub"},
        {"Entwürfe", "Entw&APw-rfe"},
        {"~peter/mail/台北/日本語", "~peter/mail/&U,BTFw-/&ZeVnLIqe-"},  // RFC 3501's own example
        {"Привет", "&BB8EQAQ4BDIENQRC-"},
        {"📧 mail", "&2D3c5w- mail"},  // a surrogate pair
        {"éé&é", "&AOkA6Q-&-&AOk-"},
        {"tab\there", "tab&AAk-here"},  // controls are encoded too
        {"new\r\nline", "new&AA0ACg-line"},
    };
    for (const auto& c : cases) {
        auto enc = encodeModifiedUtf7(c.utf8);
        ASSERT_TRUE(enc) << c.utf8;
        EXPECT_EQ(*enc, c.wire) << c.utf8;
        auto dec = decodeModifiedUtf7(c.wire);
        ASSERT_TRUE(dec) << c.wire << ": " << dec.error().message;
        EXPECT_EQ(*dec, c.utf8) << c.wire;
    }
}

TEST(ModifiedUtf7, RefusesMalformedInput) {
    const char* badWire[] = {
        "Caf&AOk",      // no closing '-'
        "&AO!-",        // not base64
        "&AOk/-",       // '/' belongs to plain base64, not the modified form
        "&A-",          // six bits: no whole UTF-16 unit
        "&AOl-",        // nonzero leftover bits
        "&2D0-",        // high surrogate alone
        "&3OcAYQ-",     // low surrogate first
        "&AGE-",        // printable ASCII ("a") hidden in a run
        "Caf\xc3\xa9",  // raw 8-bit on the wire
    };
    for (const char* w : badWire) EXPECT_FALSE(decodeModifiedUtf7(w)) << w;

    const char* badUtf8[] = {"\xff", "Caf\xc3", "\xc0\xaf", "\xed\xa0\x80", "\xf4\x90\x80\x80"};
    for (const char* u : badUtf8) EXPECT_FALSE(encodeModifiedUtf7(u)) << u;
}
