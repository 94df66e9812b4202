/*
 * Checks the template helpers mostly from the outside: render() parses a short template with the
 * full set of helpers, runs it over a Value and returns the text, or a text starting with "parse
 * error: " or "error: " if a step fails. Expected strings are thus what a page would hold, after
 * the escaping that fits the place where the value stands. Where a result depends on the machine's
 * clock or on many shapes of input, the wanted text is computed with the typed functions, so the
 * template path and the typed path must agree.
 */
#include "web/template_funcs.h"

#include "models/json_forms.h"
#include "models/label.h"
#include "platform/timeutil.h"
#include "platform/tmpl/escapers.h"
#include "platform/tmpl/template.h"
#include "web/funcs_dates.h"
#include "web/funcs_labels.h"
#include "web/funcs_text.h"
#include "web/funcs_values.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <random>

namespace quillmar::web {
namespace {

using tmpl::Value;

// Dereferences without a check, so callers must pass valid RFC 3339 text; here these are
// constants.
Seconds utc(const char* text) { return *timeutil::parseRfc3339(text); }

// Runs one template text with the helpers; the error text on failure.
std::string render(std::string_view text, const Value& data = {}, InlineImageReader reader = {},
                   std::string_view origin = "https://mail.example.com") {
    // The helpers go in before parsing, because parse already rejects a name it does not know.
    // With the default empty reader, cid: images stay as they are written.
    tmpl::Template t("t", templateFuncs(OwnOrigin(origin), std::move(reader)));
    if (auto r = t.parse(text); !r) return "parse error: " + r.error().message;
    auto out = t.execute(data);
    return out ? *out : "error: " + out.error().message;
}

// The parser throws on malformed text, so a typo in a test's JSON ends that test instead of giving
// an empty value.
Value fromJson(const char* text) { return Value::fromJson(nlohmann::json::parse(text)); }

TEST(TemplateFuncs, RegistersTheFiftyHelpers) {
    // clang-format off
    const char* names[] = {
        "isDesktop", "asset", "coalesceDate", "formatDate", "formatInviteTime", "iconMapHTML", "formatDateShort",
        "formatSize", "truncate", "initials", "dec", "parseAddrs", "initialsOr",
        "labelColor", "dict", "add", "sub", "urlquery", "seq",
        "safeHTML", "safeHTMLWithCID", "safeHTMLNoImages", "hasParent", "parentID", "buildLabelTree",
        "userLabels", "systemLabels", "jsonLabels", "jsonStr", "jsonBool", "parentIDOrZero",
        "darkModeClass", "jsonEncode", "eventTimeStr", "eventDateStr", "formatTimeRange", "monthName",
        "dayNum", "isToday", "weekdayShort", "prevMonth", "nextMonth", "monthNum",
        "weekRange", "dayStr", "dateOnly", "spamScoreVal", "spamScoreGE", "spamScoreLT",
        "visibleDirectionControls",
    };
    // clang-format on
    auto funcs = templateFuncs(OwnOrigin(""));
    // Size and membership together pin the set: without the size check, an extra helper would go
    // unnoticed.
    EXPECT_EQ(funcs.size(), std::size(names));
    for (const char* n : names) EXPECT_TRUE(funcs.contains(n)) << n;

    // Templates that show no mail body get no way to show one.
    auto lists = templateFuncsWithoutBodies();
    EXPECT_EQ(lists.size(), std::size(names) - 3);
    for (const char* n : {"safeHTML", "safeHTMLWithCID", "safeHTMLNoImages"}) EXPECT_FALSE(lists.contains(n)) << n;
    tmpl::Template t("t", std::move(lists));
    // The missing helper is noticed at parse time, so such a template fails when it is loaded and
    // not when a page is first shown.
    EXPECT_FALSE(t.parse("{{safeHTML .Body}}"));
}

TEST(TemplateFuncs, TextAndNumberHelpers) {
    struct Case {
        const char* text;
        const char* want;
    } cases[] = {
        {"{{if isDesktop}}desktop{{end}}", "desktop"},
        {"{{formatSize 1048576}} {{formatSize 1023}}", "1.0MB 1023B"},
        {"{{truncate \"h\u00e9llo\" 2}}", "h..."},
        {"{{initials \"ada lovelace\"}} {{initials \"\"}}", "AL ?"},
        {"{{initialsOr \"\" \"john.smith@example.com\"}}", "JS"},
        {"{{dec 5}} {{add 2 3}} {{sub 2 3}}", "4 5 -1"},
        {"{{range seq 3}}{{.}}{{end}}|{{range seq 0}}x{{end}}", "123|"},
        {"{{labelColor \"spam\"}} {{labelColor \"work\"}}", "#f44336 #03a9f4"},
        {"<a href=\"/s?q={{urlquery \"a b&c\"}}\">",
         "<a href=\"/s?q=a&#43;b%26c\">"},  // the attribute decodes &#43; to +
        {"<body class=\"{{darkModeClass true}}\">", "<body class=\"dark\">"},
        {"{{weekdayShort 0}}{{weekdayShort 6}}", "SunSat"},
        {"{{prevMonth 2025 1}} {{nextMonth 2025 12}}", "2024-12 2026-01"},
        {"{{monthNum 3}}", "3"},
        // Written out, then escaped as any text (+ as &#43;): a name cannot reorder the page.
        {"<bdi>{{visibleDirectionControls \"Eve \u202e<evil>\u202c\"}}</bdi>",
         "<bdi>Eve [U&#43;202E]&lt;evil&gt;[U&#43;202C]</bdi>"},
    };
    for (const auto& c : cases) EXPECT_EQ(render(c.text), c.want) << c.text;
}

TEST(TemplateFuncs, TruncateAsTheHelperDoesForEveryInput) {
    std::string longText(300, 'a'), mid(100, 'b');
    Value data = Value::map({{"Long", longText}, {"Mid", mid}, {"Html", Value::html("<b>bold</b>")}, {"N", 123456}});
    // The limits lie below, at and above the lengths of the values: Long has 300 characters, Mid
    // 100, and N is six digits once written as text. Zero and a negative limit are included to
    // show that the template hands them on as they are.
    for (const auto& [field, n] : std::vector<std::pair<std::string, int>>{{"Long", 280},
                                                                           {"Long", 300},
                                                                           {"Long", 10},
                                                                           {"Mid", 80},
                                                                           {"Mid", 100},
                                                                           {"Html", 5},
                                                                           {"Html", 50},
                                                                           {"N", 3},
                                                                           {"N", 6},
                                                                           {"Mid", -1},
                                                                           {"Mid", 0}}) {
        const Value* v = data.find(field);
        // The value becomes plain text before it is cut, so HTML marked as ready for the page
        // loses that mark and is escaped like any text. That holds even at limit 50, where the 11
        // characters of "<b>bold</b>" fit whole.
        std::string want = truncateText(toText(*v), n);
        std::string escaped;
        tmpl::htmlEscape(want, escaped);
        EXPECT_EQ(render("{{truncate ." + field + " " + std::to_string(n) + "}}", data), escaped) << field << " " << n;
    }
}

TEST(TemplateFuncs, DictPairsKeysWithValues) {
    // An odd last key has no value and is dropped, so five arguments give a length of 2.
    EXPECT_EQ(render("{{with dict \"a\" 1 \"b\" .X \"c\"}}{{.a}}/{{.b}}/{{len .}}{{end}}", Value::map({{"X", "x"}})),
              "1/x/2");
    // A repeated key keeps the later value.
    EXPECT_EQ(render("{{with dict \"k\" 1 \"k\" 2}}{{.k}}{{end}}"), "2");
    // Keys are held as text, so the number 5 is found again under "5".
    EXPECT_EQ(render("{{with dict 5 \"five\"}}{{index . \"5\"}}{{end}}"), "five");
    EXPECT_EQ(render("{{len (dict)}}"), "0");
}

TEST(TemplateFuncs, ParseAddrsFromTextAndDecodedJson) {
    const char* tmpl = "{{range parseAddrs .To}}[{{.Name}}|{{.Address}}]{{end}}";
    const char* list =
        R"([{"name":"ANN@x.com","address":"ann@x.com"},{"name":"","address":""},{"name":"Bob","address":"b@x"}])";
    // The first name is only the address in other capitals, so it comes out blank, and the entry
    // with neither name nor address is left out. The same list gives the same result as JSON text
    // and as decoded values.
    EXPECT_EQ(render(tmpl, Value::map({{"To", list}})), "[|ann@x.com][Bob|b@x]");
    EXPECT_EQ(render(tmpl, Value::map({{"To", fromJson(list)}})), "[|ann@x.com][Bob|b@x]");
    // A value that is no list, or text that is no JSON, gives an empty range and does not fail the
    // template.
    EXPECT_EQ(render(tmpl, Value::map({{"To", 42}})), "");
    EXPECT_EQ(render(tmpl, Value::map({{"To", "not json"}})), "");
}

TEST(TemplateFuncs, DateValuesAsRecordsWriteThem) {
    Seconds t = utc("2024-03-05T15:04:00Z");
    // Times come in two shapes: nullableTime writes an object with a Valid flag, timeText a plain
    // text. Each also has a form for "no time", and the helpers must see both of those as absent.
    auto data = Value::fromJson(nlohmann::json{
        {"Unset", models::nullableTime(std::nullopt)},
        {"Set", models::nullableTime(t)},
        {"Plain", models::timeText(t)},
        {"Zero", models::timeText(std::nullopt)},
    });
    // Computed and not written out, because the text depends on the machine's clock and zone.
    std::string want = formatDate(t, machineClock());
    EXPECT_EQ(render("{{formatDate (coalesceDate .Unset .Zero .Set)}}", data), want);
    EXPECT_EQ(render("{{formatDate .Plain}}", data), want);
    EXPECT_EQ(render("{{formatDate .Set}}", data), want);
    EXPECT_EQ(render("{{formatDateShort .Unset}}|{{formatDate .Zero}}|{{coalesceDate .Unset .Zero}}", data), "||");
    // coalesceDate hands back the argument itself.
    EXPECT_EQ(render("{{(coalesceDate .Unset .Set).Valid}}", data), "true");
    Value times = Value::map({{"T", Value(t)}, {"None", Value()}, {"Text", "soon"}});
    EXPECT_EQ(render("{{formatDate .T}}", times), want);
    // A missing value, unreadable text and a number each give empty text, so one bad date does not
    // stop the page.
    EXPECT_EQ(render("{{formatDate .None}}|{{formatDate .Text}}|{{formatDate 5}}", times), "||");
    EXPECT_EQ(render("{{formatInviteTime .None .None false}}", times), "");
    // Compared inside the template: the zone abbreviation may hold a "+" that the page escapes.
    Value invite = Value::map({{"T", Value(t)}, {"Want", formatInviteTime(t, std::nullopt, false, machineClock())}});
    EXPECT_EQ(render("{{if eq (formatInviteTime .T .None false) .Want}}same{{end}}", invite), "same");
}

TEST(TemplateFuncs, CalendarTimesInTheirOwnZone) {
    // The first three fields are the same instant. 20:30 in UTC is 15:30 at -05:00 on the same
    // day, but 5:30 the next morning in Tokyo, nine hours ahead, where day, month and year all
    // change. A helper that ignored the value's own zone would show December there.
    Value data = Value::map({
        {"Utc", Value(utc("2024-12-31T20:30:00Z"))},
        {"Offset", "2024-12-31T15:30:00-05:00"},
        {"Tokyo", Value::map({{"Time", Value(utc("2024-12-31T20:30:00Z"))}, {"Zone", "Asia/Tokyo"}})},
        {"Bad", "tomorrow"},
    });
    const char* tmpl =
        "{{eventTimeStr .X}}|{{eventDateStr .X}}|{{dayNum .X}}|{{monthNum .X}}|{{dateOnly .X}}|"
        "{{monthName .X}}|{{dayStr .X}}";
    auto with = [&](const char* key) {
        std::string t = tmpl;
        // Puts the field under test in place of each ".X". The loop ends because no key used here
        // starts with "X"; such a key would be found and replaced for ever.
        for (size_t p; (p = t.find(".X")) != std::string::npos;) t.replace(p, 2, std::string(".") + key);
        return render(t, data);
    };
    EXPECT_EQ(with("Utc"), "8:30 PM|2024-12-31T20:30|31|12|2024-12-31|December 2024|Tuesday, December 31, 2024");
    EXPECT_EQ(with("Offset"), "3:30 PM|2024-12-31T15:30|31|12|2024-12-31|December 2024|Tuesday, December 31, 2024");
    EXPECT_EQ(with("Tokyo"), "5:30 AM|2025-01-01T05:30|1|1|2025-01-01|January 2025|Wednesday, January 1, 2025");
    // A date that cannot be read gives empty text, and 0 from the two helpers that return numbers.
    EXPECT_EQ(with("Bad"), "||0|0|||");
    // Each end is shown in its own zone. The first two are one instant that falls on December 31
    // in both zones, so only hours are shown, even though the second looks earlier. Tokyo falls on
    // another date, so both ends get theirs. The all-day flag is answered without needing readable
    // times.
    EXPECT_EQ(render("{{formatTimeRange .Utc .Offset false}}|{{formatTimeRange .Utc .Tokyo false}}|"
                     "{{formatTimeRange .Bad .Bad true}}",
                     data),
              "8:30 PM - 3:30 PM|Dec 31 8:30 PM - Jan 1 5:30 AM|All day");
    Value week =
        Value::map({{"Days", Value::list({"2024-12-29T00:00:00Z", "2024-12-30T00:00:00Z", "2025-01-04T00:00:00Z"})},
                    {"None", Value(tmpl::List{})}});
    // Built from the first and last day of the list, with the year written once at the end. An
    // empty list gives empty text.
    EXPECT_EQ(render("{{weekRange .Days}}|{{weekRange .None}}", week), "Dec 29 \u2013 Jan 4, 2025|");
    // Read in the machine's own zone, now is today whatever the hour.
    LocalClock here = machineClock();
    Value now = Value::map({{"Time", Value(here.now)}, {"Zone", here.zone}});
    EXPECT_EQ(render("{{isToday .T}}", Value::map({{"T", now}})), "true");
    EXPECT_EQ(render("{{isToday .T}}", Value::map({{"T", Value(utc("2001-01-01T12:00:00Z"))}})), "false");
}

TEST(TemplateFuncs, FailuresFailTheTemplate) {
    for (const char* text :
         {"{{weekdayShort 7}}", "{{weekdayShort -1}}", "{{add 1}}", "{{formatSize}}", "{{truncate \"x\"}}"}) {
        // The weekday index runs from 0 to 6, and the other rows lack arguments. A wrong count is
        // not noticed by the parser, so these texts start with "error: " and not with "parse
        // error: ".
        std::string out = render(text);
        EXPECT_TRUE(out.starts_with("error: ")) << text << " -> " << out;
    }
    EXPECT_NE(render("{{weekdayShort 7}}").find("weekdayShort"), std::string::npos);
}

TEST(TemplateFuncs, SpamScoresPresentAndAbsent) {
    // The output has three parts split by colons: the score, "ge" if it is at least 40, and "lt"
    // if it is below 1. An absent score counts as 0, hence "0::lt", and the row with exactly 40
    // shows that the bound is included.
    const char* tmpl = "{{spamScoreVal .S}}:{{if spamScoreGE .S 40}}ge{{end}}:{{if spamScoreLT .S 1}}lt{{end}}";
    struct Case {
        Value score;
        const char* want;
    } cases[] = {
        {Value::fromJson(models::nullableInt(std::nullopt)), "0::lt"},
        {Value(), "0::lt"},
        {Value::fromJson(models::nullableInt(55)), "55:ge:"},
        {Value(40), "40:ge:"},
        {Value(0), "0::lt"},
        {Value("80"), "0::lt"},  // text is no score
    };
    for (const auto& c : cases) EXPECT_EQ(render(tmpl, Value::map({{"S", c.score}})), c.want) << c.score.toString();
}

models::Label label(int64_t id, std::string name, std::string slug, bool system, std::optional<int64_t> parent) {
    models::Label l;
    l.id = id;
    l.name = std::move(name);
    l.slug = std::move(slug);
    l.isSystem = system;
    l.parentID = parent;
    return l;
}

// The labels go through JSON to get the form that records have. They cover a system label, a
// top-level one, a child of 5, and a parent id of 0, which counts as no parent. Keep their order:
// the script test reads entries 2 and 3 by index.
Value labelsValue() {
    std::vector<models::Label> labels{
        label(1, "Inbox", "inbox", true, std::nullopt), label(5, "Work", "work", false, std::nullopt),
        label(6, "Work/Sub", "work-sub", false, 5), label(7, "</script>", "odd", false, 0)};
    return Value::fromJson(nlohmann::json{{"Labels", labels}});
}

TEST(TemplateFuncs, LabelHelpersReadTheJsonForm) {
    Value data = labelsValue();
    EXPECT_EQ(
        render("{{range userLabels .Labels}}{{.slug}}:{{hasParent .}}:{{parentID .}}:{{parentIDOrZero .}} {{end}}",
               data),
        "work:false:0:0 work-sub:true:5:5 odd:false:0:0 ");
    EXPECT_EQ(render("{{range systemLabels .Labels}}{{.slug}}{{end}}", data), "inbox");
    // The child is listed under its parent and no longer at the top. Its display name loses the
    // parent's part, "Work/Sub" becoming "Sub", while the label inside is still number 6.
    EXPECT_EQ(render("{{range buildLabelTree .Labels}}{{.slug}}[{{range .children}}{{.display_name}}/{{.label.id}}"
                     "{{end}}]{{end}}",
                     data),
              "inbox[]work[Sub/6]odd[]");
    // Field names are read when a map has no JSON-form keys.
    Value goStyle = Value::map({{"L", Value::map({{"ID", 9}, {"ParentID", 4}, {"IsSystem", false}})}});
    EXPECT_EQ(render("{{parentIDOrZero .L}}", goStyle), "4");
}

TEST(TemplateFuncs, ScriptValuesStayInsideTheScript) {
    Value data = labelsValue();
    // The data has no field named None, so the second call gets a missing value and must write
    // null to keep the script valid.
    std::string out = render("<script>var l = {{jsonLabels .Labels}}; var n = {{jsonLabels .None}};</script>", data);
    ASSERT_TRUE(out.starts_with("<script>var l = ")) << out;
    // The closing tag is nine characters long, so the first one found must be the last thing in
    // the output. Had the label's name been written raw, it would be found earlier and would end
    // the script there.
    EXPECT_EQ(out.find("</script>"), out.size() - 9) << out;
    // Cuts the JSON out between the first "= " and "; var n" and parses it again, to show that the
    // escapes still stand for the original text.
    size_t start = out.find("= ") + 2, end = out.find("; var n");
    auto parsed = nlohmann::json::parse(out.substr(start, end - start));
    EXPECT_EQ(parsed[3]["name"], "</script>");
    EXPECT_EQ(parsed[2]["parent_id"], (nlohmann::json{{"Int64", 5}, {"Valid", true}}));
    EXPECT_NE(out.find("var n = null;"), std::string::npos) << out;

    Value s =
        Value::map({{"S", "</script>\u2028&"}, {"B", true}, {"M", Value::map({{"k", "<"}, {"t", Value(Seconds{})}})}});
    EXPECT_EQ(render("<script>var s = {{jsonStr .S}}, b = {{jsonBool .B}}, m = {{jsonEncode .M}};</script>", s),
              "<script>var s = \"\\u003c/script\\u003e\\u2028\\u0026\", b = true, "
              "m = {\"k\":\"\\u003c\",\"t\":\"1970-01-01T00:00:00Z\"};</script>");
    // JSON has no way to write NaN, so the encoder gives nothing, and the template still runs to
    // its end.
    EXPECT_EQ(render("<script>var x = {{jsonEncode .X}};</script>", Value::map({{"X", Value(std::nan(""))}})),
              "<script>var x = ;</script>");
}

// labelTreeValue builds from the values what the typed tree makes: the same
// nodes and children, display names and labels, over JSON forms, other forms
// and field names, repeated ids, cycles and names under their parents'.
TEST(TemplateFuncs, LabelTreeValueIsTheTypedTree) {
    // The names probe what counts as lying under a parent: "A/" has nothing after the slash,
    // "AB/x" starts with "A" but not with "A/", and "A/B" and "B/A" can be each other's parent.
    const char* names[] = {"A", "A/B", "A/B/C", "A/", "B", "B/A", "AB/x", "</script>", ""};
    // The seed is fixed and pick() takes a plain remainder. The generator's numbers are set by the
    // standard, but those of the library's distributions are not, so a failing round comes out the
    // same everywhere.
    std::mt19937 rng(7);
    auto pick = [&](size_t n) { return size_t(rng() % n); };
    for (int round = 0; round < 400; ++round) {
        SCOPED_TRACE(round);
        tmpl::List labels;
        const size_t count = pick(9);
        for (size_t i = 0; i < count; ++i) {
            models::Label l;
            // There are six ids for up to eight labels, so repeated ids are common.
            l.id = int64_t(pick(6)) + 1;
            l.name = names[pick(std::size(names))];
            l.slug = "s" + std::to_string(l.id);
            l.unreadCount = int(pick(3));
            // A quarter of the labels have no parent. Another quarter get -1, 0 or 1, around the
            // limit of a usable id. The rest get 1 to 7, where 7 belongs to no label and the
            // others may name the label itself or close a cycle.
            switch (pick(4)) {
                case 0: break;
                case 1: l.parentID = int64_t(pick(3)) - 1; break;
                default: l.parentID = int64_t(pick(7)) + 1; break;
            }
            switch (pick(3)) {
                case 0: labels.push_back(labelValue(l)); break;
                case 1: labels.push_back(Value::fromJson(nlohmann::json(l))); break;
                default: {
                    // This form has the field names as keys and leaves out ParentID when there is
                    // none. It also drops the unread count, which does no harm, since both trees
                    // are built from the same value.
                    tmpl::Map m{{"ID", Value(l.id)}, {"Name", Value(l.name)}, {"Slug", Value(l.slug)}};
                    if (l.parentID) m.emplace("ParentID", Value(*l.parentID));
                    labels.push_back(Value(std::move(m)));
                }
            }
        }
        const Value value(std::move(labels));
        tmpl::List typed;
        for (const LabelNode& n : buildLabelTree(toLabels(value))) typed.push_back(labelNodeValue(n));
        // Both trees are compared as JSON text, so the order of nodes and children counts too, and
        // a failure prints them whole.
        std::string got, want;
        ASSERT_TRUE(labelTreeValue(value).writeJson(got));
        ASSERT_TRUE(Value(std::move(typed)).writeJson(want));
        EXPECT_EQ(got, want);
    }
}

TEST(TemplateFuncs, JsonLabelsWritesEveryFormAsTheRoundTripDoes) {
    models::Label full;
    full.id = 4, full.name = "it's <work>", full.slug = "work", full.color = "#123", full.email = "a@b.example";
    full.parentID = 3, full.sortOrder = -2, full.unreadCount = 7, full.isHidden = true;
    Value made = labelValue(full);
    // Copies the entries of a label already in the expected form and changes or adds one key, so
    // each row made this way differs in just that respect.
    auto with = [&](std::string_view key, Value v) {
        tmpl::Map m = made.entries();
        m.insert_or_assign(key, std::move(v));
        return Value(std::move(m));
    };
    // A label in exactly the form labelValue makes can be written as it is. One that is off in any
    // way, such as a count written out as 0, must first pass through the typed label and back, or
    // its extra or odd keys would reach the script.
    struct Case {
        const char* name;
        Value label;
        bool asIs;  // written without the round trip
    } cases[] = {
        {"made by labelValue", made, true},
        {"made without a parent or count", labelValue(models::Label{}), true},
        {"a zero count", with("unread_count", 0), false},
        {"a count past int", with("unread_count", int64_t{1} << 40), false},
        {"an invalid parent with an id", with("parent_id", Value::map({{"Int64", 5}, {"Valid", false}})), false},
        {"a parent as a number", with("parent_id", 5), false},
        {"a name as a number", with("name", 12), false},
        {"a missing name",
         [&] {
             tmpl::Map m = made.entries();
             m.erase("name");
             return Value(std::move(m));
         }(),
         false},
        {"an extra key", with("zz", "x"), false},
        {"field names", fromJson(R"({"ID":9,"Name":"n","Slug":"s","IsSystem":true})"), false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(isLabelForm(c.label), c.asIs) << c.name;
        // The label under test stands beside one in the expected form, so most rows mix both ways
        // of writing in one array. The wanted text comes from the typed function, and the two ways
        // must match byte for byte.
        Value data = Value::map({{"Labels", Value::list({c.label, made})}});
        std::string want =
            "<script>var l = " + jsonLabels(std::vector<models::Label>{toLabel(c.label), full}) + ";</script>";
        EXPECT_EQ(render("<script>var l = {{jsonLabels .Labels}};</script>", data), want) << c.name;
    }
}

TEST(TemplateFuncs, TrustedHtmlHelpers) {
    Value data = Value::map({
        {"Loc", "Call https://meet.example/j/1?a=1&b=2"},
        {"Plain", "Room <4>"},
        {"Body",
         "<p onclick=\"steal()\">hi</p><script>bad()</script><img src=\"cid:logo\"><a "
         "href=\"https://x.example\">x</a>"},
        {"Remote", "<img src=\"https://t.example/p.gif\"><img src=\"cid:logo\">"},
    });
    std::string icon = render("<p>{{iconMapHTML .Loc}}</p><p>{{iconMapHTML .Plain}}</p>", data);
    // Only the start of the tag is compared, up to the class attribute, whose text is left open.
    // This helper returns ready HTML, so it must do the escaping itself: & becomes &amp; in the
    // link, and a place without a link is escaped as plain text.
    EXPECT_TRUE(icon.starts_with(
        "<p><a href=\"https://meet.example/j/1?a=1&amp;b=2\" target=\"_blank\" rel=\"noopener noreferrer\" class=\""))
        << icon;
    EXPECT_TRUE(icon.ends_with("</a></p><p>Room &lt;4&gt;</p>")) << icon;

    std::string safe = render("<div>{{safeHTML .Body}}</div>", data);
    EXPECT_EQ(safe.find("onclick"), std::string::npos) << safe;
    EXPECT_EQ(safe.find("<script"), std::string::npos) << safe;
    EXPECT_NE(safe.find("<p>hi</p>"), std::string::npos) << safe;
    EXPECT_NE(safe.find("target=\"_blank\""), std::string::npos) << safe;

    int reads = 0;
    // render() takes the reader by value, but the lambda holds the counter by reference, so calls
    // made through any copy are still counted here.
    InlineImageReader reader = [&](int64_t id) -> Result<std::vector<models::Attachment>> {
        ++reads;
        EXPECT_EQ(id, 42);
        models::Attachment a;
        a.id = 7;
        a.contentType = "image/png";
        a.contentID = "logo";
        return std::vector<models::Attachment>{a};
    };
    std::string cid = render("<div>{{safeHTMLWithCID 42 .Body \"\"}}</div>", data, reader);
    EXPECT_NE(cid.find("src=\"/api/attachments/7\""), std::string::npos) << cid;
    EXPECT_EQ(reads, 1);
    // A delegate's view asks for the image from the mailbox it shows.
    cid = render("<div>{{safeHTMLWithCID 42 .Body \"boss+x@example.com\"}}</div>", data, reader);
    // The address is percent-encoded, since a bare "+" in a query is commonly read as a space and
    // would name another mailbox.
    EXPECT_NE(cid.find("src=\"/api/attachments/7?email=boss%2Bx%40example.com\""), std::string::npos) << cid;
    EXPECT_EQ(render("<div>{{safeHTMLWithCID 42 .Body \"\"}}</div>", data), safe) << "no reader: cid: left alone";

    // Every form drops what reaches this application itself, however the host is written.
    const Value own = Value::map({{"Body",
                                   "<img src=\"https://MAIL.example.com/api/messages/read?id=2\" alt=\"a\">"
                                   "<img src=\"https://\xEF\xBD\x8D"
                                   "ail.example.com/api/sync/start\" alt=\"b\">"
                                   "<img src=\"https://mail%2eexample.com/api/attachments/9\" alt=\"c\">"}});
    // The three spellings all come down to mail.example.com, the origin render() uses by default:
    // capitals, a full-width m, and %2e for a dot. Only the src goes, while the image and its alt
    // text stay. The middle literal is split after the m because the "a" that follows would be
    // read as part of the hex escape.
    for (const char* helper : {"safeHTML .Body", "safeHTMLWithCID 42 .Body \"\"", "safeHTMLNoImages .Body"}) {
        const std::string out = render(std::string("{{") + helper + "}}", own, reader);
        EXPECT_EQ(out, "<img alt=\"a\"><img alt=\"b\"><img alt=\"c\">") << helper;
    }

    std::string blocked = render("<div>{{safeHTMLNoImages .Remote}}</div>", data);
    // The remote address moves from src to data-src, which a browser does not load by itself. The
    // cid: image names no remote host and keeps its src.
    EXPECT_NE(blocked.find("data-src=\"https://t.example/p.gif\""), std::string::npos) << blocked;
    EXPECT_NE(blocked.find("<img src=\"cid:logo\">"), std::string::npos) << blocked;
}

}  // namespace
}  // namespace quillmar::web
