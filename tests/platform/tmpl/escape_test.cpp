// Contextual escaping: hostile values in every place an action can stand.
#include "platform/tmpl/template.h"

#include "platform/tmpl/escapers.h"

#include <gtest/gtest.h>

#include <cctype>
#include <random>
#include <string>

namespace quillmar::tmpl {
namespace {

// Parses and executes in one go. A failure comes back as text with a prefix, so a comparison with
// the wanted output fails and shows the message.
std::string render(const std::string& text, const Value& data) {
    Template t("t");
    auto p = t.parse(text);
    if (!p) return "PARSE ERROR: " + p.error().message;
    auto r = t.execute(data);
    if (!r) return "EXEC ERROR: " + r.error().message;
    return *r;
}

// Gives the message of whichever step failed first, or an empty text when both succeed. A search
// for a wanted message then fails on the empty text, so an accepted template does not go
// unnoticed.
std::string escapeError(const std::string& text) {
    Template t("t");
    auto p = t.parse(text);
    if (!p) return p.error().message;
    auto r = t.execute(Value::map({{"X", true}}));
    return r ? "" : r.error().message;
}

const std::string kTag = "<script>alert(1)</script>";
// Closes a double-quoted attribute and opens an event handler. It does harm only if the quote gets
// through.
const std::string kBreakOut = "\" onmouseover=\"alert(1)";
const std::string kJsUrl = "javascript:alert(1)";
// The leading space and the capitals check that the scheme is recognised in spite of both, as
// browsers do.
const std::string kJsUrlSpaced = " JAVASCRIPT:alert(1)";
const std::string kEndScript = "</script><script>alert(1)</script>";
const std::string kQuoteBreak = "'; alert(1); //";
const std::string kExpression = "expression(alert(1))";
const std::string kCssUrl = "url(javascript:alert(1))";
// U+2028 counts as a line terminator in JavaScript, so in scripts it has to be written as an
// escape.
const std::string kLineSep = "a\u2028b";

// One row of the table: the template text is rendered with the value as its dot, and the whole
// output must equal want. The context is a label for failure messages and plays no part in the
// rendering.
struct Case {
    const char* context;
    std::string text;
    Value value;
    // A refused value is replaced, not dropped. URLs become "#ZgotmplZ", a harmless fragment, and
    // most other places get "ZgotmplZ". An empty value in an unquoted attribute is replaced as
    // well, so that the attribute keeps a value.
    std::string want;
};

// GoogleTest finds this overload through the namespace of Case and uses it to print a parameter.
// Without it a failure would show the raw bytes of the struct.
void PrintTo(const Case& c, std::ostream* os) { *os << c.context << ": " << c.text; }

class HostileValues : public ::testing::TestWithParam<Case> {};

// What a URL value may hold depends on where it stands. At the start a javascript: scheme is
// refused, but after "/u/" it can no longer be a scheme and is kept as path text. In a query the
// separators are encoded too, so "a&b c/d" gives a%26b%20c%2fd. In a whole URL a valid escape such
// as %41 stays, while the stray percent sign in %zz becomes %25.
TEST_P(HostileValues, EscapedForTheirContext) {
    const Case& c = GetParam();
    EXPECT_EQ(render(c.text, c.value), c.want) << c.context;
}

// Numbers, booleans and null in script code get a space on both sides, so a value of -7 after a
// minus sign in the code cannot form "--". Strings bring their own quotes and need none. In a CSS
// string an escape is followed by a space where the next character could be read as a hex digit:
// the quote in a"b gives \22 and a space before b, whereas \3c\2f needs none. The last escape gets
// one too, since the text after the value is not known to it.
INSTANTIATE_TEST_SUITE_P(
    Table, HostileValues,
    ::testing::Values(
        // Element text
        Case{"text", "<p>{{.}}</p>", kTag, "<p>&lt;script&gt;alert(1)&lt;/script&gt;</p>"},
        Case{"text", "<p>{{.}}</p>", kBreakOut, "<p>&#34; onmouseover=&#34;alert(1)</p>"},
        Case{"text", "<p>{{.}}</p>", kQuoteBreak, "<p>&#39;; alert(1); //</p>"},
        Case{"text", "<p>{{.}}</p>", std::string("a\0b&c", 5), "<p>a\uFFFDb&amp;c</p>"},
        Case{"text", "<p>{{.}}</p>", 42, "<p>42</p>"}, Case{"text", "<p>{{.}}</p>", Value(), "<p></p>"},
        // Quoted and unquoted attribute values
        Case{"attr dq", "<p title=\"{{.}}\">", kBreakOut, "<p title=\"&#34; onmouseover=&#34;alert(1)\">"},
        Case{"attr dq", "<p title=\"{{.}}\">", kTag, "<p title=\"&lt;script&gt;alert(1)&lt;/script&gt;\">"},
        Case{"attr sq", "<p title='{{.}}'>", kQuoteBreak, "<p title='&#39;; alert(1); //'>"},
        Case{"attr unquoted", "<p title={{.}}>", kBreakOut, "<p title=&#34;&#32;onmouseover&#61;&#34;alert(1)>"},
        Case{"attr unquoted", "<p title={{.}}>", "", "<p title=ZgotmplZ>"},
        // URL attributes: whole value, path part, query part
        Case{"url", "<a href=\"{{.}}\">", kJsUrl, "<a href=\"#ZgotmplZ\">"},
        Case{"url", "<a href=\"{{.}}\">", kJsUrlSpaced, "<a href=\"#ZgotmplZ\">"},
        Case{"url", "<a href=\"{{.}}\">", "data:text/html,<b>", "<a href=\"#ZgotmplZ\">"},
        Case{"url", "<a href=\"{{.}}\">", "vbscript:x", "<a href=\"#ZgotmplZ\">"},
        Case{"url", "<img src=\"{{.}}\">", kJsUrl, "<img src=\"#ZgotmplZ\">"},
        Case{"url", "<form action=\"{{.}}\">", kJsUrl, "<form action=\"#ZgotmplZ\">"},
        Case{"url", "<a href=\"{{.}}\">", kBreakOut, "<a href=\"%22%20onmouseover=%22alert%281%29\">"},
        Case{"url", "<a href=\"{{.}}\">", "https://example.com/a b?x=<1>",
             "<a href=\"https://example.com/a%20b?x=%3c1%3e\">"},
        Case{"url", "<a href=\"{{.}}\">", "/p?q=%41%zz", "<a href=\"/p?q=%41%25zz\">"},
        Case{"url", "<a href=\"{{.}}\">", "MailTo:a@b.example", "<a href=\"MailTo:a@b.example\">"},
        Case{"url", "<a href='{{.}}'>", "/it's", "<a href='/it%27s'>"},
        Case{"url unquoted", "<a href={{.}}>", "/a b", "<a href=/a%20b>"},
        Case{"url path", "<a href=\"/u/{{.}}\">", kJsUrl, "<a href=\"/u/javascript:alert%281%29\">"},
        Case{"url query", "<a href=\"/s?q={{.}}\">", "a&b c/d", "<a href=\"/s?q=a%26b%20c%2fd\">"},
        Case{"url query", "<a href=\"/s?q={{.}}\">", kJsUrl, "<a href=\"/s?q=javascript%3aalert%281%29\">"},
        Case{"data- url", "<a data-href=\"{{.}}\">", kJsUrl, "<a data-href=\"#ZgotmplZ\">"},
        Case{"srcset", "<img srcset=\"{{.}}\">", "/a.png 1x, javascript:alert(1) 2x",
             "<img srcset=\"/a.png 1x,#ZgotmplZ\">"},
        // Script bodies: values become JSON literals
        Case{"script", "<script>var x = {{.}};</script>", kTag,
             "<script>var x = \"\\u003cscript\\u003ealert(1)\\u003c/script\\u003e\";</script>"},
        Case{"script", "<script>var x = {{.}};</script>", kEndScript,
             "<script>var x = \"\\u003c/script\\u003e\\u003cscript\\u003ealert(1)\\u003c/script\\u003e\";</script>"},
        Case{"script", "<script>var x = {{.}};</script>", kQuoteBreak,
             "<script>var x = \"\\u0027; alert(1); //\";</script>"},
        Case{"script", "<script>var x = {{.}};</script>", kLineSep, "<script>var x = \"a\\u2028b\";</script>"},
        Case{"script", "<script>var x = {{.}};</script>", 42, "<script>var x =  42 ;</script>"},
        Case{"script", "<script>var x = {{.}};</script>", Value(), "<script>var x =  null ;</script>"},
        Case{"script", "<script>var x = {{.}};</script>", Value::map({{"a", Value::list({1, "<&>", 2.5, false})}}),
             "<script>var x = {\"a\":[1,\"\\u003c\\u0026\\u003e\",2.5,false]};</script>"},
        Case{"script string", "<script>var s = \"{{.}}\";</script>", kQuoteBreak,
             "<script>var s = \"\\u0027; alert(1); \\/\\/\";</script>"},
        Case{
            "script string", "<script>var s = \"{{.}}\";</script>", kEndScript,
            "<script>var s = \"\\u003c\\/script\\u003e\\u003cscript\\u003ealert(1)\\u003c\\/script\\u003e\";</script>"},
        Case{"script string", "<script>var s = '{{.}}';</script>", "\"\\\n",
             "<script>var s = '\\u0022\\\\\\n';</script>"},
        Case{"script string", "<script>var s = '{{.}}';</script>", kLineSep, "<script>var s = 'a\\u2028b';</script>"},
        Case{"script template literal", "<script>var s = `hi {{.}}`;</script>", "${alert(1)}`",
             "<script>var s = `hi \\u0024\\u007balert(1)\\u007d\\u0060`;</script>"},
        Case{"script regexp", "<script>var r = /{{.}}/;</script>", "a.b(", "<script>var r = /a\\.b\\(/;</script>"},
        // Event handlers: a JSON literal, then attribute-escaped
        Case{"onclick", "<button onclick=\"f({{.}})\">", kQuoteBreak,
             "<button onclick=\"f(&#34;\\u0027; alert(1); //&#34;)\">"},
        Case{"onclick", "<button onclick=\"f({{.}})\">", kBreakOut,
             "<button onclick=\"f(&#34;\\&#34; onmouseover=\\&#34;alert(1)&#34;)\">"},
        Case{"onclick string", "<button onclick=\"f('{{.}}')\">", kQuoteBreak,
             "<button onclick=\"f('\\u0027; alert(1); \\/\\/')\">"},
        // Style attributes and style sheets
        Case{"style attr", "<p style=\"color: {{.}}\">", "red", "<p style=\"color: red\">"},
        Case{"style attr", "<p style=\"color: {{.}}\">", kExpression, "<p style=\"color: ZgotmplZ\">"},
        Case{"style attr", "<p style=\"color: {{.}}\">", kCssUrl, "<p style=\"color: ZgotmplZ\">"},
        Case{"style attr", "<p style=\"width: {{.}}\">", "expression", "<p style=\"width: ZgotmplZ\">"},
        Case{"style attr", "<p style=\"color: {{.}}\">", kBreakOut, "<p style=\"color: ZgotmplZ\">"},
        Case{"style element", "<style>p { color: {{.}} }</style>", "</style><script>",
             "<style>p { color: ZgotmplZ }</style>"},
        Case{"style element", "<style>p { color: {{.}} }</style>", kExpression, "<style>p { color: ZgotmplZ }</style>"},
        Case{"style element", "<style>p { color: {{.}} }</style>", "#fff", "<style>p { color: #fff }</style>"},
        Case{"css string", "<style>p { font-family: \"{{.}}\" }</style>", "a\"b</style>",
             "<style>p { font-family: \"a\\22 b\\3c\\2fstyle\\3e \" }</style>"},
        Case{"css string", "<style>p { font-family: \"{{.}}\" }</style>", kJsUrl,
             "<style>p { font-family: \"#ZgotmplZ\" }</style>"},
        Case{"css url", "<p style=\"background: url({{.}})\">", kJsUrl, "<p style=\"background: url(#ZgotmplZ)\">"},
        Case{"css url", "<p style=\"background: url('{{.}}')\">", "/a b.png",
             "<p style=\"background: url('/a%20b.png')\">"},
        // Numbers and flags, written as printed where that is safe
        Case{"url path", "<a href=\"/u/{{.}}\">", -7, "<a href=\"/u/-7\">"},
        Case{"url", "<a href=\"{{.}}\">", 42, "<a href=\"42\">"},
        Case{"url query", "<a href=\"/s?q={{.}}\">", true, "<a href=\"/s?q=true\">"},
        Case{"onclick", "<button onclick=\"f({{.}})\">", -7, "<button onclick=\"f( -7 )\">"},
        Case{"onclick", "<button onclick=\"f({{.}})\">", false, "<button onclick=\"f( false )\">"},
        Case{"attr unquoted", "<p title={{.}}>", 0, "<p title=0>"},
        Case{"style attr", "<p style=\"width: {{.}}\">", 12, "<p style=\"width: 12\">"},
        Case{"css string", "<p style=\"font-family: '{{.}}'\">", -3, "<p style=\"font-family: '-3'\">"},
        Case{"script string", "<script>var s = '{{.}}';</script>", -7, "<script>var s = '-7';</script>"},
        Case{"script regexp", "<script>var r = /{{.}}/;</script>", -7, "<script>var r = /\\-7/;</script>"},
        Case{"html comment", "<p><!-- {{.}} --></p>", 42, "<p></p>"},
        Case{"script", "<script>var x = {{.}};</script>", 2.5, "<script>var x =  2.5 ;</script>"},
        Case{"text", "<p>{{.}}</p>", 1e21, "<p>1e&#43;21</p>"},
        // A first step's output that the attribute step still changes
        Case{"url path", "<a href=\"/u/{{.}}\">", "a&b+c d", "<a href=\"/u/a&amp;b&#43;c%20d\">"},
        Case{"url path", "<a href=\"/u/{{.}}\">", "plain-text", "<a href=\"/u/plain-text\">"},
        Case{"style attr", "<p style=\"color: {{.}}\">", "a&b", "<p style=\"color: a&amp;b\">"},
        // Text-only elements
        Case{"title", "<title>{{.}}</title>", kTag, "<title>&lt;script&gt;alert(1)&lt;/script&gt;</title>"},
        Case{"textarea", "<textarea>{{.}}</textarea>", "</textarea><b>",
             "<textarea>&lt;/textarea&gt;&lt;b&gt;</textarea>"},
        // Attribute names
        Case{"attr name", "<p {{.}}=\"x\">", "title", "<p title=\"x\">"},
        Case{"attr name", "<p {{.}}=\"x\">", "onclick", "<p ZgotmplZ=\"x\">"},
        Case{"attr name", "<p {{.}}=\"x\">", "STYLE", "<p ZgotmplZ=\"x\">"},
        Case{"attr name", "<a {{.}}=\"x\">", "href", "<a ZgotmplZ=\"x\">"},
        Case{"attr name", "<p {{.}}>", kBreakOut, "<p ZgotmplZ>"},
        // Comments never reach the output, nor do values inside them
        Case{"html comment", "<p><!-- secret {{.}} --></p>", kTag, "<p></p>"},
        Case{"js comment", "<script>a = 1; // note {{.}}\nb = 2; /* x */ c = 3;</script>", kTag,
             "<script>a = 1; \nb = 2;   c = 3;</script>"}));

// A value marked with a kind passes through in the context of that kind and is treated as plain
// text, or reduced to it, elsewhere. HTML loses its tags in an attribute, so <b>a"b</b> becomes
// a&#34;b, and is escaped whole in a title. A marked URL skips the scheme filter but still has its
// parentheses encoded. Marked script goes in without quotes.
TEST(TrustedKinds, PassTheirOwnContextOnly) {
    struct Row {
        std::string text;
        Value value;
        std::string want;
    } rows[] = {
        {"<div>{{.}}</div>", Value::html("<b>bold</b>"), "<div><b>bold</b></div>"},
        {"<p title=\"{{.}}\">", Value::html("<b>a\"b</b>"), "<p title=\"a&#34;b\">"},
        {"<title>{{.}}</title>", Value::html("<b>x</b>"), "<title>&lt;b&gt;x&lt;/b&gt;</title>"},
        {"<a href=\"{{.}}\">", Value::url("javascript:void(0)"), "<a href=\"javascript:void%280%29\">"},
        {"<div>{{.}}</div>", Value::url("<x>"), "<div>&lt;x&gt;</div>"},
        {"<script>f({{.}})</script>", Value::js("a && b"), "<script>f(a && b)</script>"},
        {"<script>f({{.}})</script>", Value::html("<b>"), "<script>f(\"\\u003cb\\u003e\")</script>"},
        {"<p style=\"{{.}}\">", Value::css("color: red; margin: 0"), "<p style=\"color: red; margin: 0\">"},
        {"<p {{.}}>", Value::htmlAttr("data-x=\"1\""), "<p data-x=\"1\">"},
        {"<p>{{.}}</p>", Value::js("<script>"), "<p>&lt;script&gt;</p>"},
    };
    for (const auto& r : rows) EXPECT_EQ(render(r.text, r.value), r.want) << r.text;
}

TEST(PredefinedEscapers, AreNotAppliedTwice) {
    // The query holds a colon and a space, which urlquery and the contextual query step write
    // differently: %3A and + against %3a and %20. The expected text therefore tells which of the
    // two ran.
    auto data = Value::map({{"Q", "label:inbox is:unread"}, {"T", "<b>"}});
    // The attribute escaper writes "+" as a character reference; the browser reads a plus sign.
    EXPECT_EQ(render("<a href=\"/m/inbox?q={{.Q | urlquery}}\">", data),
              "<a href=\"/m/inbox?q=label%3Ainbox&#43;is%3Aunread\">");
    // The call form must give the same as the pipe form. A second encoding would show as %253A,
    // because the percent sign would be encoded again.
    EXPECT_EQ(render("<a href=\"/m/inbox?q={{urlquery .Q}}\">", data),
              "<a href=\"/m/inbox?q=label%3Ainbox&#43;is%3Aunread\">");
    // Escaped a second time, the result would be &amp;lt;b&amp;gt;.
    EXPECT_EQ(render("<p>{{.T | html}}</p>", data), "<p>&lt;b&gt;</p>");
    EXPECT_EQ(render("<p title=\"{{html .T}}\"></p>", data), "<p title=\"&lt;b&gt;\"></p>");

    // The set's own urlquery takes the built-in's place.
    Template t("t", FuncMap{{"urlquery", [](std::span<const Value> a) -> Result<Value> {
                                 // The brackets mark the output as coming from this function and
                                 // not from the built-in. The piped value arrives as the first
                                 // argument.
                                 return Value("[" + std::string(a[0].str()) + "]");
                             }}});
    ASSERT_TRUE(t.parse("<a href=\"/s?q={{.Q | urlquery}}\">"));
    auto r = t.execute(data);
    ASSERT_TRUE(r) << r.error().message;
    // The colon and the space come out unencoded: a function called urlquery is taken to have done
    // the query escaping, whoever supplied it, so the contextual step is left out.
    EXPECT_EQ(*r, "<a href=\"/s?q=[label:inbox is:unread]\">");

    // Here html is followed by another step, and print could change text that has already been
    // escaped. Such a pipeline is refused, and the message names the escaper.
    EXPECT_NE(escapeError("{{.X | html | print}}").find("predefined escaper \"html\" disallowed in template"),
              std::string::npos);
}

TEST(StaticText, LessThanInTextIsEscapedAndDoctypeKept) {
    // A "<" followed by a space opens no tag, so it is text and is written as &lt;. The doctype
    // starts with "<" as well but must come through as it is.
    EXPECT_EQ(render("<!DOCTYPE html><p>1 < 2</p>", Value()), "<!DOCTYPE html><p>1 &lt; 2</p>");
}

TEST(StaticText, ContextCarriesThroughCallsAndBranches) {
    // A template called inside an attribute is escaped for that attribute.
    Template t("t");
    // The template "v" has no context of its own. Its single action is called in a URL, in a plain
    // attribute and in element text, and must be escaped anew for each.
    ASSERT_TRUE(
        t.parse("{{define \"v\"}}{{.}}{{end}}<a href=\"{{template \"v\" .U}}\" title=\"{{template \"v\" .T}}\">"
                "{{template \"v\" .T}}</a>"));
    auto r = t.execute(Value::map({{"U", kJsUrl}, {"T", kBreakOut}}));
    ASSERT_TRUE(r) << r.error().message;
    // The script URL is refused in the href. The other value looks the same in the title and in
    // the text, because both places write a quote as &#34;.
    EXPECT_EQ(*r,
              "<a href=\"#ZgotmplZ\" title=\"&#34; onmouseover=&#34;alert(1)\">&#34; onmouseover=&#34;alert(1)</a>");

    // One template used in text and in a script gets each place's escaping.
    Template u("u");
    // The same body needs two escapings within one output: character references in the paragraph,
    // and a quoted literal in the script.
    ASSERT_TRUE(u.parse(
        "{{define \"v\"}}{{.}}{{end}}<p>{{template \"v\" .}}</p><script>var x = {{template \"v\" .}};</script>"));
    // The "?" stands in for a failed execution, so an error shows up as a mismatch instead of an
    // access to a missing value.
    EXPECT_EQ(u.execute(Value("<x>")).value_or("?"), "<p>&lt;x&gt;</p><script>var x = \"\\u003cx\\u003e\";</script>");
    // Run by its own name, "v" starts in element text. The escaping worked out for the call in the
    // script must not have changed the template itself.
    EXPECT_EQ(u.execute("v", Value("<x>")).value_or("?"), "&lt;x&gt;");

    // Branches that agree are fine; the value after them is escaped for where both end.
    EXPECT_EQ(render("<a {{if .}}href{{else}}src{{end}}=\"{{.}}\">", kJsUrl), "<a href=\"#ZgotmplZ\">");
    // Both branches end inside a URL path, so they can be joined. The question mark after them
    // moves on to the query, where "x y" becomes x%20y.
    EXPECT_EQ(render("<a href=\"{{if .}}/a{{else}}/b{{end}}?q={{.}}\">", "x y"), "<a href=\"/a?q=x%20y\">");
    // A script element with this type holds markup, not code, so the value is escaped as element
    // text and gets no quotes.
    EXPECT_EQ(render("<script type=\"text/template\"><b>{{.}}</b></script>", "<i>"),
              "<script type=\"text/template\"><b>&lt;i&gt;</b></script>");
    EXPECT_EQ(render("<button onclick=\"go(&quot;{{.}}&quot;)\">", "a\"b"),
              "<button onclick=\"go(&quot;a\\u0022b&quot;)\">");
}

TEST(StaticText, ScriptsKeepTheirCodeAndLoseTheirComments) {
    // Regular expressions, template literals with nested braces, division and
    // strings that hold comment or end-tag look-alikes must not confuse the
    // analysis; only real comments go, and the value after them is a literal.
    const std::string text =
        "<script>\n"
        "var re = /[\"'`]\\/\\/x/g; // it's a comment\n"
        "var t = `a ${ {k: \"}\"}.k } b ${x / 2} // kept`;\n"
        "var d = 10 / 2 / 1;\n"
        "var s = \"</script>\";\n"
        "/* block\ncomment */ var v = {{.}};\n"
        "</script><p>{{.}}</p>";
    // A block comment that spans lines leaves a newline behind, because JavaScript can end a
    // statement at a line break, and a line comment keeps the newline after it. The "//" inside
    // the template literal is text and stays. The end tag inside the string is rewritten with
    // \x3C, since the HTML parser would otherwise end the script there.
    EXPECT_EQ(render(text, "<x>"),
              "<script>\n"
              "var re = /[\"'`]\\/\\/x/g; \n"
              "var t = `a ${ {k: \"}\"}.k } b ${x / 2} // kept`;\n"
              "var d = 10 / 2 / 1;\n"
              "var s = \"\\x3C/script>\";\n"
              "\n var v = \"\\u003cx\\u003e\";\n"
              "</script><p>&lt;x&gt;</p>");
    // A line comment right before the end tag ends with the element.
    EXPECT_EQ(render("<script>a(); // done</script><p>{{.}}</p>", "<"), "<script>a(); </script><p>&lt;</p>");
    // The comment is replaced by one space, so the words around it cannot run together. With the
    // spaces that already stood on both sides, that makes three.
    EXPECT_EQ(render("<style>p { color: red } /* note */ a { b: {{.}} }</style>", "blue"),
              "<style>p { color: red }   a { b: blue }</style>");
}

// The analysis follows both branches whatever the data says, so a template fails even if the run
// would take a harmless path. A loop body has to end in the context it began in, as it may run any
// number of times. An optional "/a?" before a value leaves open whether the value is at the start
// of the URL or in its query, and the two need different escaping.
TEST(ContextErrors, AreReportedWithTemplateAndLine) {
    struct Row {
        std::string text;
        std::string want;
    } rows[] = {
        {"<p>\n{{if .X}}<a href=\"{{else}}<b>{{end}}\">", "template: t:2: {{if}} branches end in different contexts"},
        {"{{range .X}}<a title=\"{{end}}", "template: t:1: "},
        {"{{with .X}}<script>{{end}}", "{{with}} branches end in different contexts"},
        {"<a href=\"{{.X}}", "template: t: ends in a non-text context: {URL delimDoubleQuote attrURL}"},
        {"<a title=x\"y>", "in unquoted attr"},
        {"<a href=\"{{if .X}}/a?{{end}}{{.X}}\">", "ambiguous context within a URL"},
        {"{{template \"missing\"}}", "template: t:1: no such template \"missing\""},
        // Found by fuzzing: each call sits in a new script context, so the
        // escaper nested without end and overflowed the stack.
        {"<script>`${${{block \"\"}}{d{{block \"\"}}{{end}}{{end}}", "templates call each other more than 200 deep"},
    };
    for (const auto& r : rows) {
        std::string e = escapeError(r.text);
        EXPECT_NE(e.find(r.want), std::string::npos) << r.text << " gave: " << e;
    }
}

TEST(ContextErrors, AreReportedOnEveryExecuteAndByPrepare) {
    Template t("t");
    // Parsing succeeds although the branches do not agree: the contexts are worked out later, by
    // prepare() or by the first execution.
    ASSERT_TRUE(t.parse("{{if .X}}<a href=\"{{end}}"));
    // Finds the error without data, so a caller can check a template before it has anything to
    // render.
    auto p = t.prepare("t");
    ASSERT_FALSE(p);
    // The second run matters as much as the first. A failed analysis must not leave the template
    // in a state where a later execution takes it for escaped and writes output.
    auto r1 = t.execute(Value());
    auto r2 = t.execute(Value());
    ASSERT_FALSE(r1);
    ASSERT_FALSE(r2);
    // The comparison is with the message from prepare(), so the three reports must be identical in
    // wording and position.
    EXPECT_EQ(r1.error().message, p.error().message);
    EXPECT_EQ(r2.error().message, p.error().message);
}

// A long text is escaped as its pieces are one by one, wherever the
// characters to replace stand and however many there are.
TEST(EscapingSteps, LongTextsAsTheirPiecesOneByOne) {
    // A mix of characters that some step replaces and others that pass through, with UTF-8
    // sequences of two and three bytes. Each sequence is a piece of its own, so cutting a text
    // into pieces never splits a character. The NUL needs an explicit length, because a plain
    // literal would end before it.
    const std::string_view pieces[] = {"a",
                                       "plain ",
                                       "<",
                                       ">",
                                       "&",
                                       "'",
                                       "\"",
                                       " ",
                                       "\t",
                                       "\n",
                                       "=",
                                       "`",
                                       "\u00e9",
                                       "\u2028",
                                       "\r",
                                       "\x0c",
                                       "/",
                                       "0",
                                       std::string_view("\0", 1)};
    // The fixed seed gives the same texts on every run, so a failure can be repeated.
    std::mt19937 rng(5);
    // Comparing with the pieces works because these steps replace a character without regard to
    // its neighbours. A step that looks at the text around a character, such as the style filter,
    // could not be tested in this way.
    for (Esc e : {Esc::Html, Esc::Rcdata, Esc::Attr, Esc::Nospace}) {
        for (int round = 0; round < 2000; ++round) {
            std::string text, want;
            // Even rounds use up to 20 pieces and odd rounds up to 90, so both short and long
            // texts come up.
            const size_t parts = 1 + rng() % (round % 2 ? 90 : 20);  // Nospace writes no empty text
            // Runs of plain text between the characters, or none.
            const bool sparse = round % 3 == 0;
            for (size_t i = 0; i < parts; ++i) {
                // In a sparse round seven draws out of eight give "a", and the eighth may be any
                // piece. This makes long plain runs with a few replacements between them, the
                // opposite of the dense rounds.
                const std::string_view piece = sparse && rng() % 8 ? pieces[0] : pieces[rng() % std::size(pieces)];
                text += piece;
                // The step appends to its output, so want grows piece by piece into the full
                // expected text.
                applyEsc(e, piece, Kind::String, want);
            }
            std::string got;
            // The same text goes through in a single call. A slip at the edge of a run, such as a
            // byte lost or copied twice, makes the two results differ.
            applyEsc(e, text, Kind::String, got);
            ASSERT_EQ(got, want) << int(e) << ": " << text;
        }
    }
}

// The style value filter refuses what the plain rule refuses: the bytes that
// could leave the value, "--", and the words that run script, read over the
// letters, digits, '_' and '-' of the value in lower case.
TEST(EscapingSteps, StyleValuesRefusedAsByThePlainRule) {
    // A second version of the rule, written for clarity, which goes through the value one byte at
    // a time. It returns true if the value may stay. A change to what the filter refuses has to be
    // made here too.
    auto plain = [](std::string_view s) {
        std::string id;
        for (size_t i = 0; i < s.size(); ++i) {
            const char c = s[i];
            // The length of 16 is needed because the set begins with a NUL: built from the bare
            // literal, the view would be empty and no byte would be refused.
            if (std::string_view("\0\"'()/;@[\\]`{}<>", 16).find(c) != std::string_view::npos) return false;
            // The test on i comes first, so the first byte does not look in front of the text.
            if (c == '-' && i > 0 && s[i - 1] == '-') return false;
            // Spaces and other characters are left out of id, so a word cannot hide behind them:
            // "Ex", " ", "pres", "sion" still gives "expression". The cast matters for the bytes
            // of a non-ASCII character, since passing a negative char to these functions is
            // undefined.
            if (std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '-')
                id.push_back(char(std::tolower(static_cast<unsigned char>(c))));
        }
        // A hyphen stays in id, so the binding word is looked for both with and without it. "MOZ",
        // "-", "binding" gives "moz-binding", while "MOZ", " ", "binding" gives "mozbinding".
        return id.find("expression") == std::string::npos && id.find("mozbinding") == std::string::npos &&
               id.find("moz-binding") == std::string::npos;
    };
    // The forbidden words are cut into fragments that chance can put back together, in mixed case
    // and with separators between them. The order matters, because some rounds draw from the first
    // eight alone.
    const std::string_view pieces[] = {"#3b82f6", " ", "red", "Ex", "pres", "sion",     "MOZ", "-", "binding", "_",
                                       "9",       ",", ".",   "%",  ":",    "\xc3\xa9", ";",   "(", "/",       "Z"};
    std::mt19937 rng(3);
    for (int round = 0; round < 5000; ++round) {
        std::string text;
        // Joins one to eight pieces. Odd rounds use the first eight, which hold no byte from the
        // refused set, so a refusal there comes from "--" or from "expression" put together. Even
        // rounds draw from the whole list and so reach the single refused characters and "binding"
        // as well.
        for (size_t i = 1 + rng() % 8; i > 0; --i) text += pieces[rng() % (round % 2 ? 8 : std::size(pieces))];
        std::string got;
        applyEsc(Esc::CssValue, text, Kind::String, got);
        // The filter either keeps a value or replaces the whole of it. An accepted text must come
        // back unchanged, and a refused one must leave nothing of itself beside the failsafe.
        ASSERT_EQ(got, plain(text) ? text : std::string(kFilterFailsafe)) << text;
    }
}

}  // namespace
}  // namespace quillmar::tmpl
