// Records and texts as the engine holds them: the sorted field array and the
// three places a text may live.
#include "platform/tmpl/template.h"
#include "platform/utf8.h"

#include <gtest/gtest.h>

#include <limits>
#include <random>
#include <string>
#include <vector>

namespace quillmar::tmpl {
namespace {

// Copies the keys in iteration order without sorting them, so a comparison with the result tests
// the map's own order. The copies stay usable after the map has been moved into a Value.
std::vector<std::string> keysOf(const Map& m) {
    std::vector<std::string> keys;
    for (const auto& [k, v] : m) keys.push_back(k);
    return keys;
}

TEST(Records, KeepKeysInByteOrderAndTheFirstOfEqualKeys) {
    // 'B' (0x42) sorts before 'a' (0x61), and "a" before the longer "ab". Of the five fields four
    // remain: "b" keeps 1, and the later 4 is dropped.
    Map m{{"b", 1}, {"a", 2}, {"B", 3}, {"b", 4}, {"ab", 5}};
    EXPECT_EQ(keysOf(m), (std::vector<std::string>{"B", "a", "ab", "b"}));
    EXPECT_EQ(m.find("b")->second.asInt(), 1);

    EXPECT_FALSE(m.emplace("a", 9).second);  // an existing entry stays
    EXPECT_EQ(m.find("a")->second.asInt(), 2);
    // The false here means that the key was already there, not that nothing changed: unlike
    // emplace, this call replaces the 2 by 9.
    EXPECT_FALSE(m.insert_or_assign("a", 9).second);
    EXPECT_EQ(m.find("a")->second.asInt(), 9);
    EXPECT_TRUE(m.emplace("aa", "x").second);  // out of order: lands in its place
    m["c"];                                    // reads as null until set
    EXPECT_EQ(keysOf(m), (std::vector<std::string>{"B", "a", "aa", "ab", "b", "c"}));
    EXPECT_TRUE(m.find("c")->second.isNull());
    // The return value is the number of entries removed, so an absent key gives 0 and is no error.
    EXPECT_EQ(m.erase("aa"), 1u);
    EXPECT_EQ(m.erase("zz"), 0u);
    EXPECT_EQ(m.count("aa"), 0u);
    EXPECT_EQ(m.find(""), m.end());
}

TEST(Records, LargeRecordsFindEveryKeyWhateverTheInsertionOrder) {
    // Past the few fields that are scanned, look-ups search the sorted array.
    Map m;
    // Counting down is not the same as descending byte order: "k9" lands behind "k59", "k5" goes
    // between "k49" and "k50", and "k0" ends up in front. Insertions thus hit the start, the
    // middle and the end of the array.
    for (int i = 59; i >= 0; --i) m.emplace("k" + std::to_string(i), i);
    // Each key but "z" is a prefix of another or extends one, so the order rests on length once
    // the shared bytes are equal: "k", "k7", "k70".
    Map listed{{"z", 0}, {"k7", 1}, {"k70", 2}, {"k", 3}};
    ASSERT_EQ(m.size(), 60u);
    // Has to be taken before the move below, which hands the fields over to the Value.
    auto keys = keysOf(m);
    EXPECT_TRUE(std::is_sorted(keys.begin(), keys.end()));
    Value v(std::move(m));
    for (int i = 0; i < 60; ++i) {
        const Value* f = v.find("k" + std::to_string(i));
        ASSERT_NE(f, nullptr) << i;
        EXPECT_EQ(f->asInt(), i);
    }
    // "k60" would belong between "k6" and "k7", and "k" ahead of the whole array, so a search that
    // settles for the nearest key fails here.
    EXPECT_EQ(v.find("k60"), nullptr);
    EXPECT_EQ(v.find("k"), nullptr);
    EXPECT_EQ(keysOf(listed), (std::vector<std::string>{"k", "k7", "k70", "z"}));
}

TEST(Texts, SurviveCopiesMovesAndEveryLength) {
    // The lengths from 13 to 16 go up byte by byte, so a change of storage within that span is met
    // from both sides; 100 and 5000 lie far beyond it.
    for (size_t n : {0, 1, 13, 14, 15, 16, 100, 5000}) {
        std::string text(n, 'x');
        // The differing last byte shows up a text cut short or shifted by one. An empty text must
        // be skipped, as n - 1 would wrap round to a huge index.
        if (n) text[n - 1] = 'y';
        // The same bytes enter by view, by copy, by move and as HTML. The move takes a temporary,
        // so text itself stays whole for the comparisons below.
        Value fromView{std::string_view(text)}, fromCopy(text), fromMove{std::string(text)}, html = Value::html(text);
        for (const Value* v : {&fromView, &fromCopy, &fromMove, &html}) {
            EXPECT_EQ(v->str(), text) << n;
            // Moving from a copy leaves the source as it was, so html and fromView can still be
            // checked after the loop.
            Value copy = *v;
            EXPECT_EQ(copy.str(), text) << n;
            EXPECT_EQ(copy.kind(), v->kind());
            Value moved = std::move(copy);
            EXPECT_EQ(moved.str(), text) << n;
            EXPECT_TRUE(copy.isNull());  // NOLINT: a moved-from value reads as null
        }
        EXPECT_EQ(html.kind(), Kind::Html);
        EXPECT_EQ(fromView.truthy(), n > 0);
    }
    // Text with NUL bytes and a copy that outlives its source.
    Value kept;
    {
        // The length must be given: read as a C string, the literal would end at its first NUL and
        // leave just "a".
        std::string source("a\0b", 3);
        kept = Value(source);
    }
    EXPECT_EQ(kept.str(), std::string_view("a\0b", 3));
    EXPECT_EQ(Value(int64_t(-7)).asInt(), -7);
    EXPECT_EQ(Value(2.5).asDouble(), 2.5);
    EXPECT_TRUE(Value(true).asBool());
    // 86400 seconds is one day after the epoch, and the count that comes back is in whole seconds
    // too.
    EXPECT_EQ(Value(std::chrono::sys_seconds(std::chrono::seconds(86400))).time().time_since_epoch().count(), 86400);
}

TEST(Records, TextsOfABracedRecordOutliveTheirSourcesAndTheRecord) {
    // Longer texts from temporaries, copies and views share one block; a
    // text copied out keeps it alive after the record and the sources end.
    std::string longKey(40, 'k');
    Value name, last;
    {
        std::string source = "a sender's name of some length";
        // Of the six fields two are called "Name"; the first wins, so five entries remain. "Name"
        // copies source, while "View" points into its buffer from the third character on.
        Value record = Value::map({
            {"Subject", std::string("a subject well past the inline size")},
            {"Name", source},
            {"View", std::string_view(source).substr(2)},
            {"Short", std::string("short")},
            {"Name", std::string("a later entry of the same key loses")},
            {longKey, "a text under a long key, past the inline size"},
        });
        // Overwrites the source in its own buffer, as the length stays the same. A record that had
        // merely kept a pointer into it would now read '#' characters.
        source.assign(source.size(), '#');
        EXPECT_EQ(record.find("Subject")->str(), "a subject well past the inline size");
        EXPECT_EQ(record.find("View")->str(), "sender's name of some length");
        EXPECT_EQ(record.find("Short")->str(), "short");
        EXPECT_EQ(record.find(longKey)->str(), "a text under a long key, past the inline size");
        EXPECT_EQ(record.entries().size(), 5u);
        // Takes a copy of a single field out of the record, which ends at the next brace. The
        // check after it therefore reads bytes that neither the record nor source holds any
        // longer.
        name = *record.find("Name");
    }
    EXPECT_EQ(name.str(), "a sender's name of some length");
    EXPECT_EQ(name.kind(), Kind::String);

    // Past 32 fields the record sorts afterwards, with the same texts.
    std::vector<std::string> texts;
    for (int i = 0; i < 40; ++i) texts.push_back("text number " + std::to_string(i) + " of the large record");
    {
        // 35 fields go in and 34 come out. "k33" stands before "k32", so the list does not arrive
        // sorted, and the second "k32" comes last: sorting must still let the earlier of two equal
        // keys win.
        Value big = Value::map({{"k00", texts[0]},
                                {"k01", texts[1]},
                                {"k02", texts[2]},
                                {"k03", texts[3]},
                                {"k04", texts[4]},
                                {"k05", texts[5]},
                                {"k06", texts[6]},
                                {"k07", texts[7]},
                                {"k08", texts[8]},
                                {"k09", texts[9]},
                                {"k10", texts[10]},
                                {"k11", texts[11]},
                                {"k12", texts[12]},
                                {"k13", texts[13]},
                                {"k14", texts[14]},
                                {"k15", texts[15]},
                                {"k16", texts[16]},
                                {"k17", texts[17]},
                                {"k18", texts[18]},
                                {"k19", texts[19]},
                                {"k20", texts[20]},
                                {"k21", texts[21]},
                                {"k22", texts[22]},
                                {"k23", texts[23]},
                                {"k24", texts[24]},
                                {"k25", texts[25]},
                                {"k26", texts[26]},
                                {"k27", texts[27]},
                                {"k28", texts[28]},
                                {"k29", texts[29]},
                                {"k30", texts[30]},
                                {"k31", texts[31]},
                                {"k33", texts[33]},
                                {"k32", texts[32]},
                                {"k32", "a later duplicate, also long"}});
        ASSERT_EQ(big.entries().size(), 34u);
        for (int i = 0; i < 34; ++i) {
            // Builds the two-digit key by hand: i = 27 gives 'k', '2', '7' and the closing 0 that
            // ends the C string. The leading zero for i below 10 matches the keys above.
            char key[4] = {'k', char('0' + i / 10), char('0' + i % 10), 0};
            ASSERT_NE(big.find(key), nullptr) << key;
            // At i = 32 this also shows which of the two "k32" entries was kept, since the
            // duplicate carries another text.
            EXPECT_EQ(big.find(key)->str(), texts[i]) << key;
        }
        // Copied out while big still lives, and read after it has ended, as with the small record
        // above.
        last = *big.find("k33");
    }
    EXPECT_EQ(last.str(), texts[33]);
}

TEST(Records, FieldNamesOfEveryLengthAreFoundOnlyWhenEqual) {
    // Names compare in pieces by their length: each length, with the one
    // byte that differs at its start, middle and end.
    for (size_t n = 1; n <= 40; ++n) {
        std::string key(n, 'a');
        // Runs through the alphabet and starts over at index 26, so neighbouring bytes differ and
        // a piece compared at the wrong offset does not match by chance. The key never contains
        // '#', which the loop below relies on.
        for (size_t i = 0; i < n; ++i) key[i] = char('a' + i % 26);
        // The second field has a longer name that sorts behind the key, so a look-up has to tell
        // two entries apart.
        Map m{{key, 1}, {std::string(n + 1, 'z'), 2}};
        Value v(std::move(m));
        ASSERT_NE(v.find(key), nullptr) << n;
        // For n = 40 the changed byte is at 0, 20 and 39. For n = 1 the three places fall together
        // at 0, which repeats a check but does no harm.
        for (size_t at : {size_t(0), n / 2, n - 1}) {
            std::string other = key;
            other[at] = '#';
            EXPECT_EQ(v.find(other), nullptr) << n << " at " << at;
        }
        // The shorter name agrees in each byte it has, so it must be turned down for its length
        // alone.
        EXPECT_EQ(v.find(key.substr(0, n - 1)), nullptr) << n;
    }
}

// Parses and runs a fresh template and returns either its output or the failure as text, so a test
// can compare one string for both. The prefixes tell a parse error from one during execution. The
// name "t" given here is the one that the expected messages quote.
std::string run(const std::string& text, const Value& data, FuncMap funcs = {}) {
    Template t("t", std::move(funcs));
    if (auto p = t.parse(text); !p) return "PARSE ERROR: " + p.error().message;
    auto r = t.execute(data);
    return r ? *r : "EXEC ERROR: " + r.error().message;
}

TEST(Comparisons, InPlaceOperandsComputedOperandsAndPipedValues) {
    // The number is 3, the text has three characters and the list three elements, so the
    // comparisons below can set lengths against the number: ge .N (len .L) is 3 >= 3.
    Value data = Value::map({{"N", 3}, {"S", "abc"}, {"L", Value::list({1, 2, 3})}, {"M", Value::map({{"k", "v"}})}});
    // A piped value becomes the last operand, so "3 | lt 2" asks whether 2 < 3 and is true. With
    // more than two operands eq compares the first with each of the others: "eq .N 3 4" holds
    // because 3 equals the first of them. A path through a missing field reads as missing and does
    // not fail.
    struct Case {
        const char* text;
        const char* want;
    } cases[] = {
        {"{{.N | eq 3}} {{3 | lt 2}} {{.S | ne \"abc\"}}", "true true false"},
        {"{{gt (len .L) 2}} {{le (len .S) 2}} {{ge .N (len .L)}}", "true false true"},
        {"{{not (eq 1 2)}} {{not .M.k}} {{not .Missing.deeper}}", "true false true"},
        {"{{if eq .M.k \"v\"}}yes{{end}} {{eq .Missing nil}} {{eq .N 3 4}}", "yes true true"},
        {"{{if not .N}}a{{else if gt .N 2}}b{{end}} {{if ge (len .L) 4}}c{{else}}d{{end}}", "b d"},
    };
    for (const auto& c : cases) EXPECT_EQ(run(c.text, data), c.want) << c.text;

    // Operands that do not compare fail as the built-ins fail.
    Case errors[] = {
        {"{{eq .L 1}}", "template: t:1: executing \"t\" at <eq .L 1>: error calling eq: non-comparable type list"},
        {"{{lt .S 1}}", "error calling lt: incompatible types for comparison"},
        {"{{if lt .S 1}}x{{end}}", "at <if lt .S 1>: error calling lt: incompatible types for comparison"},
        {"{{not}}", "error calling not: wrong number of args for not: want 1 got 0"},
        {"{{eq .N.x 1}}", "can't evaluate field x in type int"},
        {"{{eq (len .N) 1}}", "error calling len: len of type int"},
    };
    // The wanted text is searched for inside the result, because run() puts its own prefix in
    // front and most of the cases give just the part of the message that matters.
    for (const auto& c : errors) {
        std::string r = run(c.text, data);
        EXPECT_NE(r.find(c.want), std::string::npos) << c.text << " gave: " << r;
    }

    // A set's own function of the same name takes the built-in's place.
    FuncMap own = {{"eq", [](std::span<const Value>) -> Result<Value> { return Value("mine"); }}};
    // The replacement ignores its operands and returns a non-empty text, which counts as true. So
    // "if eq 1 2" takes its branch, which the built-in would not; both the plain call and the
    // condition must reach the replacement.
    EXPECT_EQ(run("{{eq 1 1}} {{if eq 1 2}}truthy{{end}}", data, own), "mine truthy");
}

TEST(Bodies, DeclaringVariablesKeepsTheDotAndTheRangedList) {
    // Enough declarations in the body to move the variables' storage.
    std::string decls;
    // Yields {{$v0 := 0}} up to {{$v39 := 39}}. Declarations print nothing, so the expected
    // outputs hold only what the rest of the body writes.
    for (int i = 0; i < 40; ++i) decls += "{{$v" + std::to_string(i) + " := " + std::to_string(i) + "}}";
    Value data = Value::map({{"U", Value::map({{"Email", "ada@example.com"}})}, {"L", Value::list({"a", "b"})}});
    EXPECT_EQ(run("{{$u := .U}}{{with $u}}" + decls + "{{.Email}}{{end}}", data), "ada@example.com");
    // Here the dot is a field inside the record that $u holds, and the body then overwrites $u
    // with 0. The dot must still give the address afterwards.
    EXPECT_EQ(run("{{$u := .U}}{{with $u.Email}}" + decls + "{{$u = 0}}{{.}}{{end}}", data), "ada@example.com");
    // The list variable is replaced during the first pass, yet the loop must go on to the second
    // element and print "ab".
    EXPECT_EQ(run("{{$l := .L}}{{range $l}}{{$l = 0}}" + decls + "{{.}}{{end}}", data), "ab");
    EXPECT_EQ(run("{{range .L}}" + decls + "{{.}}{{end}}", data), "ab");
}

// The writers as plainly as they can be put, one byte at a time; the
// sequences are judged by the shared UTF-8 check, not the writer's own.
std::string plainJsonString(std::string_view s) {
    static const char hex[] = "0123456789abcdef";
    std::string out = "\"";
    for (size_t i = 0; i < s.size(); ++i) {
        const unsigned char c = static_cast<unsigned char>(s[i]);
        if (c == '"') out += "\\\"";
        else if (c == '\\') out += "\\\\";
        else if (c == '\n') out += "\\n";
        else if (c == '\r') out += "\\r";
        else if (c == '\t') out += "\\t";
        else if (c >= 0x80) {
            // Gives the length of the whole sequence that starts at i, or 0 if none does.
            const size_t len = utf8::sequenceLength(s, i);
            if (len == 0) {
                // Each byte that starts no valid sequence gets its own replacement, and the loop
                // moves on by one byte: "\xe2\x80" followed by "a" gives two of them and then the
                // a.
                out += "\\ufffd";
                continue;
            }
            const std::string_view seq = s.substr(i, len);
            // Both separators are legal inside a JSON string but ended a line in older JavaScript,
            // so they are escaped although the sequence is valid.
            if (seq == "\u2028") out += "\\u2028";
            else if (seq == "\u2029") out += "\\u2029";
            else out += seq;
            // The loop's own ++i adds the last step: for a three-byte sequence i grows by 2 here
            // and by 1 there.
            i += len - 1;
        } else if (c < 0x20 || c == '<' || c == '>' || c == '&' || c == '\'') {
            out += "\\u00";
            out += hex[c >> 4];
            out += hex[c & 15];
        } else {
            // The slash and 0x7f end up here too and are written as they are.
            out += char(c);
        }
    }
    return out + "\"";
}

TEST(Writers, JsonTextsOfEveryLengthAndByte) {
    // Plain runs, every character JSON or a script escapes, and whole, cut
    // and ill-formed UTF-8, in texts short and long, as values and as keys.
    const std::string_view pieces[] = {"a",
                                       "plain text ",
                                       "\"",
                                       "\\",
                                       "\n",
                                       "\r",
                                       "\t",
                                       "\x01",
                                       "\x1f",
                                       "\x7f",
                                       "<",
                                       ">",
                                       "&",
                                       "'",
                                       "/",
                                       "\u00e9",
                                       "\u2028",
                                       "\u2029",
                                       "\u20ac",
                                       "\xe2\x80",
                                       "\xe2",
                                       "\x80",
                                       "\xc0\xaf",
                                       "\xed\xa0\x80",
                                       "\xf0\x9f\x98\x80",
                                       "\xf4\x90\x80\x80",
                                       "\xff",
                                       std::string_view("\0", 1)};
    // A fixed seed gives the same texts on each run, so a failing round can be repeated.
    std::mt19937 rng(11);
    for (int round = 0; round < 3000; ++round) {
        std::string text;
        // Every third round joins up to 199 pieces, the others up to 11. Zero pieces are possible,
        // which covers the empty text.
        const size_t parts = rng() % (round % 3 == 0 ? 200 : 12);
        // Neighbours can combine: the cut "\xe2\x80" followed by "\x80" is a valid character. What
        // is expected must therefore be worked out from the joined text, not piece by piece.
        for (size_t i = 0; i < parts; ++i) text += pieces[rng() % std::size(pieces)];
        std::string got;
        ASSERT_TRUE(Value(text).writeJson(got));
        ASSERT_EQ(got, plainJsonString(text)) << text;
        got.clear();
        // A key has to be escaped just as a value is, while the number after it stands without
        // quotes.
        ASSERT_TRUE(Value(Map{{text, 1}}).writeJson(got));
        ASSERT_EQ(got, "{" + plainJsonString(text) + ":1}") << text;
    }
}

TEST(Writers, WholeNumbersOfEveryLength) {
    // The smallest value has no positive counterpart in 64 bits, so it is listed here and not made
    // by negation. These two limits also supply the numbers of 19 digits.
    std::vector<int64_t> numbers{0, std::numeric_limits<int64_t>::min(), std::numeric_limits<int64_t>::max()};
    // Stopping at max / 10 keeps 10 * p in range: the last p is 10^17, and the final step to 10^18
    // still fits. Around each power the count of digits changes, as from 99 to 100, and both signs
    // are added.
    for (int64_t p = 1; p <= std::numeric_limits<int64_t>::max() / 10; p *= 10)
        for (int64_t n : {p - 1, p, p + 1, 5 * p, 10 * p - 1}) numbers.insert(numbers.end(), {n, -n});
    for (int64_t n : numbers) {
        const std::string want = std::to_string(n);
        EXPECT_EQ(Value(n).toString(), want);
        std::string json;
        ASSERT_TRUE(Value(n).writeJson(json));
        EXPECT_EQ(json, want);
    }
}

}  // namespace
}  // namespace quillmar::tmpl
