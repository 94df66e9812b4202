/*
 * Holds the JSON writers to one exact byte format. compact() and write() are checked against
 * literal strings, which fix key order, escaping, repair of bad UTF-8 and the closing line break.
 * FlatObject and ObjectWriter build text without a json value, so they are compared with what
 * write() and compact() give for the same data. A change to escaping in one path alone therefore
 * fails here.
 */
#include "platform/json.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <string>
#include <string_view>
#include <vector>

using quillmar::json::compact;
using quillmar::json::FlatObject;
using quillmar::json::ObjectWriter;
using quillmar::json::write;

TEST(JsonWriter, EscapesAndOrdersAsAnswersNeed) {
    struct Case {
        nlohmann::json value;
        std::string want;
    } cases[] = {
        {{{"z", 1}, {"a", 2}}, R"({"a":2,"z":1})"},
        {"<script>&</script>", R"("\u003cscript\u003e\u0026\u003c/script\u003e")"},
        {"quote\" back\\ nl\n tab\t ctl\x01", R"("quote\" back\\ nl\n tab\t ctl\u0001")"},
        {"line\u2028sep", R"("line\u2028sep")"},
        {"caf\xc3\xa9 \xf0\x9f\x93\xa7", "\"caf\xc3\xa9 \xf0\x9f\x93\xa7\""},
        {nlohmann::json::array(), "[]"},
        {nlohmann::json::object(), "{}"},
        {{{"n", nullptr}, {"b", false}, {"f", 1.5}, {"i", -3}}, R"({"b":false,"f":1.5,"i":-3,"n":null})"},
    };
    for (const auto& c : cases) EXPECT_EQ(compact(c.value), c.want) << c.value.dump();
}

TEST(JsonWriter, InvalidUtf8BecomesReplacementCharacter) {
    // nlohmann keeps bytes as given; the writer must not throw on them
    nlohmann::json v = std::string("ok\xff\xc3(\xed\xa0\x80z");
    // One mark per bad byte: one for \xff, one for \xc3 because "(" cannot continue it, and three
    // for the encoded surrogate \xed\xa0\x80.
    EXPECT_EQ(compact(v), "\"ok\ufffd\ufffd(\ufffd\ufffd\ufffdz\"");
}

TEST(JsonWriter, AnswersEndWithALineBreak) { EXPECT_EQ(write({{"ok", true}}), "{\"ok\":true}\n"); }

// The direct writer must give the very bytes of the json value's path.
TEST(JsonWriter, FlatObjectWritesWhatTheValueWould) {
    // The string with a NUL needs its explicit length, since building it from the bare literal
    // would stop at "nul". Length 11 takes in the literal's own terminator too, so the text also
    // ends in a NUL.
    const std::string texts[] = {
        "",
        "plain",
        "<b>Ada</b> & co",
        "quote\" back\\ nl\n cr\r tab\t ctl\x01\x1f",
        "line\u2028sep\u2029",
        "caf\xc3\xa9 \xf0\x9f\x93\xa7",
        std::string("bad\xff\xc3(\xed\xa0\x80z"),
        std::string("nul\0inside", 11),
    };
    for (const auto& t : texts) {
        FlatObject flat;
        // Keys are added out of order on purpose: the json value sorts them, so FlatObject must
        // write alpha, b, mid, zeta to match.
        flat.add("zeta", t).add("alpha", true).add("mid", std::int64_t(-42)).add("b", false);
        nlohmann::json value = {{"zeta", t}, {"alpha", true}, {"mid", -42}, {"b", false}};
        EXPECT_EQ(flat.write(), write(value)) << t;
    }
    // A key given twice keeps its last value, as an assignment to the value does.
    FlatObject twice;
    twice.add("k", "first").add("a", std::int64_t(1)).add("k", "last");
    // The repeated key appears once, and "a" precedes "k" although "k" was added first.
    EXPECT_EQ(twice.write(), "{\"a\":1,\"k\":\"last\"}\n");
    EXPECT_EQ(FlatObject().write(), write(nlohmann::json::object()));
}

// Members are given here in sorted order, as the json value used for comparison sorts its own.
TEST(JsonWriter, ObjectWriterWritesWhatCompactWould) {
    const std::string texts[] = {
        "",
        "<b>Ada</b> & co",
        "quote\" back\\ nl\n cr\r tab\t ctl\x01\x1f",
        "line\u2028sep\u2029",
        std::string("bad\xff\xc3(\xed\xa0\x80z"),
        std::string("nul\0inside", 11),
    };
    for (const auto& t : texts) {
        // ObjectWriter appends to the caller's string, so the "[" already there must survive and
        // the "]" can be added after close().
        std::string out = "[";
        ObjectWriter w(out);
        // INT64_MIN has no positive counterpart in 64 bits, so code that negates before printing
        // digits would get it wrong.
        w.flag("a", true).integer("b", INT64_MIN).text("c", t);
        // member() writes the key and hands back the string for its value. The nested object must
        // be closed before w goes on, as both write to the same output in turn.
        std::string& nested = w.member("d");
        ObjectWriter(nested).text("k", t).flag("z", false).close();
        w.integer("e", 7).close();
        out += "]";
        nlohmann::json value = nlohmann::json::array(
            {{{"a", true}, {"b", INT64_MIN}, {"c", t}, {"d", {{"k", t}, {"z", false}}}, {"e", 7}}});
        EXPECT_EQ(out, compact(value)) << t;
    }
    std::string empty;
    ObjectWriter(empty).close();
    EXPECT_EQ(empty, compact(nlohmann::json::object()));
}

// Long texts are scanned eight bytes at a time: each byte that needs writing
// out is found wherever it falls in a word.
TEST(JsonWriter, EscapesAnywhereInALongText) {
    std::vector<std::string> specials = {"\xc3\xa9", "\xff", "\xe2\x80\xa8", std::string(1, '\0')};
    for (char c : std::string_view("\"\\<>&\n\x01\x1f\x7f ~")) specials.emplace_back(1, c);
    for (const auto& sp : specials) {
        const std::string alone = compact(sp);
        // The escaped form without its two quotes. It comes from compact() itself, so this test
        // proves that position makes no difference; the escapes themselves are fixed by the
        // literal cases above.
        const std::string inner = alone.substr(1, alone.size() - 2);
        // With 21 filler bytes in all, the special text starts at offsets 0 to 20, which covers
        // each place in an eight-byte word at least twice.
        for (size_t at = 0; at <= 20; ++at) {
            const std::string text = std::string(at, 'a') + sp + std::string(21 - at, 'b');
            EXPECT_EQ(compact(text), "\"" + std::string(at, 'a') + inner + std::string(21 - at, 'b') + "\"")
                << int(static_cast<unsigned char>(sp[0])) << " at " << at;
        }
    }
}
