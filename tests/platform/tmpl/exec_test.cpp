// Executing templates: actions, control structures, functions and errors.
#include "platform/tmpl/template.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <thread>

namespace quillmar::tmpl {
namespace {

// Runs templates end to end and compares the exact output or the error text with what is expected.
// Table tests go through run, which builds a template set with the helper functions, parses one
// text, executes it and turns either kind of failure into a string, so output and errors can be
// checked alike. Tests that need the set itself, for untouched output after a failure or for
// threads sharing it, drive Template directly. The last test exercises Value alone: reading JSON,
// printing, truth and writing JSON.
Result<Value> dict(std::span<const Value> a) {
    Map m;
    for (size_t i = 0; i + 1 < a.size(); i += 2) m[a[i].toString()] = a[i + 1];
    return Value(std::move(m));
}

// dict turns alternating keys and values into a map, which lets one template call pass several
// values: dict "k" .Name gives a map with k set to Ada. boom always fails, so it serves both to
// check error text and to show that an operand was skipped. add reads two operands without
// counting them, so a call has to supply both; a piped value counts as the last, so add 2 .Count |
// add 10 computes 10 + 5.
FuncMap testFuncs() {
    return {
        {"dict", dict},
        {"boom", [](std::span<const Value>) -> Result<Value> { return fail("it broke"); }},
        {"add", [](std::span<const Value> a) -> Result<Value> { return Value(a[0].asInt() + a[1].asInt()); }},
    };
}

// Each call builds a new set, so definitions from one case cannot reach the next. The set name t
// shows up in messages such as "template: t:1:", which the error tests match. The prefix tells
// which stage failed, and also makes a failure differ from the output a case expects.
std::string run(const std::string& text, const Value& data = Value()) {
    Template t("t", testFuncs());
    auto p = t.parse(text);
    if (!p) return "PARSE ERROR: " + p.error().message;
    auto r = t.execute(data);
    if (!r) return "EXEC ERROR: " + r.error().message;
    return *r;
}

// Built during static initialization and shared by the table tests, so malformed JSON here would
// end the program before a test runs. Empty, Zero, Off, None and NoItems each supply a different
// false value. The keys of Map are deliberately out of order: ranging over it prints 231, the
// values of alpha, mid and zeta, which shows that keys are sorted.
const Value kData = Value::fromJson(nlohmann::json::parse(R"({
    "Name": "Ada", "Count": 3, "Ratio": 1.5, "Empty": "", "Zero": 0, "Off": false, "None": null,
    "User": {"Email": "ada@example.com", "Settings": {"Dark": true}},
    "List": ["a", "b", "c"], "Nums": [3, 1, 2], "NoItems": [],
    "Map": {"zeta": 1, "alpha": 2, "mid": 3}
})"));

struct Case {
    std::string text;
    // Compared as the whole output in one test, but as a substring of the error message in
    // another.
    std::string want;
};

TEST(Exec, ActionsAndControlStructures) {
    // Output is HTML-escaped, so a quote from %q is expected as &#34; and the plus in 1e+21 as
    // &#43;. An inner := makes a new variable, hence 2 then 1 in "21", while = changes the outer
    // one. print puts a space only between neighbours that are both not strings, so 1 2 "x" 3
    // gives "1 2x3"; println separates them all. A width of 1000001 is refused and reported as
    // NOVERB instead of padding the output.
    Case cases[] = {
        // Fields, chains, missing keys, $
        {"{{.Name}} {{.User.Email}} {{.User.Settings.Dark}}", "Ada ada@example.com true"},
        {"[{{.Missing}}][{{.Missing.Deeper}}][{{.None}}]", "[][][]"},
        {"{{range .List}}{{$.Name}}{{.}} {{end}}", "Adaa Adab Adac "},
        {"{{with .User}}{{.Email}}{{end}}", "ada@example.com"},
        // Variables: declare, assign in an inner scope, $ and field chains on variables
        {"{{$u := .User}}{{$u.Settings.Dark}}", "true"},
        {"{{$last := \"\"}}{{range .List}}{{$last = .}}{{end}}{{$last}}", "c"},
        {"{{$x := 1}}{{if true}}{{$x := 2}}{{$x}}{{end}}{{$x}}", "21"},
        // if / else if / else
        {"{{if .Off}}a{{else if .Zero}}b{{else if .Count}}c{{else}}d{{end}}", "c"},
        {"{{if .Empty}}a{{else if .NoItems}}b{{else}}d{{end}}", "d"},
        {"{{if .Map}}full{{end}}{{if .None}}x{{else}}nil{{end}}", "fullnil"},
        // with / else / else with
        {"{{with .Empty}}x{{else}}empty{{end}}", "empty"},
        {"{{with .None}}a{{else with .Name}}{{.}}!{{end}}", "Ada!"},
        {"{{with $n := .Name}}{{$n}}{{end}}", "Ada"},
        // range over lists, maps (key order), ints; else; break and continue
        {"{{range $i, $v := .List}}{{$i}}={{$v}};{{end}}", "0=a;1=b;2=c;"},
        {"{{range $k, $v := .Map}}{{$k}}:{{$v}} {{end}}", "alpha:2 mid:3 zeta:1 "},
        {"{{range .Map}}{{.}}{{end}}", "231"},
        {"{{range .NoItems}}x{{else}}none{{end}}|{{range .None}}x{{else}}nil{{end}}", "none|nil"},
        {"{{range $i, $v := .List}}{{if eq $i 1}}{{continue}}{{end}}{{if eq $v \"c\"}}{{break}}{{end}}{{$v}}{{end}}",
         "a"},
        {"{{range 3}}{{.}}{{end}}", "012"},
        // Trim markers and comments
        {"a  {{- .Name -}}  \n b", "aAdab"},
        {"x {{- /* gone */ -}} y{{/* also gone */}}", "xy"},
        {"<ul>\n  {{- range .List}}\n  <li>{{.}}</li>\n  {{- end}}\n</ul>",
         "<ul>\n  <li>a</li>\n  <li>b</li>\n  <li>c</li>\n</ul>"},
        // Pipelines, parentheses, function values
        {"{{.Name | printf \"%s!\"}}", "Ada!"},
        {"{{printf \"%s-%s\" .Name (index .List 1)}}", "Ada-b"},
        {"{{(dict \"k\" .Name).k}}", "Ada"},
        {"{{add 2 .Count | add 10}}", "15"},
        // Comparisons, mixing Int and Double
        {"{{eq 1 1.0}} {{lt 1 1.5}} {{ge .Ratio 1}} {{gt .Count 2.9}} {{le 2 2}} {{ne .Count 3}}",
         "true true true true true false"},
        {"{{eq .Name \"Bob\" \"Ada\"}} {{eq .Name \"Bob\"}} {{lt \"a\" \"b\"}} {{eq .None nil}}",
         "true false true true"},
        // Logic with short circuit: index of an empty list is never evaluated
        {"{{if and .NoItems (index .NoItems 0)}}x{{else}}safe{{end}}", "safe"},
        {"{{or .Empty .Zero \"fallback\"}} {{and 1 0 2}} {{not .Off}} {{or .Name (boom)}}", "fallback 0 true Ada"},
        // The deciding operand is the answer, whether read in place, computed or piped in
        {"{{and .Name .List}} {{or .Missing .Empty}} {{and .Count (len .List) .Name}} {{$n := .Name}}{{or .Off $n}}",
         "[a b c]  Ada Ada"},
        {"{{.Name | and .Count}} {{.Zero | or .Empty}} {{.Name | and .Off}} {{and .User.Email .User.Settings.Dark}}",
         "Ada 0 false true"},
        {"{{or (eq .Name \"Bob\") (eq .Name \"Ada\")}} {{and (eq .Count 3) (index .List 0)}} {{or (and .Off 1) .Zero}}",
         "true a 0"},
        // A call's own argument made by a call, alone or beside values in place
        {"{{add (add .Count 1) .Count}} {{add .Count (add 1 (add .Count 2))}} {{printf \"%s/%s\" (index .List 2) .Name}}",
         "7 9 c/Ada"},
        {"{{add (boom) 1}}",
         "EXEC ERROR: template: t:1: executing \"t\" at <add (boom) 1>: error calling boom: it broke"},
        // eq with several operands: the first equal one decides, read left to right
        {"{{eq .Name \"Bob\" \"Cy\"}} {{eq .Name \"Ada\" .List}} {{if eq .Count 1 2 3}}in{{end}} {{eq .Count 1 (len .List)}}",
         "false true in true"},
        // len, index, slice, print, println, printf
        {"{{len .List}} {{len .Name}} {{len .Map}} {{index .Map \"mid\"}} {{index .List 2}}", "3 3 3 3 c"},
        {"{{slice .Name 1}} {{slice .Name 0 2}} {{slice .List 1 2}}", "da Ad [b]"},
        {"{{print 1 2 \"x\" 3}}|{{println \"a\" 1}}|", "1 2x3|a 1\n|"},
        {"{{printf \"%d-%02d\" 2025 1}} {{printf \"%.1fKB\" 1.55}} {{printf \"%5s|%-4s|\" \"ab\" \"c\"}} {{printf \"%q %t %x %v\" \"a\" true 255 .List}}",
         "2025-01 1.6KB    ab|c   | &#34;a&#34; true ff [a b c]"},
        {"{{printf \"%7777777777d|\" 1}} {{printf \"%.99999999999s\" \"x\"}} {{printf \"%1000001d\" 1}}",
         "%!(NOVERB)%!(EXTRA int=1) %!(NOVERB)%!(EXTRA string=x) %!(NOVERB)%!(EXTRA int=1)"},
        {"{{1.5}} {{100.0}} {{1e21}} {{0x1F}} {{-3}} {{'a'}}", "1.5 100 1e&#43;21 31 -3 97"},
        // html, js and urlquery as plain functions
        {"{{js \"it's <x>\"}}", "it\\&#39;s \\u003Cx\\u003E"},
    };
    // EXPECT rather than ASSERT lets the remaining cases run after a mismatch, and the template
    // text identifies the one that failed.
    for (const auto& c : cases) EXPECT_EQ(run(c.text, kData), c.want) << c.text;
}

TEST(Exec, RecursiveLabelTree) {
    // Inside label_tree, $ is the map passed to that call and not the page data, so Email and
    // Current have to be handed down again at each level. The recursion ends where Children is
    // empty, because an empty list counts as false.
    const std::string text =
        R"({{define "label_tree"}}{{range .Labels}}<li data-slug="{{.Slug}}">)"
        R"(<a href="/mailbox/{{$.Email}}/{{.Slug}}"{{if eq $.Current .Slug}} class="active"{{end}}>{{.Name}}</a>)"
        R"({{if .Children}}<ul>{{template "label_tree" dict "Labels" .Children "Email" $.Email "Current" $.Current}}</ul>{{end}})"
        R"(</li>{{end}}{{end}}<ul>{{template "label_tree" dict "Labels" .Labels "Email" .Email "Current" .Current}}</ul>)";
    auto data = Value::fromJson(nlohmann::json::parse(R"({
        "Email": "a@b.example", "Current": "work/x",
        "Labels": [
            {"Slug": "inbox", "Name": "Inbox", "Children": []},
            {"Slug": "work", "Name": "Work <&>", "Children": [
                {"Slug": "work/x", "Name": "X", "Children": [{"Slug": "work/x/y", "Name": "Y", "Children": []}]}
            ]}
        ]
    })"));
    // Only the label whose whole slug equals Current is active: work/x matches, while its parent
    // work and child work/x/y do not. The name Work <&> is escaped as text, and the slashes in
    // slugs stay as they are inside the href.
    EXPECT_EQ(run(text, data),
              "<ul><li data-slug=\"inbox\"><a href=\"/mailbox/a@b.example/inbox\">Inbox</a></li>"
              "<li data-slug=\"work\"><a href=\"/mailbox/a@b.example/work\">Work &lt;&amp;&gt;</a>"
              "<ul><li data-slug=\"work/x\"><a href=\"/mailbox/a@b.example/work/x\" class=\"active\">X</a>"
              "<ul><li data-slug=\"work/x/y\"><a href=\"/mailbox/a@b.example/work/x/y\">Y</a></li></ul>"
              "</li></ul></li></ul>");
}

TEST(Exec, EndlessRecursionFails) {
    // The template calls itself with no condition to stop it, so only the depth limit ends the
    // run, as an ordinary error instead of an exhausted stack.
    std::string r = run("{{define \"loop\"}}{{template \"loop\" .}}{{end}}{{template \"loop\" .}}");
    EXPECT_NE(r.find("exceeded maximum template depth"), std::string::npos) << r;
}

TEST(Exec, ErrorsNameTemplateLineAndAction) {
    // The first row puts the failing action after a newline to show that the line is counted: it
    // must report t:2. In the row with inner, the position still names the set's text, t:1, while
    // the executing part names the defined template.
    Case cases[] = {
        {"line1\n{{boom 1}}", "template: t:2: executing \"t\" at <boom 1>: error calling boom: it broke"},
        {"{{.Name.First}}", "can't evaluate field First in type string"},
        // A field of a dot that is not a map, alone and as a helper's argument.
        {"{{range .List}}<a title=\"{{.X}}\">{{end}}", "at <.X>: can't evaluate field X in type string"},
        {"{{len .Name.First}}", "at <len .Name.First>: can't evaluate field First in type string"},
        {"{{range .List}}{{boom . 1}}{{end}}", "at <boom . 1>: error calling boom: it broke"},
        {"{{index .List 5}}", "error calling index: index out of range: 5"},
        {"{{eq .Name 1}}", "error calling eq: incompatible types for comparison"},
        {"{{lt .List 1}}", "invalid type for comparison"},
        {"{{len .Count}}", "error calling len: len of type int"},
        {"{{range .Name}}{{end}}", "range can't iterate over Ada"},
        {"{{define \"inner\"}}{{boom}}{{end}}{{template \"inner\"}}",
         "template: t:1: executing \"inner\" at <boom>: error calling boom"},
        {"{{.Name 1}}", "can't give argument to non-function .Name"},
    };
    for (const auto& c : cases) {
        std::string r = run(c.text, kData);
        EXPECT_NE(r.find(c.want), std::string::npos) << c.text << " gave: " << r;
    }
}

TEST(Exec, FailureLeavesNoPartialOutput) {
    Template t("t", testFuncs());
    ASSERT_TRUE(t.parse("<p>written first</p>{{boom}}"));
    std::string out = "kept";
    // The paragraph before boom executes successfully, so a writer that filled out as it went
    // would have changed it. The old contents must survive the error.
    EXPECT_FALSE(t.executeTo(out, "t", Value()));
    EXPECT_EQ(out, "kept");
    EXPECT_FALSE(t.execute(Value()));
    EXPECT_FALSE(t.execute("no-such", Value()));
}

TEST(Exec, ConcurrentExecutionOfOneSet) {
    Template t("page", testFuncs());
    // The values land in table text, in a link and in a script, so each place needs its own
    // escaping. Nothing executes the set before the threads start, since that would do the shared
    // first-time work early and remove the race under test.
    ASSERT_TRUE(
        t.parse("{{define \"row\"}}<tr><td>{{.N}}</td><td><a href=\"/m/{{.ID}}\">{{.S}}</a></td></tr>{{end}}"
                "<table>{{range .Rows}}{{template \"row\" .}}{{end}}</table><script>var n = {{len .Rows}};</script>"));
    // N depends on the thread: thread 3 has 307 in row 7. Data or output leaking from one
    // execution into another would therefore change the page.
    auto makeData = [](int who) {
        List rows;
        for (int i = 0; i < 20; ++i)
            rows.push_back(
                Value::map({{"N", who * 100 + i}, {"ID", std::to_string(i)}, {"S", "<s" + std::to_string(who) + ">"}}));
        return Value::map({{"Rows", Value(std::move(rows))}});
    };
    // Has to mirror makeData and the template above. S is expected with its angle brackets
    // escaped, and the number in the script with a space on either side, which is how the escaper
    // writes it there.
    auto expected = [](int who) {
        std::string s = "<table>";
        for (int i = 0; i < 20; ++i)
            s += "<tr><td>" + std::to_string(who * 100 + i) + "</td><td><a href=\"/m/" + std::to_string(i) +
                 "\">&lt;s" + std::to_string(who) + "&gt;</a></td></tr>";
        return s + "</table><script>var n =  20 ;</script>";
    };
    // The first execution escapes the set; the threads race on it.
    std::vector<std::thread> threads;
    std::atomic<int> bad{0};
    for (int w = 0; w < 8; ++w) {
        // w is captured by value because the loop goes on changing it. The rest is captured by
        // reference and stays alive until the joins below.
        threads.emplace_back([&, w] {
            Value data = makeData(w);
            std::string want = expected(w);
            for (int k = 0; k < 100; ++k) {
                auto r = t.execute(data);
                // The test for failure comes first, as a failed result has no string to
                // dereference.
                if (!r || *r != want) ++bad;
            }
        });
    }
    for (auto& th : threads) th.join();
    EXPECT_EQ(bad.load(), 0);
}

TEST(Values, ConversionPrintingAndTruth) {
    auto v = Value::fromJson(nlohmann::json::parse(
        R"({"i": 5, "u": 18446744073709551615, "d": 2.5, "s": "x", "b": true, "n": null, "l": [1]})"));
    EXPECT_EQ(v.find("i")->kind(), Kind::Int);
    EXPECT_EQ(v.find("d")->kind(), Kind::Double);
    EXPECT_EQ(v.find("n")->kind(), Kind::Null);
    EXPECT_EQ(v.find("l")->items().size(), 1u);
    // Keys print sorted and null prints as nothing. The value of u is too large for a signed
    // 64-bit integer and is held as a double, which rounds 18446744073709551615 up to 2^64, hence
    // the final 6.
    EXPECT_EQ(v.toString(), "map[b:true d:2.5 i:5 l:[1] n: s:x u:18446744073709551616]");

    for (const Value& f : {Value(), Value(false), Value(0), Value(0.0), Value(""), Value(List{}), Value(Map{})})
        EXPECT_FALSE(f.truthy()) << f.toString();
    // Strings and lists are judged by length and not by content: "0" is true, and so is a list
    // whose single item is null.
    for (const Value& t : {Value(true), Value(-1), Value(0.1), Value("0"), Value::list({Value()}), Value::html("x")})
        EXPECT_TRUE(t.truthy()) << t.toString();

    using namespace std::chrono;
    // 1735689600 is 20089 days of 86400 seconds, which is midnight UTC at the start of 2025.
    Value when(sys_seconds(seconds(1735689600)));
    EXPECT_EQ(when.toString(), "2025-01-01 00:00:00 +0000 UTC");
    std::string js;
    // The angle brackets are written as escapes so that the text cannot close a script element,
    // and U+2029 because older JavaScript treats it as a line end inside a string.
    ASSERT_TRUE(Value::map({{"t", when}, {"s", "</script>\u2029"}}).writeJson(js));
    EXPECT_EQ(js, "{\"s\":\"\\u003c/script\\u003e\\u2029\",\"t\":\"2025-01-01T00:00:00Z\"}");

    // Bytes that are not UTF-8 (found by fuzzing: "{\xFD" was written as it
    // stood, which no JSON reader accepts) become U+FFFD; real characters stay.
    for (auto [text, json] : std::vector<std::pair<std::string, std::string>>{
             {"{\xFD", "\"{\\ufffd\""},
             {"a\xC3", "\"a\\ufffd\""},
             {"\xE2\x80", "\"\\ufffd\\ufffd\""},
             {"\xED\xA0\x80", "\"\\ufffd\\ufffd\\ufffd\""},  // a surrogate
             {"\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80", "\"\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80\""},
         }) {
        // Each invalid byte gets its own replacement: the two bytes of a cut-off sequence give
        // two, and the three bytes of the surrogate give three.
        std::string out;
        ASSERT_TRUE(Value(text).writeJson(out));
        EXPECT_EQ(out, json) << text;
    }
}

}  // namespace
}  // namespace quillmar::tmpl
