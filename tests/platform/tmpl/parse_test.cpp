// Parse errors name the template text and the line.
#include "platform/tmpl/template.h"

#include <gtest/gtest.h>

namespace quillmar::tmpl {
namespace {

// Feeds malformed templates to the parser and checks the message, then checks how several texts
// build up one set. Parsing adds named templates to a set, a failed parse adds nothing, and the
// first execution closes the set to further parsing. Every parse that should succeed therefore
// comes before the first execute on the same Template.
TEST(ParseErrors, AreClear) {
    struct Row {
        std::string text;
        std::string want;
    } rows[] = {
        {"<p>{{.A</p>", "template: shell:1: unclosed action"},
        {"a\nb\n{{foo .}}", "template: shell:3: function \"foo\" not defined"},
        {"{{if .A}}x", "template: shell:1: unexpected EOF"},
        {"x{{end}}", "template: shell:1: unexpected {{end}}"},
        {"{{else}}", "template: shell:1: unexpected {{else}}"},
        {"{{range .}}{{else}}{{else}}{{end}}", "expected end; found {{else}}"},
        {"{{define \"x\"}}no end", "unexpected EOF"},
        {"{{$x}}", "undefined variable \"$x\""},
        {"{{if $y := 1}}{{end}}{{$y}}", "undefined variable \"$y\""},
        {"{{\"abc}}", "unterminated quoted string"},
        {"{{/* never closed }}", "unclosed comment"},
        {"{{/* x */ .A}}", "comment ends before closing delimiter"},
        {"{{break}}", "{{break}} outside {{range}}"},
        {"{{.A | 3}}", "non executable command in pipeline stage 2"},
        {"{{if}}{{end}}", "missing value for if"},
        {"{{(.A}}", "unclosed left paren"},
        {"{{.A)}}", "unexpected right paren"},
        {"{{template .X}}", "in template clause"},
        {"{{\"a\" .B}}", "can't give argument to non-function"},
        {"{{.A |}}", "missing command after |"},
        {"{{nil}}", "nil is not a command"},
    };
    for (const auto& r : rows) {
        Template t("shell");
        auto p = t.parse(r.text);
        // ASSERT is needed because the next line reads the error, which exists only if parsing
        // failed.
        ASSERT_FALSE(p) << r.text;
        EXPECT_NE(p.error().message.find(r.want), std::string::npos) << r.text << " gave: " << p.error().message;
    }
}

TEST(ParseErrors, LeaveTheSetAsItWas) {
    Template t("t");
    ASSERT_TRUE(t.parse("{{define \"a\"}}A{{end}}main"));
    // The new body for a is complete before the unclosed action breaks the text, so this shows
    // that definitions are not kept piecemeal. It has to run before the first execute, after which
    // any parse would be refused.
    ASSERT_FALSE(t.parse("other", "{{define \"a\"}}B{{end}}{{broken"));
    auto r = t.execute("a", Value());
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_EQ(*r, "A");
    EXPECT_FALSE(t.lookup("other"));
}

TEST(Sets, JoinDefinesFromSeveralTexts) {
    Template t("shell", FuncMap{{"upper", [](std::span<const Value> a) -> Result<Value> {
                                     std::string s(a[0].str());
                                     // The cast matters because toupper is undefined for negative
                                     // char values.
                                     for (auto& c : s) c = char(std::toupper(static_cast<unsigned char>(c)));
                                     return Value(s);
                                 }}});
    // The main text calls a template that only the second text defines.
    ASSERT_TRUE(t.parse("<main>{{template \"side\" .}}</main>"));
    ASSERT_TRUE(t.parse("sidebar", "\n{{define \"side\"}}<nav>{{upper .Name}}</nav>{{end}}\n"));
    EXPECT_TRUE(t.lookup("side"));
    EXPECT_TRUE(t.lookup("shell"));
    EXPECT_FALSE(t.lookup("nope"));
    auto r = t.execute(Value::map({{"Name", "ada"}}));
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_EQ(*r, "<main><nav>ADA</nav></main>");

    // Once executed, the set is fixed.
    EXPECT_FALSE(t.parse("late", "x"));

    // A later definition replaces an earlier one; an empty body does not
    // replace a template that has content.
    Template u("u");
    ASSERT_TRUE(u.parse("{{define \"x\"}}one{{end}}body"));
    // Outside the define this text holds only whitespace, which counts as empty, so u keeps "body"
    // while x changes from one to two.
    ASSERT_TRUE(u.parse("u", "{{define \"x\"}}two{{end}}  \n"));
    // A failed execution yields "?", which shows up as a mismatch.
    EXPECT_EQ(u.execute(Value()).value_or("?"), "body");
    EXPECT_EQ(u.execute("x", Value()).value_or("?"), "two");

    // block defines a default and calls it.
    Template b("b");
    ASSERT_TRUE(b.parse("[{{block \"inner\" .}}default {{.}}{{end}}]"));
    EXPECT_EQ(b.execute(Value("v")).value_or("?"), "[default v]");
}

}  // namespace
}  // namespace quillmar::tmpl
