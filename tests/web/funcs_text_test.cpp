/*
 * Tests the text functions behind the web pages, mostly by walking tables of inputs and expected
 * results. trimSpace and parseAddrs are also run on random texts and compared with plainer
 * versions written here. For address lists, randomAddrs makes the text and parsedAddrs gets the
 * expected entries through the JSON parser; parseAddrs must agree with them, and so must
 * plainAddrs where it gives a result. The generators have fixed seeds, so a failing run can be
 * repeated.
 */
#include "web/funcs_text.h"
#include "web/funcs_utf8.h"
#include "web/meeting_link.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <random>

namespace quillmar::web {

// GoogleTest finds this printer by argument-dependent lookup, which does not search an unnamed
// namespace. Moved into the one below, it would no longer be used for failed comparisons.
void PrintTo(const AddressEntry& e, std::ostream* os) { *os << "{\"" << e.name << "\", \"" << e.address << "\"}"; }

namespace {

// The unit is chosen before rounding: 1048575 is one byte short of a megabyte, so it stays in KB
// and rounds up to 1024.0KB. There is no step to GB, so 2^40 bytes come out as 2^20 megabytes.
TEST(FormatSize, UnitBoundaries) {
    struct Case {
        int64_t bytes;
        const char* want;
    } cases[] = {
        {0, "0B"},
        {1023, "1023B"},
        {1024, "1.0KB"},
        {1536, "1.5KB"},
        {1048575, "1024.0KB"},
        {1048576, "1.0MB"},
        {5 * 1048576 + 104858, "5.1MB"},
        {int64_t(1) << 40, "1048576.0MB"},
    };
    for (const auto& c : cases) EXPECT_EQ(formatSize(c.bytes), c.want) << c.bytes;
}

// n is a budget in bytes for the kept text, and the dots come on top of it. Three characters of
// three bytes each with a budget of 8 keep two, since the third would end at 9. A negative budget
// works like zero.
TEST(Truncate, KeepsShortTextsAndCutsOnCharacterBoundaries) {
    struct Case {
        const char* text;
        int64_t n;
        const char* want;
    } cases[] = {
        {"hello", 5, "hello"},
        {"hello", 4, "hell..."},
        {"", 0, ""},
        {"hello", 0, "..."},
        {"hello", -1, "..."},
        // "é" is two bytes at 1..2: a budget of 2 cannot hold it.
        {"h\u00e9llo", 2, "h..."},
        {"h\u00e9llo", 3, "h\u00e9..."},
        {"h\u00e9llo", 6, "h\u00e9llo"},
        {"\u65e5\u672c\u8a9e", 8, "\u65e5\u672c..."},
        {"\u65e5\u672c\u8a9e", 9, "\u65e5\u672c\u8a9e"},
        {"\U0001F600x", 3, "..."},
        // Invalid bytes count as one character each.
        {"\xff\xfe"
         "ab",
         1, "\xff..."},
    };
    for (const auto& c : cases) EXPECT_EQ(truncateText(c.text, c.n), c.want) << c.text << " / " << c.n;
}

// The first characters of the first two words are taken. ASCII letters are put in upper case while
// a multi-byte character stays as written, so "élodie durand" gives "éD". A hyphen does not
// separate words here, unlike in the fallback of initialsOr.
TEST(Initials, WordsAndMultiByteNames) {
    struct Case {
        const char* name;
        const char* want;
    } cases[] = {
        {"", "?"},
        {"ada", "A"},
        {"ada lovelace", "AL"},
        {"  ada \t lovelace  ", "AL"},
        {"ada\u00a0lovelace", "AL"},  // no-break space separates words
        {"ada byron lovelace", "AB"},
        {"jean-luc", "J"},
        {"\u00e9lodie durand", "\u00e9D"},
        {"\u00c9lodie", "\u00c9"},
        {"\u674e\u5c0f\u9f99", "\u674e"},
        {"1st place", "1P"},
    };
    for (const auto& c : cases) EXPECT_EQ(initials(c.name), c.want) << c.name;
}

// The fallback is cut at "@" and then split at a separator with a character after it. In
// "zoë.émile@x" the second initial is the whole two-byte "é", not its first byte.
TEST(InitialsOr, FallbackAddressesAndSeparators) {
    struct Case {
        const char* name;
        const char* fallback;
        const char* want;
    } cases[] = {
        {"", "", "?"},
        {"", "john.smith@example.com", "JS"},
        {"", "mary_ann", "MA"},
        {"", "john.@example.com", "J"},  // separator is the last character
        {"", "ab_c.", "AC"},             // "." unusable, so "_" decides
        {"", "a.b_c", "AB"},             // "." is looked at before "_"
        {"", "x-y", "XY"},
        {"", ".hidden-x", ".X"},  // "." at the start is skipped, then "-"
        {"", "a..b", "A."},       // only the first "." counts
        {"", "@host", "@"},       // "@" as first character is kept
        {"Grace Hopper", "g@x", "GH"},
        {"grace", "zed.x@y", "G"},  // the name wins over the fallback
        {"", "first last@x", "FL"},
        {"", "\u00e9mile.zola@x", "\u00e9Z"},
        {"", "zo\u00eb.\u00e9mile@x", "Z\u00e9"},
    };
    for (const auto& c : cases) EXPECT_EQ(initialsOr(c.name, c.fallback), c.want) << c.name << " / " << c.fallback;
}

// One unusable item costs the whole list: a name that is a number, or a bare string where an
// object belongs, gives no entries rather than a shorter list.
TEST(ParseAddrs, EmptyAndUndecodableInputsGiveNoEntries) {
    for (const char* in : {"", "   ", "[]", "null", " null ", "{bad", "42", "\"a@x\"", "{\"name\":\"a\"}",
                           "[{\"name\":1,\"address\":\"a@x\"}]", "[\"a@x\"]", "[{\"name\":\"\",\"address\":\"\"}]"})
        EXPECT_TRUE(parseAddrs(std::string_view(in)).empty()) << in;
}

TEST(ParseAddrs, CleansEntries) {
    auto got = parseAddrs(std::string_view(R"(  [
        {"name": "Ann Lee", "address": "ann@x.com"},
        {"name": "", "address": ""},
        {"name": " BOB@X.COM ", "address": "bob@x.com"},
        {"address": "carol@x.com"},
        null,
        {"name": "Dave", "address": ""},
        {"name": "  Eve  ", "address": "eve@x.com", "extra": 1}
    ]  )"));
    std::vector<AddressEntry> want{
        {"Ann Lee", "ann@x.com"}, {"", "bob@x.com"}, {"", "carol@x.com"}, {"Dave", ""}, {"  Eve  ", "eve@x.com"}};
    EXPECT_EQ(got, want);
}

TEST(TrimSpace, MatchesAWalkOverEveryCharacter) {
    // Where the trailing run of white space begins, found by walking the
    // text character by character from its start.
    auto walked = [](std::string_view s) {
        size_t start = 0;
        while (start < s.size() && utf8::spaceLength(s, start)) start += utf8::spaceLength(s, start);
        s.remove_prefix(start);
        // end is the offset just past the last character that is not space. For "a", a blank and a
        // no-break space it becomes 1 at the "a"; i then moves on to 2 and 4 without changing it.
        size_t end = 0;
        for (size_t i = 0; i < s.size();) {
            if (size_t n = utf8::spaceLength(s, i)) {
                i += n;
            } else {
                i += utf8::charLength(s, i);
                end = i;
            }
        }
        return s.substr(0, end);
    };
    // Broken sequences are included because neighbouring pieces join: "\xC3" followed by "\xA0"
    // becomes the letter "à", whose last byte also ends the no-break space. A trim that judged
    // single bytes from the end would cut into it.
    const char* pieces[] = {"a",
                            "Z",
                            " ",
                            "\t",
                            "\r\n",
                            "\x0B",
                            "\xC2\xA0",
                            "\xC2\x85",
                            "\xE3\x80\x80",
                            "\xE2\x80\xA8",
                            "\xE2\x80\x8A",
                            "\xC3\xA9",
                            "\xC3",
                            "\xA0",
                            "\xE2\x80",
                            "\xE3\x80",
                            "\xF0\x9F\x98\x80",
                            "\x7F",
                            "\x1F"};
    std::mt19937 rng(7);
    for (int i = 0; i < 20000; ++i) {
        std::string s;
        for (int n = static_cast<int>(rng() % 6); n > 0; --n) s += pieces[rng() % std::size(pieces)];
        ASSERT_EQ(utf8::trimSpace(s), walked(s)) << s;
    }
}

// The list as the JSON parser reads it, with the rules of the pages.
std::vector<AddressEntry> parsedAddrs(std::string_view text) {
    // Trimming comes first because JSON allows just blank, tab, line feed and carriage return
    // around a value; the parser would refuse a no-break space there.
    std::string_view t = utf8::trimSpace(text);
    if (t.empty() || t == "null" || t == "[]") return {};
    auto list = nlohmann::json::parse(t, nullptr, false);
    if (list.is_discarded() || !list.is_array()) return {};
    std::vector<AddressEntry> out;
    for (const auto& item : list) {
        if (item.is_null()) continue;
        // Entries already collected are dropped too, so one item of the wrong kind empties the
        // result.
        if (!item.is_object()) return {};
        AddressEntry e;
        for (auto [key, field] : {std::pair{"name", &e.name}, std::pair{"address", &e.address}}) {
            auto it = item.find(key);
            if (it == item.end() || it->is_null()) continue;
            if (!it->is_string()) return {};
            *field = it->get<std::string>();
        }
        if (e.name.empty() && e.address.empty()) continue;
        std::string trimmed(utf8::trimSpace(e.name));
        // Without the check for an empty address, a name of blanks with no address would count as
        // equal and leave an entry with nothing in it. The sizes are compared first because
        // std::equal reads as many bytes from the address as the trimmed name has.
        if (!e.address.empty() && trimmed.size() == e.address.size() &&
            std::equal(trimmed.begin(), trimmed.end(), e.address.begin(), [](char a, char b) {
                return std::tolower(static_cast<unsigned char>(a)) == std::tolower(static_cast<unsigned char>(b));
            }))
            e.name.clear();
        out.push_back(std::move(e));
    }
    return out;
}

// Address lists as the store writes them and in every other form: members
// repeated, unknown, of other kinds, escaped, in other scripts, with broken
// UTF-8 or control characters, space of every kind, cut short or extended.
std::string randomAddrs(std::mt19937& rng) {
    auto pick = [&](std::initializer_list<const char*> xs) { return *(xs.begin() + rng() % xs.size()); };
    // Three times in four there is no space. The last two kinds are not JSON white space: around
    // the list they are trimmed, but between its tokens they make the text invalid.
    auto space = [&] { return rng() % 4 ? "" : pick({" ", "\n  ", "\t", "\r\n", "\xC2\xA0", "\xE3\x80\x80"}); };
    auto value = [&]() -> std::string {
        if (rng() % 8 == 0) return pick({"null", "1", "true", "[]", "{}", "\"a\\\"b\"", "\"\\u00e9\""});
        // The contents go between the quotes unescaped. A lone "\xC3", the encoded surrogate
        // "\xED\xA0\x80" and the raw tab are not allowed in a JSON string, so a list holding one
        // must give no entries.
        return std::string("\"") +
               pick({"", "Ann Lee", "ann@x.com", "ANN@X.COM", " ann@x.com ", "J\xC3\xBCrgen", "\xE2\x80\xAE", "\xC3",
                     "\xED\xA0\x80", "\xF0\x9F\x98\x80", "a\tb", "a\x7F",
                     "\xC2\xA0"
                     "ann@x.com"}) +
               "\"";
    };
    std::string s = space();
    if (rng() % 20 == 0) return s + pick({"null", "[]", "{}", "\"x\"", "[null]", "[1]", "[[]]"}) + space();
    s += "[";
    const int items = static_cast<int>(rng() % 4);
    for (int i = 0; i < items; ++i) {
        if (i) s += std::string(space()) + ",";
        s += space();
        if (rng() % 12 == 0) {
            s += pick({"null", "1", "\"a\"", "[]"});
            continue;
        }
        s += "{";
        const int members = static_cast<int>(rng() % 4);
        for (int m = 0; m < members; ++m) {
            if (m) s += ",";
            s += std::string(space()) + "\"" +
                 pick({"name", "address", "name", "address", "Name", "extra", "", "n\\u0061me"}) + "\"" + space() +
                 ":" + space() + value() + space();
        }
        s += "}" + std::string(space());
    }
    s += "]";
    s += space();
    // Three texts in sixteen are changed here. Adding one to the size lets the cut keep the whole
    // text and the insertion fall at the very end.
    switch (rng() % 16) {
        case 0: s.resize(rng() % (s.size() + 1)); break;
        case 1: s += pick({",", "]", "x", "[]"}); break;
        case 2: s.insert(rng() % (s.size() + 1), pick({",", "\"", "{", "\x01"})); break;
        default: break;
    }
    return s;
}

TEST(ParseAddrs, ReadsEveryListAsTheJsonParserDoes) {
    std::mt19937 rng(20261218);
    int plain = 0;
    for (int i = 0; i < 10000; ++i) {
        const std::string text = randomAddrs(rng);
        const auto want = parsedAddrs(text);
        ASSERT_EQ(parseAddrs(std::string_view(text)), want) << text;
        // plainAddrs may decline a text, and then there is nothing more to compare. Its entries
        // are copied into AddressEntry to match the expected type.
        if (auto views = plainAddrs(text)) {
            ++plain;
            std::vector<AddressEntry> got;
            for (const auto& e : *views) got.push_back({std::string(e.name), std::string(e.address)});
            ASSERT_EQ(got, want) << text;
        }
    }
    // The plain form, which is read without the parser, came up often.
    EXPECT_GT(plain, 1000);
}

TEST(ParseAddrs, AcceptsDecodedJson) {
    auto list = nlohmann::json::parse(R"([{"name":"a@X","address":"A@x"}])");
    EXPECT_EQ(parseAddrs(list), (std::vector<AddressEntry>{{"", "A@x"}}));
    EXPECT_TRUE(parseAddrs(nlohmann::json(5)).empty());
    EXPECT_TRUE(parseAddrs(nlohmann::json(nullptr)).empty());
}

// A blank becomes "+", so a real plus sign has to become %2B to stay distinct. Escaping goes byte
// by byte: "é" is two bytes and gives %C3%A9.
TEST(UrlQueryEscape, EscapesAllButUnreservedBytes) {
    EXPECT_EQ(urlQueryEscape("a b&c=d/e?f#g+h%"), "a+b%26c%3Dd%2Fe%3Ff%23g%2Bh%25");
    EXPECT_EQ(urlQueryEscape("AZaz09-_.~"), "AZaz09-_.~");
    EXPECT_EQ(urlQueryEscape("\u00e9\n"), "%C3%A9%0A");
}

// U+202E makes the text after it run right to left, so the first name would be displayed as
// invoiceexe.txt. Literals are split before b, c and d because a \x escape would take those
// letters as further hex digits.
TEST(VisibleDirectionControls, EveryDirectionCharacterIsWrittenOut) {
    struct Case {
        std::string in, out;
    } cases[] = {
        {"invoice\xE2\x80\xAEtxt.exe", "invoice[U+202E]txt.exe"},
        {"\xE2\x80\xAA\xE2\x80\xAB\xE2\x80\xAC\xE2\x80\xAD", "[U+202A][U+202B][U+202C][U+202D]"},
        {"a\xE2\x81\xA6"
         "b\xE2\x81\xA7"
         "c\xE2\x81\xA8"
         "d\xE2\x81\xA9",
         "a[U+2066]b[U+2067]c[U+2068]d[U+2069]"},
        {"\xE2\x80\x8E\xE2\x80\x8F\xD8\x9C", "[U+200E][U+200F][U+061C]"},
        // Other text is left as it is, truncated sequences included.
        {"J\xC3\xBCrgen \xD7\xA9\xD7\x9C\xD7\x95\xD7\x9D \xE2\x80\x94",
         "J\xC3\xBCrgen \xD7\xA9\xD7\x9C\xD7\x95\xD7\x9D \xE2\x80\x94"},
        {"x\xE2\x80", "x\xE2\x80"},
        {"", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(visibleDirectionControls(c.in), c.out) << c.in;
}

TEST(Seq, CountsFromOne) {
    EXPECT_EQ(seq(3), (std::vector<int64_t>{1, 2, 3}));
    EXPECT_TRUE(seq(0).empty());
    EXPECT_TRUE(seq(-4).empty());
}

TEST(MeetingJoinURL, FirstWordWithLowerCaseScheme) {
    struct Case {
        const char* location;
        const char* want;
    } cases[] = {
        {"", ""},
        {"Room 4", ""},
        {"Join: https://meet.example/j/123?pwd=x", "https://meet.example/j/123?pwd=x"},
        {"http://a.example https://b.example", "http://a.example"},
        {"HTTPS://a.example", ""},
        {"xhttps://a.example", ""},
        {"(https://a.example)", ""},
        {"Call\thttps://a.example\u00a0or phone", "https://a.example"},
        {"\nhttps://a.example\n", "https://a.example"},
    };
    for (const auto& c : cases) EXPECT_EQ(meetingJoinURL(c.location), c.want) << c.location;
}

TEST(IconMapHTML, PlainLocationIsEscaped) {
    EXPECT_EQ(iconMapHTML("Room <4> & \"Annex\" 'B'"), "Room &lt;4&gt; &amp; &#34;Annex&#34; &#39;B&#39;");
    EXPECT_EQ(iconMapHTML(""), "");
}

// The explicit length of 11, nine single bytes and two for "é", carries the NUL into the string; a
// plain C string would end after "a+b".
TEST(HtmlEscape, AsTheTemplateHtmlFunctionWrites) {
    // The same routine as the engine's html function: "+" stays, NUL becomes U+FFFD.
    EXPECT_EQ(htmlEscape(std::string("a+b\0<&>\"'\u00e9", 11)), "a+b\uFFFD&lt;&amp;&gt;&#34;&#39;\u00e9");
    EXPECT_EQ(htmlEscape("plain text"), "plain text");
}

TEST(IconMapHTML, MeetingLinkBecomesAnchorAroundIconAndText) {
    // The anchor wraps the whole location, not just the link, and the address is escaped in the
    // attribute as well as in the text.
    std::string html = iconMapHTML("Video <call> https://meet.example/j/1?a=1&b=\"2\"");
    EXPECT_TRUE(html.starts_with(
        "<a href=\"https://meet.example/j/1?a=1&amp;b=&#34;2&#34;\" target=\"_blank\" "
        "rel=\"noopener noreferrer\" class=\"text-blue-600 dark:text-blue-400 hover:underline inline-flex items-center "
        "gap-1\"><svg "))
        << html;
    EXPECT_NE(html.find("width=\"16\""), std::string::npos);
    EXPECT_NE(html.find("stroke=\"currentColor\""), std::string::npos);
    EXPECT_TRUE(html.ends_with("</svg>Video &lt;call&gt; https://meet.example/j/1?a=1&amp;b=&#34;2&#34;</a>")) << html;
}

TEST(DarkModeClass, DarkOrEmpty) {
    EXPECT_EQ(darkModeClass(true), "dark");
    EXPECT_EQ(darkModeClass(false), "");
}

}  // namespace
}  // namespace quillmar::web
