// Records and texts as the engine holds them: the sorted field array and the
// three places a text may live.
#include "platform/tmpl/template.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace quillmar::tmpl {
namespace {

std::vector<std::string> keysOf(const Map& m) {
    std::vector<std::string> keys;
    for (const auto& [k, v] : m) keys.push_back(k);
    return keys;
}

TEST(Records, KeepKeysInByteOrderAndTheFirstOfEqualKeys) {
    Map m{{"b", 1}, {"a", 2}, {"B", 3}, {"b", 4}, {"ab", 5}};
    EXPECT_EQ(keysOf(m), (std::vector<std::string>{"B", "a", "ab", "b"}));
    EXPECT_EQ(m.find("b")->second.asInt(), 1);

    EXPECT_FALSE(m.emplace("a", 9).second);  // an existing entry stays
    EXPECT_EQ(m.find("a")->second.asInt(), 2);
    EXPECT_FALSE(m.insert_or_assign("a", 9).second);
    EXPECT_EQ(m.find("a")->second.asInt(), 9);
    EXPECT_TRUE(m.emplace("aa", "x").second);  // out of order: lands in its place
    m["c"];                                    // reads as null until set
    EXPECT_EQ(keysOf(m), (std::vector<std::string>{"B", "a", "aa", "ab", "b", "c"}));
    EXPECT_TRUE(m.find("c")->second.isNull());
    EXPECT_EQ(m.erase("aa"), 1u);
    EXPECT_EQ(m.erase("zz"), 0u);
    EXPECT_EQ(m.count("aa"), 0u);
    EXPECT_EQ(m.find(""), m.end());
}

TEST(Records, LargeRecordsFindEveryKeyWhateverTheInsertionOrder) {
    // Past the few fields that are scanned, look-ups search the sorted array.
    Map m;
    for (int i = 59; i >= 0; --i) m.emplace("k" + std::to_string(i), i);
    Map listed{{"z", 0}, {"k7", 1}, {"k70", 2}, {"k", 3}};
    ASSERT_EQ(m.size(), 60u);
    auto keys = keysOf(m);
    EXPECT_TRUE(std::is_sorted(keys.begin(), keys.end()));
    Value v(std::move(m));
    for (int i = 0; i < 60; ++i) {
        const Value* f = v.find("k" + std::to_string(i));
        ASSERT_NE(f, nullptr) << i;
        EXPECT_EQ(f->asInt(), i);
    }
    EXPECT_EQ(v.find("k60"), nullptr);
    EXPECT_EQ(v.find("k"), nullptr);
    EXPECT_EQ(keysOf(listed), (std::vector<std::string>{"k", "k7", "k70", "z"}));
}

TEST(Texts, SurviveCopiesMovesAndEveryLength) {
    for (size_t n : {0, 1, 13, 14, 15, 16, 100, 5000}) {
        std::string text(n, 'x');
        if (n) text[n - 1] = 'y';
        Value fromView{std::string_view(text)}, fromCopy(text), fromMove{std::string(text)}, html = Value::html(text);
        for (const Value* v : {&fromView, &fromCopy, &fromMove, &html}) {
            EXPECT_EQ(v->str(), text) << n;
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
        std::string source("a\0b", 3);
        kept = Value(source);
    }
    EXPECT_EQ(kept.str(), std::string_view("a\0b", 3));
    EXPECT_EQ(Value(int64_t(-7)).asInt(), -7);
    EXPECT_EQ(Value(2.5).asDouble(), 2.5);
    EXPECT_TRUE(Value(true).asBool());
    EXPECT_EQ(Value(std::chrono::sys_seconds(std::chrono::seconds(86400))).time().time_since_epoch().count(), 86400);
}

std::string run(const std::string& text, const Value& data, FuncMap funcs = {}) {
    Template t("t", std::move(funcs));
    if (auto p = t.parse(text); !p) return "PARSE ERROR: " + p.error().message;
    auto r = t.execute(data);
    return r ? *r : "EXEC ERROR: " + r.error().message;
}

TEST(Comparisons, InPlaceOperandsComputedOperandsAndPipedValues) {
    Value data = Value::map({{"N", 3}, {"S", "abc"}, {"L", Value::list({1, 2, 3})}, {"M", Value::map({{"k", "v"}})}});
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
    for (const auto& c : errors) {
        std::string r = run(c.text, data);
        EXPECT_NE(r.find(c.want), std::string::npos) << c.text << " gave: " << r;
    }

    // A set's own function of the same name takes the built-in's place.
    FuncMap own = {{"eq", [](std::span<const Value>) -> Result<Value> { return Value("mine"); }}};
    EXPECT_EQ(run("{{eq 1 1}} {{if eq 1 2}}truthy{{end}}", data, own), "mine truthy");
}

TEST(Bodies, DeclaringVariablesKeepsTheDotAndTheRangedList) {
    // Enough declarations in the body to move the variables' storage.
    std::string decls;
    for (int i = 0; i < 40; ++i) decls += "{{$v" + std::to_string(i) + " := " + std::to_string(i) + "}}";
    Value data = Value::map({{"U", Value::map({{"Email", "ada@example.com"}})}, {"L", Value::list({"a", "b"})}});
    EXPECT_EQ(run("{{$u := .U}}{{with $u}}" + decls + "{{.Email}}{{end}}", data), "ada@example.com");
    EXPECT_EQ(run("{{$u := .U}}{{with $u.Email}}" + decls + "{{$u = 0}}{{.}}{{end}}", data), "ada@example.com");
    EXPECT_EQ(run("{{$l := .L}}{{range $l}}{{$l = 0}}" + decls + "{{.}}{{end}}", data), "ab");
    EXPECT_EQ(run("{{range .L}}" + decls + "{{.}}{{end}}", data), "ab");
}

}  // namespace
}  // namespace quillmar::tmpl
