// Bodies written to get past the sanitiser: hosts the browser maps to the
// loopback network or to this application, content drawn outside the mail's
// box, shapes that cost the parser far more than their size, text hidden in
// elements that are never shown.
#include "mail_html_fixtures.h"
#include "web/parse_limits.h"
#include "web/sanitize.h"
#include "web/url_policy.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

namespace quillmar::web {
namespace {

using testing::fixture;

const OwnOrigin kNoOrigin("");

using Render = std::string (*)(std::string_view, const OwnOrigin&);
const std::vector<std::pair<const char*, Render>> kForms = {{"safe", &safeHTML}, {"no images", &safeHTMLNoImages}};

std::size_t count(std::string_view hay, std::string_view needle) {
    std::size_t n = 0;
    for (std::size_t at = hay.find(needle); at != std::string_view::npos; at = hay.find(needle, at + 1)) ++n;
    return n;
}

TEST(SanitizeHostile, HostsAreReadAsTheBrowserMapsThem) {
    const std::string body = fixture("mapped-hosts.html");
    for (auto [form, render] : kForms) {
        SCOPED_TRACE(form);
        const std::string out = render(body, kNoOrigin);
        for (const char* kept :
             {"<img alt=\"m1\">", "<img alt=\"m2\">", "<img alt=\"m3\">", "<img alt=\"m4\">", "<img alt=\"m5\">",
              "<img alt=\"m6\">", "<img alt=\"m7\">", "<picture><img alt=\"m8\"></picture>",
              "<table><tbody><tr><td>m9</td>", "<a>m10</a>", "<a>m11</a>", "<img alt=\"m12\">", "<a>m13</a>"}) {
            EXPECT_NE(out.find(kept), std::string::npos) << kept << "\nin: " << out;
        }
        EXPECT_EQ(out.find("<source"), std::string::npos);
        // Names that map to an ordinary host stay as written.
        EXPECT_NE(out.find("<a href=\"https://b\xC3\xBC"
                           "cher.example/\""),
                  std::string::npos)
            << out;
    }
    EXPECT_NE(safeHTML(body, kNoOrigin).find("<img src=\"https://images.\xEF\xBD\x85"), std::string::npos);
}

TEST(SanitizeHostile, LinksAndImagesToTheApplicationItselfGo) {
    ASSERT_EQ(originHost("https://Mail.Example.com:8443/"), "mail.example.com");
    EXPECT_EQ(originHost("http://[::1]:5174"), "[::1]");
    EXPECT_EQ(originHost("no origin"), std::nullopt);
    const OwnOrigin own("https://mail.example.com");
    const std::string body =
        "<img src=\"https://mail.example.com/api/attachments/3\" alt=\"o1\">"
        "<a href=\"https://MAIL.example.com./settings\">o2</a>"
        "<img srcset=\"https://\xEF\xBD\x8D"
        "ail.example.com/x 1x\" alt=\"o3\">"
        "<a href=\"https://user@mail.example.com:443/api/messages/delete\">o4</a>"
        "<a href=\"https://other.example.com/\">kept</a>";
    for (auto [form, render] : kForms) {
        SCOPED_TRACE(form);
        const std::string out = render(body, own);
        EXPECT_EQ(out.find("mail.example.com"), std::string::npos) << out;
        EXPECT_NE(out.find("<img alt=\"o1\"><a>o2</a><img alt=\"o3\"><a>o4</a>"), std::string::npos) << out;
        EXPECT_NE(out.find("href=\"https://other.example.com/\""), std::string::npos);
    }
    EXPECT_NE(safeHTML(body, kNoOrigin).find("mail.example.com"), std::string::npos)
        << "without an origin only loopback goes";
}

TEST(SanitizeHostile, ContentStaysInItsBox) {
    struct Style {
        const char* in;
        const char* out;  // the style attribute that stays, or "" for none
    };
    const std::vector<Style> styles = {
        {"text-indent: -9999px; color: red", "color: red"},
        {"text-indent: 2em", "text-indent: 2em"},
        {"letter-spacing: -.5em", ""},
        {"word-spacing: -40px; letter-spacing: 1px", "letter-spacing: 1px"},
        {"margin-left: -2px", ""},
        {"text-shadow: 1px 1px 2px #333", "text-shadow: 1px 1px 2px #333"},
        {"text-shadow: rgba(0,0,0,.5) 0 1px 0", "text-shadow: rgba(0,0,0,.5) 0 1px 0"},
        {"text-shadow: 0 -400px 0 red", ""},
        {"text-shadow: 5em 0 red", ""},
        {"text-shadow: 0 0 0 red, 3000px 0 red", ""},
        {"text-shadow: 0 10vh red", ""},
        {"float: left; width: 4000px; min-width: 900px", "float: left; width: 4000px; max-width: 100% !important"},
        {"float: right; height: 90000px", "float: right; max-width: 100% !important"},
        {"float: left; height: 50%", "float: left; height: 50%; max-width: 100% !important; overflow: hidden"},
        {"float: none; min-width: 10px", "float: none; min-width: 10px"},
        {"height: 0; font-size: 40px", "height: 0; font-size: 40px; overflow: hidden"},
        {"max-height: 0; overflow: visible", "max-height: 0; overflow: hidden"},
        {"height: 20px; overflow: auto", "height: 20px; overflow: auto"},
        {"line-height: 0; font-size: 300px", ""},
        {"line-height: 1.4; font-size: 14px", "line-height: 1.4; font-size: 14px"},
        {"line-height: 1px", ""},
        {"font-size: 10em", ""},
        {"font: bold 400px/0 serif", ""},
        {"font: italic 700 12px/18px Georgia, serif", "font: italic 700 12px/18px Georgia, serif"},
        {"font: 14px/0 Arial", ""},
        // Found by fuzzing: a comment inside a name made "background-imag
        // position" pass as one of the background properties.
        {"background-imag/**/position:fixed; color: red", "color: red"},
        {"font-\tsize: 12px", ""},
    };
    for (const Style& s : styles) {
        SCOPED_TRACE(s.in);
        const std::string want = *s.out ? std::string("<div style=\"") + s.out + "\">x</div>" : "<div>x</div>";
        for (auto [form, render] : kForms)
            EXPECT_EQ(render(std::string("<div style=\"") + s.in + "\">x</div>", kNoOrigin), want);
    }

    struct Attr {
        const char* in;
        const char* out;
    };
    const std::vector<Attr> attributes = {
        {"<table width=600 height=\"100%\" align=center dir=rtl><tr><td>x</td></tr></table>",
         "<table width=\"600\" height=\"100%\" align=\"center\" dir=\"rtl\">"},
        {"<table width=99999 dir=rtl align=right><tr><td>x</td></tr></table>", "<table dir=\"rtl\" align=\"right\">"},
        {"<table width=\"250%\" height=\"1e9\"><tr><td>x</td></tr></table>", "<table>"},
        {"<img width=\"50.5px\" height=\"20000\" alt=a>", "<img width=\"50.5px\" alt=\"a\">"},
        {"<p dir=\"rtl;x\" align=\"expression(1)\">x</p>", "<p>x</p>"},
        {"<td width=-5><p align=JUSTIFY dir=Auto>x</p>", "<p align=\"JUSTIFY\" dir=\"Auto\">x</p>"},
    };
    for (const Attr& a : attributes) {
        SCOPED_TRACE(a.in);
        for (auto [form, render] : kForms) {
            const std::string out = render(a.in, kNoOrigin);
            EXPECT_NE(out.find(a.out), std::string::npos) << out;
        }
    }
}

TEST(SanitizeHostile, HiddenTextStaysHiddenBelowTheDepthLimit) {
    std::string deep;
    for (std::size_t i = 0; i < kMaxHtmlDepth + 20; ++i) deep += "<span>";
    deep +=
        "shown<textarea>h1</textarea><title>h2</title><noscript>h3</noscript><template>h4</template>"
        "<select><option>h5</option></select><iframe>h6</iframe><svg><text>h7</text></svg>"
        "<math><mi>h8</mi></math><button>h9</button>tail";
    for (auto [form, render] : kForms) {
        SCOPED_TRACE(form);
        const std::string out = render(deep, kNoOrigin);
        EXPECT_NE(out.find("showntail"), std::string::npos)
            << out.substr(out.size() - std::min<std::size_t>(out.size(), 300));
        for (const char* hidden : {"h1", "h2", "h3", "h4", "h5", "h6", "h7", "h8", "h9"}) {
            EXPECT_EQ(count(out, hidden), 0u) << hidden;
        }
    }
}

TEST(SanitizeHostile, ControlCharactersComeOutAsReplacements) {
    // Found by fuzzing: a raw U+000E in text was read back as U+FFFD, so the
    // output read by the page was not the output checked.
    const std::string out = safeHTML("a\x0E<p title=\"\x01x\x7F\">b\tc\x1F</p>", kNoOrigin);
    EXPECT_EQ(out, "a\xEF\xBF\xBD<p title=\"\xEF\xBF\xBDx\xEF\xBF\xBD\">b\tc\xEF\xBF\xBD</p>");
    EXPECT_EQ(safeHTML(out, kNoOrigin), out);
}

TEST(SanitizeHostile, ElementsThatCannotNestGiveWayToTheirContent) {
    // Found by fuzzing: the parser's repairs of misnested tags can build a
    // link inside a link or a heading inside a heading, which no written form
    // reads back as such (the inner start tag closes the outer one).
    struct Pair {
        const char* outer;
        const char* inner;
        const char* out;
    };
    for (const Pair& p : std::vector<Pair>{
             {"a", "a", "<a href=\"https://x.example/\">one<div>twothree</div></a>"},
             {"h5", "h2", "<h5>one<div>twothree</div></h5>"},
             {"li", "li", "<li>one<div>twothree</div></li>"},
             {"dd", "dt", "<dd>one<div>twothree</div></dd>"},
         }) {
        SCOPED_TRACE(p.outer);
        auto element = [](const char* name) {
            HtmlNode e = makeElement(name);
            if (std::string_view(name) == "a") e.setAttribute("href", "https://x.example/");
            return e;
        };
        HtmlNode inner = element(p.inner);
        inner.children.push_back(makeText("three"));
        HtmlNode div = makeElement("div");
        div.children.push_back(makeText("two"));
        div.children.push_back(std::move(inner));
        HtmlNode outer = element(p.outer);
        outer.children.push_back(makeText("one"));
        outer.children.push_back(std::move(div));
        HtmlNode body = makeElement("body");
        body.children.push_back(std::move(outer));
        HtmlNode html = makeElement("html");
        html.children.push_back(std::move(body));
        HtmlNode doc = makeDocument();
        doc.children.push_back(std::move(html));

        const std::string out = serializeChildren(sanitizeDocument(doc, {.own = kNoOrigin}));
        EXPECT_EQ(out, p.out);
        EXPECT_EQ(sanitizeHtml(out, {.own = kNoOrigin}), out);
    }
    // Lists of their own nest as they should.
    EXPECT_EQ(sanitizeHtml("<ul><li>a<ul><li>b</li></ul></li></ul>", {.own = kNoOrigin}),
              "<ul><li>a<ul><li>b</li></ul></li></ul>");
}

TEST(SanitizeHostile, InPageLinksAndBodyColoursAreNeutralised) {
    EXPECT_EQ(safeHTML("<a href=\"#inbox\">a</a><a href=\" #x\">b</a>", kNoOrigin), "<a>a</a><a>b</a>");
    struct Body {
        const char* attributes;
        const char* style;  // of the wrapper, or "" for none
    };
    for (const Body& b : std::vector<Body>{
             {"bgcolor=\"#FFEEDD\" text=white", "background-color: #ffeedd; color: white"},
             {"bgcolor=ffeedd", "background-color: #ffeedd"},
             {"bgcolor=\"red;position:fixed;top:0\" text=\"#000;background:url(x)\"", ""},
             {"bgcolor=\"red} * {display:none\"", ""},
         }) {
        SCOPED_TRACE(b.attributes);
        const std::string out = safeHTML(std::string("<body ") + b.attributes + "><p>x</p></body>", kNoOrigin);
        EXPECT_EQ(out, *b.style ? std::string("<div style=\"") + b.style + "\"><p>x</p></div>" : "<p>x</p>");
    }
}

// Shapes that cost the parser far more than their size; each run at 5 MB.
// The time they take is measured by bench_sanitize_shapes; here the bounds on
// what is built are checked.
TEST(SanitizeHostile, CostlyShapesAtFiveMegabytesStayBounded) {
    constexpr std::size_t kSize = 5u << 20;
    auto repeat = [&](std::string_view unit, std::string_view prefix = {}) {
        std::string s(prefix);
        while (s.size() < kSize) s += unit;
        return s;
    };
    struct Shape {
        const char* name;
        std::string body;
        bool truncated;
    };
    std::string formatting;
    for (int i = 0; i < 40; ++i) formatting += "<font face=\"f" + std::to_string(i) + "\">";
    const std::vector<Shape> shapes = {
        {"empty comments", repeat("<!---->") + "end", false},
        {"unterminated comment marks", repeat("<!--x-->") + "<!-- end", false},
        {"ruby parts without ruby", repeat("<rt><rp><rb>x"), false},
        {"reopened formatting", repeat("<p>x", formatting), true},
        {"attribute-heavy formatting", repeat("<div>x</div>", "<b title=\"" + std::string(60000, 'a') + "\">"), true},
    };
    for (const Shape& s : shapes) {
        SCOPED_TRACE(s.name);
        const LimitedBody limited = limitParseCost(s.body);
        EXPECT_EQ(limited.truncated, s.truncated);
        if (limited.text) {
            EXPECT_LE(limited.text->size(), s.body.size());
        }
        const std::string out = safeHTML(s.body, kNoOrigin);
        EXPECT_LE(out.size(), kMaxSanitizedBytes + 4096);
        EXPECT_EQ(out.find(kTruncatedNotice) != std::string::npos, s.truncated);
    }
    // Ruby parts inside ruby close one another and are not cut.
    std::string ruby = "<ruby>";
    for (int i = 0; i < 2000; ++i) ruby += "<rb>k<rt>r";
    EXPECT_FALSE(limitParseCost(ruby + "</ruby>").text);
    // Outside ruby they nest and are: the depth stays within the limiter's.
    std::string bare;
    for (int i = 0; i < 2000; ++i) bare += "<rt>x";
    auto cut = limitParseCost(bare);
    ASSERT_TRUE(cut.text);
    EXPECT_EQ(count(*cut.text, "<rt>"), 256u);
}

// Misnested formatting that the parser repairs by nesting ever deeper: an end
// tag it ignores (outside a table cell) or one that leaves a block open.
// Read as they were, these built trees whose depth grew with the body, which
// cost quadratic time and overflowed the stack when the tree was freed.
TEST(SanitizeHostile, MisnestedFormattingCannotNestWithoutBound) {
    constexpr std::size_t kSize = 1u << 20;
    auto repeat = [&](std::string_view unit) {
        std::string s;
        while (s.size() < kSize) s += unit;
        return s;
    };
    struct Shape {
        const char* unit;
        const char* nesting;  // the start tag whose copies the parser nests
    };
    for (const Shape& s : {Shape{"<b><table><td>x</b>", "<table>"}, Shape{"<b><div>x</b>", "<div>"},
                           Shape{"<i><blockquote>x</i>", "<blockquote>"}}) {
        SCOPED_TRACE(s.unit);
        const std::string body = repeat(s.unit);
        const LimitedBody limited = limitParseCost(body);
        ASSERT_TRUE(limited.text);
        EXPECT_LE(count(*limited.text, s.nesting), 256u);
        const std::string out = safeHTML(body, kNoOrigin);
        EXPECT_LE(out.size(), kMaxSanitizedBytes + 4096);
    }
    // Well-nested and merely unclosed formatting is left as it is: a link
    // start tag ends the link before it, so a thousand unclosed links stay.
    std::string links;
    for (int i = 0; i < 1000; ++i) links += "<a href=\"https://a.example/\">x";
    EXPECT_FALSE(limitParseCost(links).text);
    EXPECT_EQ(count(safeHTML(links, kNoOrigin), "<a href="), 1000u);
    std::string nested;
    for (int i = 0; i < 1000; ++i) nested += "<b><div>x</div></b><i><p>y</i></p>";
    EXPECT_FALSE(limitParseCost(nested).text);
}

// What is parsed at all is bounded in bytes and in nodes, whatever the body
// holds; the rest is left out with the notice.
TEST(SanitizeHostile, ParsingStopsAtItsBounds) {
    // A long body ends at the last tag before the byte bound.
    const std::string words(2000, 'w');
    std::string paragraphs;
    while (paragraphs.size() <= kMaxParsedBytes) paragraphs += "<p>" + words + "</p>\n";
    auto cut = limitParseCost(paragraphs);
    ASSERT_TRUE(cut.text);
    EXPECT_TRUE(cut.truncated);
    EXPECT_LE(cut.text->size(), kMaxParsedBytes);
    EXPECT_TRUE(paragraphs.starts_with(*cut.text));
    EXPECT_EQ(paragraphs[cut.text->size()], '<');
    // A long run of text ends at the bound, on a character boundary.
    std::string text = "<pre>";
    while (text.size() <= kMaxParsedBytes) text += "\xC3\xA9t\xC3\xA9 ";
    cut = limitParseCost(text);
    ASSERT_TRUE(cut.text);
    EXPECT_GE(cut.text->size(), kMaxParsedBytes - 4);
    EXPECT_NE(static_cast<unsigned char>(text[cut.text->size()]) & 0xC0, 0x80);
    // Bodies within the bounds are not touched.
    EXPECT_FALSE(limitParseCost(paragraphs.substr(0, 1u << 20)).text);
    // More elements than the bound, each small: the parse stops, the output
    // ends with the notice.
    std::string many;
    while (many.size() < (kMaxParsedNodes + 10) * 4) many += "<br>";
    cut = limitParseCost(many);
    EXPECT_TRUE(cut.truncated);
    EXPECT_TRUE(safeHTML(many, kNoOrigin).ends_with(std::string("<p>") + std::string(kTruncatedNotice) + "</p>"));
    // Comments are not part of the safe form and do not count: the text after
    // more comments than the node bound still shows.
    std::string comments;
    while (comments.size() < (kMaxParsedNodes + 10) * 7) comments += "<!---->";
    EXPECT_EQ(safeHTML(comments + "end", kNoOrigin), "end");
}

TEST(SanitizeHostile, OutputGrowsAtMostTenfold) {
    EXPECT_EQ(sanitizedBytesFor(0), kMinSanitizedBytes);
    EXPECT_EQ(sanitizedBytesFor(80 * 1024), 800u * 1024);
    EXPECT_EQ(sanitizedBytesFor(5u << 20), kMaxSanitizedBytes);
    // Formatting the parser reopens in every paragraph.
    std::string reopened = "<b><i><u><s><em><strong><small><big><tt><code><strike><font>";
    while (reopened.size() < 80 * 1024) reopened += "<p>x";
    for (auto [form, render] : kForms) {
        SCOPED_TRACE(form);
        EXPECT_LE(render(reopened, kNoOrigin).size(), kMaxSanitizedGrowth * reopened.size());
    }
    // Beyond its bound the output ends with the notice.
    const std::string cut = sanitizeHtml(reopened, {.own = kNoOrigin, .maxBytes = 20000});
    EXPECT_LE(cut.size(), 20000u + kTruncatedNotice.size() + 64);
    EXPECT_TRUE(cut.ends_with(std::string("<p>") + std::string(kTruncatedNotice) + "</p>"));
    // Small bodies keep room to grow; ordinary mail is never cut.
    EXPECT_EQ(safeHTML("<table><td>a", kNoOrigin), "<table><tbody><tr><td>a</td></tr></tbody></table>");
    EXPECT_EQ(safeHTML(fixture("newsletter-weekly.html"), kNoOrigin).find(kTruncatedNotice), std::string::npos);
}

TEST(SanitizeHostile, OutputIsCappedWithANotice) {
    // Many small elements, well within the parse budget, beyond the node cap.
    std::string many;
    many.reserve((kMaxSanitizedNodes + 10) * 8);
    for (std::size_t i = 0; i < kMaxSanitizedNodes + 10; ++i) many += "<br>";
    const std::string out = safeHTML(many, kNoOrigin);
    EXPECT_EQ(count(out, "<br>"), kMaxSanitizedNodes);
    EXPECT_TRUE(out.ends_with(std::string("<p>") + std::string(kTruncatedNotice) + "</p>"));
}

}  // namespace
}  // namespace quillmar::web
