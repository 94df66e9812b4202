/*
 * Checks that decodeHeader() turns raw header text into readable, valid UTF-8. The table fixes
 * exact results for encoded words, folding, raw 8-bit bytes and malformed words. Two further tests
 * feed damaged words and ask mainly for valid UTF-8, since the exact repair is left open. The last
 * test calls the decoder from several threads at once.
 */
#include "platform/mime/header_decode.h"
#include "platform/mime/utf8.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

namespace quillmar::mime {
namespace {

// raw and want are std::string so that a case can hold a NUL byte; name goes into the test's name
// and must be unique.
struct DecodeCase {
    const char* name;
    std::string raw;
    std::string want;
};

class DecodeHeader : public ::testing::TestWithParam<DecodeCase> {};

TEST_P(DecodeHeader, Decodes) {
    const DecodeCase& c = GetParam();
    std::string got = decodeHeader(c.raw);
    EXPECT_EQ(got, c.want);
    // Checked for each case in addition to the text, so an expected value that is itself invalid
    // UTF-8 cannot slip through.
    EXPECT_TRUE(isValidUtf8(got));
}

// White space between two adjacent encoded words is dropped, but kept next to plain text: "ab" and
// "cd" join as "abcd", while "a and b" keeps its spaces. The bytes of adjacent words in one
// charset are joined before conversion, so \xE2\x82 in one and \xAC in the next give "€";
// converted one by one, each would be invalid. Raw bytes outside words are read as UTF-8 if valid,
// else as Latin-1.
INSTANTIATE_TEST_SUITE_P(
    Words, DecodeHeader,
    ::testing::Values(DecodeCase{"plain", "Quarterly report", "Quarterly report"}, DecodeCase{"empty", "", ""},
                      DecodeCase{"q_latin1", "=?ISO-8859-1?Q?Caf=E9_cr=E8me?=", "Café crème"},
                      DecodeCase{"q_lower_case_markers", "=?iso-8859-1?q?caf=e9?=", "café"},
                      DecodeCase{"b_utf8", "=?UTF-8?B?w6lsw6h2ZQ==?=", "élève"},
                      DecodeCase{"q_utf8_underscore_is_space", "=?UTF-8?Q?J=C3=B6rg_M=C3=BCller?=", "Jörg Müller"},
                      DecodeCase{"q_escaped_specials", "=?UTF-8?Q?a=3Db=3F?=", "a=b?"},
                      DecodeCase{"text_around_word", "Re: =?UTF-8?Q?Gr=C3=BC=C3=9Fe?= aus Bern", "Re: Grüße aus Bern"},
                      DecodeCase{"adjacent_words_joined", "=?UTF-8?Q?Hello_?= =?UTF-8?Q?World?=", "Hello World"},
                      DecodeCase{"adjacent_across_fold", "=?UTF-8?Q?ab?=\r\n =?UTF-8?Q?cd?=", "abcd"},
                      DecodeCase{"adjacent_tab_between", "=?UTF-8?Q?ab?=\t=?UTF-8?Q?cd?=", "abcd"},
                      DecodeCase{"space_kept_around_plain_text", "=?UTF-8?Q?a?= and =?UTF-8?Q?b?=", "a and b"},
                      DecodeCase{"mixed_charsets_adjacent",
                                 "=?UTF-8?B?SGVsbG8=?= =?ISO-8859-1?Q?_W=F6rld?=", "Hello Wörld"},
                      DecodeCase{"character_split_over_words", "=?UTF-8?Q?=E2=82?= =?UTF-8?Q?=AC?=", "€"},
                      DecodeCase{"windows_1252", "=?windows-1252?Q?=80_5?=", "€ 5"},
                      DecodeCase{"koi8r", "=?koi8-r?B?8NLJ18XU?=", "Привет"},
                      DecodeCase{"iso_2022_jp", "=?ISO-2022-JP?B?GyRCRnxLXDhsGyhC?=", "日本語"},
                      DecodeCase{"language_suffix", "=?utf-8*en?Q?hi_there?=", "hi there"},
                      DecodeCase{"folded_plain_text", "A long\r\n subject", "A long subject"},
                      DecodeCase{"raw_latin1_bytes", "caf\xE9", "café"},
                      DecodeCase{"raw_utf8_bytes", "caf\xC3\xA9", "café"},
                      // Malformed words stay as written rather than vanish.
                      DecodeCase{"unterminated_word", "=?UTF-8?Q?broken", "=?UTF-8?Q?broken"},
                      DecodeCase{"unknown_encoding", "=?UTF-8?X?abc?=", "=?UTF-8?X?abc?="},
                      DecodeCase{"missing_charset", "=??Q?abc?=", "=??Q?abc?="},
                      // An unknown charset still gives readable text: UTF-8, else Latin-1.
                      DecodeCase{"unknown_charset_utf8_bytes", "=?x-made-up?B?w6k=?=", "é"},
                      DecodeCase{"unknown_charset_latin1_bytes", "=?x-made-up?Q?caf=E9?=", "café"},
                      DecodeCase{"nul_dropped", std::string("ab\0cd", 5), "abcd"}),
    [](const auto& info) { return std::string(info.param.name); });

// These words are well formed, but their bytes are invalid in the charset they name, such as a
// lone \xFF from "/w==".
TEST(DecodeHeaderRepair, InvalidBytesInsideUtf8WordStillGiveValidText) {
    for (const char* raw : {"=?UTF-8?Q?abc=FF=FEdef?=", "=?UTF-8?B?/w==?=", "=?us-ascii?Q?a=E9b?="}) {
        std::string got = decodeHeader(raw);
        EXPECT_TRUE(isValidUtf8(got)) << raw;
        // No "=?" may be left: the word has to be decoded and repaired, since returning it as
        // written would also be valid UTF-8 and pass the check above.
        EXPECT_EQ(got.find("=?"), std::string::npos) << raw;
    }
}

// Covers characters outside the alphabet, missing padding and an empty payload. Only validity is
// checked, not which text comes out.
TEST(DecodeHeaderRepair, BrokenBase64NeverFails) {
    for (const char* raw : {"=?UTF-8?B?!!!?=", "=?UTF-8?B?w6k?=",
                            "=?UTF-8?B?"
                            "?="}) {
        EXPECT_TRUE(isValidUtf8(decodeHeader(raw))) << raw;
    }
}

// The first call starts GMime; racing first calls must not start it twice.
TEST(DecodeHeaderThreads, ConcurrentCallsAgree) {
    std::vector<std::thread> threads;
    // Sized before any thread starts, so the elements never move and each thread can write its own
    // without a lock.
    std::vector<std::string> results(8);
    for (size_t i = 0; i < results.size(); ++i) {
        // i is captured by value, as the loop changes it while the threads run.
        threads.emplace_back([&results, i] { results[i] = decodeHeader("=?ISO-8859-1?Q?Caf=E9?="); });
    }
    // Joining first makes the threads' writes visible to the checks below; a std::thread destroyed
    // unjoined would end the program.
    for (auto& t : threads) t.join();
    for (const auto& r : results) EXPECT_EQ(r, "Café");
}

}  // namespace
}  // namespace quillmar::mime
