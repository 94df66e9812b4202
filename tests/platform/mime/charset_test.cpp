// Conversion of the charsets mail names to UTF-8.
#include "platform/mime/charset.h"

#include <gtest/gtest.h>

namespace quillmar::mime {
namespace {

// Names match without regard to case, surrounding spaces or quotes, and an empty name is read as
// UTF-8. In the shift_jis case \xff cannot follow \x81, so both bytes become U+FFFD, and the valid
// pair after them still gives テ.
TEST(Charset, NamesAliasesAndLabelsConvert) {
    struct Case {
        const char* charset;
        std::string bytes;
        const char* want;
    } cases[] = {
        {"ISO-8859-1", "caf\xe9", "café"},
        {"latin1", "caf\xe9", "café"},
        {"csISOLatin1", "caf\xe9", "café"},
        {"ansi_x3.110-1983", "caf\xe9", "café"},
        {" \"Windows-1252\" ", "\x93q\x94", "“q”"},
        {"x-sjis", "\x83\x65\x83\x58\x83\x67", "テスト"},
        {"ks_c_5601-1987", "\xc7\xd1\xb1\xb9", "한국"},
        {"windows-874", "\xa1", "ก"},
        {"koi8-r", "\xf0\xd2\xc9\xd7\xc5\xd4", "Привет"},
        {"iso-2022-jp", "\x1b$B$3$s\x1b(B!", "こん!"},
        {"x-utf_8j", "caf\xc3\xa9", "café"},
        {"", "caf\xc3\xa9", "café"},
        {"us-ascii", "a\xffz", "a\uFFFDz"},
        // Invalid bytes become U+FFFD each and the rest still converts.
        {"shift_jis", "\x81\xff\x83\x65", "\uFFFD\uFFFDテ"},
        {"utf-8", "cut \xe2\x82", "cut \uFFFD\uFFFD"},
    };
    for (const auto& c : cases) {
        auto got = toUtf8(c.bytes, c.charset);
        // Stops before the dereference below, as an unknown charset gives no value.
        ASSERT_TRUE(got) << c.charset;
        EXPECT_EQ(*got, c.want) << c.charset;
        // knownCharset() has to agree with toUtf8() on each name, here and in the test of unknown
        // names.
        EXPECT_TRUE(knownCharset(c.charset)) << c.charset;
    }
}

// Near misses count as unknown: "utf-9" is not taken for UTF-8, and "cs" is only the start of
// aliases such as csISOLatin1.
TEST(Charset, UnknownNamesAreNone) {
    for (const char* name : {"x-no-such-charset", "utf-9", "cs"}) {
        EXPECT_FALSE(toUtf8("abc", name)) << name;
        EXPECT_FALSE(knownCharset(name)) << name;
    }
}

}  // namespace
}  // namespace quillmar::mime
