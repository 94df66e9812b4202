/*
 * Runs mail HTML through the sanitiser and checks the markup that comes out. A table of cases
 * lists strings that must be gone or kept, while a recursive walk applies structural rules to the
 * output of each fixture after it has been parsed again. That second parse is also written back
 * out and compared, so the output has to be a fixed point of parsing and serialising. Further
 * tests pin exact fragments of two newsletters, the lookup of inline images through a reader
 * callback, degenerate input, and very deep, wide or attribute-heavy markup. The calls share one
 * origin object built from an empty string.
 */
#include "web/sanitize.h"
#include "mail_html_fixtures.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace quillmar::web {
namespace {

using testing::fixture;

// Only the loopback network counts as this application here.
const OwnOrigin kNoOrigin("");

// Used to list the directory only; the contents are loaded through fixture(), which is given the
// bare file name. QM_SOURCE_DIR has to come from the build as a string.
const std::string kFixtures = std::string(QM_SOURCE_DIR) + "/tests/fixtures/mail-html/";

// Works on its own copy. The lambda takes unsigned char because std::tolower is undefined for
// negative values, and UTF-8 bytes such as 0xC2 are negative where char is signed.
std::string lower(std::string s) {
    std::ranges::transform(s, s.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return s;
}

// Picks the entry point that render() calls. NoImages also switches on the stricter attribute
// checks in checkTree().
enum class Form { Safe, NoImages };

// Anything other than Safe goes to safeHTMLNoImages, so a third form would need its own branch
// here.
std::string render(Form form, const std::string& html) {
    return form == Form::Safe ? safeHTML(html, kNoOrigin) : safeHTMLNoImages(html, kNoOrigin);
}

// What must be gone from the output (compared without regard to case) and
// what must stand in it exactly.
struct Case {
    // Shown through SCOPED_TRACE when a check fails, which is what tells the rows of the table
    // apart.
    std::string name;
    std::string input;  // a fixture file name, or inline markup when it starts with "<"
    Form form;
    // These are plain substrings, so their edges matter: " src=\"http" starts with a space so that
    // it does not match inside data-src="http…", which the no-images form is expected to write.
    std::vector<std::string> gone;
    // Attribute order, spacing and escaping all count in these. Each string is looked up on its
    // own, so their order in the output and how often they occur are not checked.
    std::vector<std::string> kept;
};

// The first character alone decides. Inline input that began with text, or was empty, would be
// taken for a fixture name, so such inputs are tested with direct calls further down.
std::string inputOf(const Case& c) { return c.input.starts_with('<') ? c.input : fixture(c.input); }

// The rows fill Case by position: name, input, form, gone, kept. The list is built on the first
// call and lives until the program ends, so the returned reference stays valid.
const std::vector<Case>& cases() {
    static const std::vector<Case> all = {
        {"scripts", "script.html", Form::Safe, {"<script", "alert(1)", "x.example"}, {"<p>Hi</p>", "<p>Bye</p>"}},
        {"event attributes",
         "event-attributes.html",
         Form::Safe,
         {"onerror", "onmouseover", "onload", "onclick", "onfocus", "alert"},
         {"<img src=\"https://img.example.com/a.png\">", "<div style=\"color: red\">x</div>", "<p>p</p>",
          "<a href=\"https://ok.example/\" target=\"_blank\" rel=\"noopener noreferrer\">ok</a>"}},
        {"script links in every spelling",
         "javascript-links.html",
         Form::Safe,
         {"href", "src=", "script", "alert", "data:"},
         {"<a>l1</a>", "<a>l7</a>", "<a>l11</a>", "<a>l14</a>", "<a>l16</a>", "<a>l18</a>", "<img alt=\"i15\">"}},
        {"forms",
         "forms.html",
         Form::Safe,
         {"<form", "<input", "<button", "<select", "<textarea", "<option", "phish", "typed", "sign in", "password"},
         {"<td>Rate us:</td>", "<p>after the form</p>"}},
        {"styles that cover the page",
         "css-overlay.html",
         Form::Safe,
         {"position", "z-index", "9999", "expression", "behavior", "binding", "url(", "-500px", "-2em", "transform",
          "opacity", "@import", "calc", "inset", "contents", "<style", "\\"},
         {"<div style=\"width: 100%; height: 100%; background: #fff; overflow: hidden\">Click here</div>",
          "<div style=\"color: red\">abs</div>", "<div style=\"color: blue\">comment split</div>",
          "<div style=\"color: green\">i11</div>",
          "<div style=\"color: #123456 !important; font-family: 'Helvetica Neue', Arial\">kept</div>"}},
        {"links and images that reach the application",
         "app-urls.html",
         Form::Safe,
         {"/api/", "settings", "evil.example", "localhost", "127.0.0.1", "::1", "0x7f", "2130706433", "?page", "user@"},
         {"<img alt=\"a1\">", "<img alt=\"a4\">", "<img alt=\"a7\">", "<a>s1</a>", "<a>s3</a>", "<a>s7</a>",
          "<a href=\"https://www.example.com/ok\" target=\"_blank\" rel=\"noopener noreferrer\">fine</a>"}},
        {"remote images held back",
         "remote-images.html",
         Form::NoImages,
         {" src=\"http", "srcset", "background=", "url(", "<source", "//t.example/i.png", "svg"},
         {"<img data-src=\"https://t.example/a.png\">", "<img data-src=\"https://t.example/b.png\">",
          "<img data-src=\"http://t.example/c.png\">", "<td style=\"color: #000\">cell</td>",
          "<picture><img src=\"cid:logo@x\"></picture>", "<img src=\"data:image/png;base64,iVBORw0KGgo=\">"}},
        {"remote images shown",
         "remote-images.html",
         Form::Safe,
         {"data-src", "url(", "//t.example/i.png", "svg"},
         {"<img src=\"https://t.example/a.png\">", "<img src=\"http://t.example/c.png\">",
          "<img srcset=\"https://t.example/d.png 1x, https://t.example/e.png 2x\">",
          "<table background=\"https://t.example/bg.png\">",
          "<source srcset=\"https://t.example/h.png\" media=\"(min-width: 600px)\">"}},
        {"svg and mathml",
         "svg-math.html",
         Form::Safe,
         {"svg", "math", "alert", "onerror", "foreignobject", "iframe", "script", "xlink", "<mi", "<style", "inside"},
         {"<p>after</p>"}},
        {"head elements",
         "meta-base-link.html",
         Form::Safe,
         {"<meta", "refresh", "<base", "evil.example", "<link", "<title", "your invoice", "<style", "doctype"},
         {"<p>Invoice attached.</p>"}},
        {"malformed markup comes out balanced",
         "malformed.html",
         Form::Safe,
         {"alt="},
         {"<p>one</p><p>two</p><table><tbody><tr><td>cell</td><td>cell2</td></tr></tbody></table>",
          "<b><i>bold italic</i></b><i> tail</i>", "<ul><li>a</li><li>b</li></ul>", "<span>text in row</span>"}},
        {"comments",
         "comments.html",
         Form::Safe,
         {"<!--", "alert", "script", "v:rect", "onerror", "position"},
         {"<p>a</p>", "<img> --&gt;", "<p>b</p>"}},
        {"embedded content",
         "embedded-content.html",
         Form::Safe,
         {"noscript", "<object", "<embed", "<iframe", "<template", "srcdoc", "alert", "evil.example", "<video",
          "<audio", "applet", "<area", "<map", "frame", "vid"},
         {"<p>still here</p>"}},
        {"attributes the page itself relies on",
         "page-attributes.html",
         Form::Safe,
         {"class", "id=", "name=", "hx-", "data-", "tabindex", "contenteditable", "autofocus", "_top", "opener\"",
          "ping", "track.example", "usemap", "loading"},
         {"<div>x</div>", "<a href=\"https://a.example/\" target=\"_blank\" rel=\"noopener noreferrer\">link</a>",
          "<a>in page</a>", "<img src=\"https://a.example/p.png\">"}},
        {"text and attribute values are escaped",
         "<p title='\"><script>x</script>'>&lt;b&gt; &amp; 5 > 3 &quot;</p>",
         Form::Safe,
         {"<script", "<b>"},
         {"<p title=\"&quot;&gt;&lt;script&gt;x&lt;/script&gt;\">&lt;b&gt; &amp; 5 &gt; 3 \"</p>"}},
        // Found by fuzzing: written out as it stands, it read back as a line
        // feed, so sanitising the output again changed it.
        {"a carriage return from a reference is written as one",
         "<p title=\"a&#13;b\">c&#13;d\r\ne</p>",
         Form::Safe,
         {"\r"},
         {"<p title=\"a&#13;b\">c&#13;d\ne</p>"}},
        // Found by fuzzing: the host passed with its control character, which
        // is written as U+FFFD and then refused.
        {"a control character in a host counts as written",
         "<img src=\"http://&#7;x.example/a.png\"><a href=\"http://a&#1;.example/\">l</a>",
         Form::Safe,
         {"src=", "href=", "example"},
         {"<img><a>l</a>"}},
        // Found by fuzzing: a vertical tab ended the name as read here, but
        // not as the page reads it.
        {"a control character in a tag name makes it unknown",
         "<div><tr\x0B>cell</div><b\x0B>bold</b>",
         Form::Safe,
         {"<tr", "<b"},
         {"<div>cell</div>bold"}},
        // Found by fuzzing: once the element between gave way, the page read
        // the annotation's or the block's start tag as closing the paragraph.
        {"ruby annotations stay only where the page reads them so",
         "<ruby><p><r><rp>(</rp></r></p>x<span><rt>y</rt></span></ruby>",
         Form::Safe,
         {"<rp"},
         {"<ruby><p>(</p>x<span><rt>y</rt></span></ruby>"}},
        {"a paragraph holding a marquee gives way to its content",
         "<p style=\"color: red\">a<marquee><div>b</div><hr><table><tr><td>c</td></tr></table></marquee></p>",
         Form::Safe,
         {"<p"},
         {"a<div>b</div><hr><table><tbody><tr><td>c</td></tr></tbody></table>"}},
        // Found by fuzzing: a U+008D from a reference was written as it
        // stood and read back as U+FFFD.
        {"C1 controls and noncharacters come out as replacements",
         "<p title=\"&#x8D;\">&#141;&#xFDD0;&#x1FFFF;&#xA0;\u00e9</p>",
         Form::Safe,
         {"\xC2\x8D"},
         {"<p title=\"\uFFFD\">\uFFFD\uFFFD\uFFFD\u00a0\u00e9</p>"}},
        // Found by fuzzing: the parser read a reference past the last code
        // point as a broken sequence, which read back as U+FFFD.
        {"references past the last code point and broken bytes come out as replacements",
         "<p title=\"&#55555555555;\">&#55555555555;|&#x110000;|\xE3|\xED\xA0\x80|\xF0\x9F\x98</p>",
         Form::Safe,
         {"\xE3|"},
         {"<p title=\"\uFFFD\">\uFFFD|\uFFFD|\uFFFD|\uFFFD\uFFFD\uFFFD|\uFFFD</p>"}},
        {"unknown elements keep their text",
         "<custom-card><blink>Sale</blink> <marquee>now</marquee></custom-card>",
         Form::Safe,
         {"custom", "blink", "marquee"},
         {"Sale now"}},
        {"image sources written unquoted and in upper case",
         "<IMG SRC=http://t.example/x.png><img sRc = 'https://t.example/y.png'>",
         Form::NoImages,
         {" src="},
         {"<img data-src=\"http://t.example/x.png\"><img data-src=\"https://t.example/y.png\">"}},
        // Found by fuzzing: a quoted "url(" passed as a string.
        {"no-images keeps no url( at all",
         "<ol style=\"white-space:'url('\"><li style=\"color: red; font-family: 'url(x)'\">x</li></ol>",
         Form::NoImages,
         {"url("},
         {"<ol><li style=\"color: red\">x</li></ol>"}},
        {"no-images keeps cid and data sources, not application paths",
         "<img src=\"cid:part1\"><img src=\"/static/logo.png\">",
         Form::NoImages,
         {"/static"},
         {"<img src=\"cid:part1\"><img>"}},
    };
    return all;
}

// The checks are EXPECTs, so one run reports each string that fails in each row instead of
// stopping at the first.
TEST(Sanitize, HostileAndOrdinaryBodies) {
    for (const Case& c : cases()) {
        SCOPED_TRACE(c.name);
        const std::string out = render(c.form, inputOf(c));
        // The lowered copy serves the gone strings only; kept strings are searched in the output
        // as written.
        const std::string low = lower(out);
        for (const std::string& g : c.gone) EXPECT_EQ(low.find(lower(g)), std::string::npos) << g << "\nin: " << out;
        for (const std::string& k : c.kept) EXPECT_NE(out.find(k), std::string::npos) << k << "\nin: " << out;
    }
}

// Rules that hold for every element of every output, whatever the input;
// checked on the output parsed again, which is what a browser does with it.
void checkTree(const HtmlNode& node, Form form, const std::string& file) {
    // Names are in lower case because the parser lowers HTML tag names and the comparison is
    // exact. The list is static so that the recursion does not build it again for each node.
    static const std::vector<std::string> forbidden = {
        "script", "style",  "iframe", "frame",    "frameset", "object", "embed", "applet",   "form",
        "input",  "button", "select", "textarea", "base",     "meta",   "link",  "noscript", "template",
        "title",  "svg",    "math",   "video",    "audio",    "area",   "map"};
    // Only the children are examined, not the node passed in, so the caller can hand over the body
    // element without it being held to the rules.
    for (const HtmlNode& child : node.children) {
        // Tested before the kind filter below, which would otherwise skip comment nodes unseen.
        EXPECT_NE(child.kind, HtmlNode::Kind::Comment) << file;
        if (child.kind != HtmlNode::Kind::Element) continue;
        // Catches foreign elements whose names are not in the list, such as a path inside an svg.
        EXPECT_EQ(child.ns, HtmlNamespace::Html) << file << ": " << child.name;
        EXPECT_EQ(std::ranges::count(forbidden, child.name), 0) << file << ": " << child.name;
        for (const HtmlAttribute& a : child.attributes) {
            // Lives for one attribute, so the bare checks below still report the file, element and
            // value they failed on.
            SCOPED_TRACE(file + ": <" + child.name + " " + a.name + "=\"" + a.value + "\">");
            // The prefix stands for the event handlers as a group, so no list of them has to be
            // kept up to date. Any other attribute starting with "on" would fail too.
            EXPECT_FALSE(a.name.starts_with("on"));
            EXPECT_NE(a.name, "class");
            EXPECT_NE(a.name, "id");
            // Values keep the case the mail used, and browsers read schemes and CSS names without
            // regard to case.
            const std::string v = lower(a.value);
            // An href that is present must be absolute, a mailto: or a fragment; a relative path
            // or an empty value fails. A link without href passes.
            if (a.name == "href") {
                EXPECT_TRUE(v.starts_with("https://") || v.starts_with("http://") || v.starts_with("mailto:") ||
                            v.starts_with("#"));
            }
            if (a.name == "src") {
                // An application path such as /api/attachments/12 fails here, so this walk suits
                // the two forms render() produces but not the output of safeHTMLWithCID.
                EXPECT_TRUE(v.starts_with("https://") || v.starts_with("http://") || v.starts_with("cid:") ||
                            v.starts_with("data:image/"));
                // Leaves cid: and data:image/ as the sources that pass. A held-back image passes
                // as well, since its address sits in data-src and not in src.
                if (form == Form::NoImages) {
                    EXPECT_FALSE(v.starts_with("http"));
                }
            }
            if (a.name == "target") {
                EXPECT_EQ(v, "_blank");
            }
            if (a.name == "style") {
                // The backslash is in the list because a CSS escape can spell a name without its
                // letters appearing, which would defeat the substring search for the others.
                // "position" matches as a substring too, so background-position would also fail.
                for (const char* bad : {"position", "z-index", "expression", "javascript", "@", "\\"}) {
                    EXPECT_EQ(v.find(bad), std::string::npos) << bad;
                }
                if (form == Form::NoImages) {
                    EXPECT_EQ(v.find("url("), std::string::npos);
                }
            }
            // The remaining attributes that can make a browser fetch an image: srcset must be
            // absent altogether, while background is refused only with a remote address.
            if (form == Form::NoImages) {
                EXPECT_NE(a.name, "srcset");
                if (a.name == "background") {
                    EXPECT_FALSE(v.starts_with("http"));
                }
            }
        }
        // Recurses once per level of nesting, which the fixtures keep manageable; the test with
        // tens of thousands of open tags compares serialised text instead.
        checkTree(child, form, file);
    }
}

// A fixture added to the directory is picked up without being listed here, and has to satisfy the
// rules in both forms.
TEST(Sanitize, EveryFixtureObeysTheRulesAndSurvivesReparsing) {
    std::vector<std::string> files;
    // The directory order is unspecified, hence the file name in each message. Storing the path as
    // a string relies on its implicit conversion, which yields std::string on POSIX systems.
    for (const auto& entry : std::filesystem::directory_iterator(kFixtures)) files.push_back(entry.path().filename());
    // Without a lower bound, an empty directory would let the loop pass having checked nothing.
    ASSERT_GE(files.size(), 10u);
    for (const std::string& file : files) {
        for (Form form : {Form::Safe, Form::NoImages}) {
            const std::string out = render(form, fixture(file));
            // Without the doctype the parser would be in quirks mode, where a table does not close
            // an open paragraph, so the same text could give a different tree.
            HtmlNode again = parseHtml("<!DOCTYPE html>" + out);  // the page's mode
            const HtmlNode* body = findBody(again);
            // Fatal, because the pointer is dereferenced next; it ends the whole test, not just
            // this fixture.
            ASSERT_NE(body, nullptr) << file;
            checkTree(*body, form, file);
            // Written out from the browser's reading of it, the output must not
            // change: what we checked is what the page gets.
            // (The parser drops blanks before the first element.)
            const std::string trimmed = out.substr(std::min(out.find_first_not_of(" \n"), out.size()));
            // For output that is empty or all blanks, find_first_not_of gives npos; clamping it to
            // the size makes substr return an empty string instead of throwing.
            EXPECT_EQ(serializeChildren(*body), trimmed) << file;
        }
    }
}

// Guards against sanitising too much. The fragments fix the normalised form as well: style
// declarations read "name: value", are joined by "; " and have no semicolon at the end.
TEST(Sanitize, NewslettersKeepTheirLayout) {
    const std::string weekly = safeHTML(fixture("newsletter-weekly.html"), kNoOrigin);
    // Some fragments span several adjacent literals, which the compiler joins. A comma left out
    // between two entries would merge them into one expectation in the same way.
    for (const char* kept : {
             "<div style=\"background-color: #f4f4f4; margin: 0; padding: 0\">",
             "<div style=\"display: none; max-height: 0; overflow: hidden\">This week",
             "<table width=\"100%\" border=\"0\" cellpadding=\"0\" cellspacing=\"0\" bgcolor=\"#f4f4f4\">",
             "<td align=\"center\" valign=\"top\" style=\"padding: 20px 10px\">",
             "<table width=\"600\" border=\"0\" cellpadding=\"0\" cellspacing=\"0\" style=\"background-color: "
             "#ffffff; border: 1px solid #dddddd; max-width: 600px\">",
             "<a href=\"https://news.example.com/?utm_source=mail&amp;utm_medium=email\" target=\"_blank\" "
             "rel=\"noopener noreferrer\"><img src=\"https://cdn.example.com/logo.png\" width=\"180\" height=\"48\" "
             "alt=\"The Weekly Digest\" border=\"0\" style=\"display: block; border: 0\"></a>",
             "<h1 style=\"margin: 0 0 12px 0; font-size: 24px; font-weight: bold; color: #111111\">",
             "<p style=\"margin: 0 0 16px 0\">Hello reader,<br>here is what happened.</p>",
             "<font face=\"Georgia, serif\" color=\"#555555\" size=\"2\">A long-read about <b>gardens</b>.</font>",
             "<td align=\"center\" bgcolor=\"#0a7cff\" style=\"border-radius: 4px\">",
             "style=\"display: inline-block; padding: 12px 24px; color: #ffffff; text-decoration: none; "
             "font-weight: bold\" target=\"_blank\" rel=\"noopener noreferrer\">Read more</a>",
             "<a href=\"mailto:editor@news.example.com\" target=\"_blank\" rel=\"noopener noreferrer\">Write to us</a>",
             "subscribed. <a href=\"https://news.example.com/unsubscribe?u=abc\"",
             "\xC2\xB7",  // &middot; decoded
         }) {
        EXPECT_NE(weekly.find(kept), std::string::npos) << kept << "\nin: " << weekly;
    }
    // The output is not lowered here, so these match with case, unlike the gone strings of the
    // table.
    for (const char* gone : {"<style", "@media", "<title", "<meta", "class=", "-webkit-text-size-adjust", "outline"}) {
        EXPECT_EQ(weekly.find(gone), std::string::npos) << gone;
    }

    // Covers older layout markup such as center, background and rowspan. The cid: source must come
    // through unchanged, since turning it into an attachment path belongs to safeHTMLWithCID,
    // tested next on the same fixture.
    const std::string shop = safeHTML(fixture("newsletter-shop.html"), kNoOrigin);
    for (
        const char* kept : {
            "<center>\n<table width=\"640\" cellspacing=\"0\" cellpadding=\"0\" border=\"0\" align=\"center\" "
            "background=\"https://shop.example.com/bg.jpg\" style=\"border-collapse: collapse; table-layout: fixed\">",
            "<th colspan=\"2\" style=\"background: #222; color: #fff; padding: 8px; text-align: left\">SUMMER SALE</th>",
            "<td rowspan=\"2\" width=\"320\">",
            "<img src=\"cid:hero@shop.example.com\" width=\"320\" height=\"200\" alt=\"Hero\">",
            "<ul style=\"margin: 0; padding-left: 18px\"><li>Sandals</li><li>Hats &amp; caps</li></ul>",
            "<td colspan=\"2\" style=\"border-top: 2px dashed #cccccc; padding: 12px; text-align: center\">",
            "<img src=\"data:image/gif;base64,R0lGODlhAQABAAAAACw=\" width=\"1\" height=\"1\" alt=\"\">",
            "Prices incl. VAT &lt;EU&gt;",
        }) {
        EXPECT_NE(shop.find(kept), std::string::npos) << kept << "\nin: " << shop;
    }
    EXPECT_EQ(shop.find("Verdana"), std::string::npos);
}

// The order of the calls matters, because the read counter runs on across them.
TEST(Sanitize, WithCidPointsInlineImagesAtAttachmentsAfterSanitising) {
    int reads = 0;
    // The return type is spelled out because the body returns a plain vector, which has to convert
    // to the Result the reader type expects.
    InlineImageReader reader = [&](int64_t messageID) -> Result<std::vector<models::Attachment>> {
        ++reads;
        // EXPECT rather than ASSERT: a fatal assertion returns void, which does not compile in a
        // lambda that returns a value.
        EXPECT_EQ(messageID, 77);
        models::Attachment hero;
        hero.id = 12;
        hero.contentID = "<hero@shop.example.com>";
        return std::vector{hero};
    };
    const std::string out = safeHTMLWithCID(77, fixture("newsletter-shop.html"), reader, kNoOrigin);
    EXPECT_EQ(reads, 1);
    EXPECT_NE(out.find("<img src=\"/api/attachments/12\" width=\"320\""), std::string::npos) << out;
    EXPECT_NE(out.find("<a href=\"https://shop.example.com/p/1\" target=\"_blank\" rel=\"noopener noreferrer\">"),
              std::string::npos);

    // The mail's own links to the attachment route are not let through.
    EXPECT_EQ(
        safeHTMLWithCID(77, "<img src=\"/api/attachments/3\"><p>cid:hero@shop.example.com</p>", reader, kNoOrigin),
        "<img><p>cid:hero@shop.example.com</p>");
    // The counter still stands at 1 from the first call. The paragraph text spelling out a cid:
    // address does not count as a reference and is left as it is.
    EXPECT_EQ(reads, 1) << "no cid: reference left after sanitising, so nothing is read";

    // With an empty reader the image keeps its cid: source; neither the element nor the attribute
    // is dropped.
    EXPECT_EQ(safeHTMLWithCID(77, "<img src=cid:hero@shop.example.com>", InlineImageReader{}, kNoOrigin),
              "<img src=\"cid:hero@shop.example.com\">");
    InlineImageReader failing = [](int64_t) -> Result<std::vector<models::Attachment>> { return fail("db down"); };
    // A failed lookup gives the same text as having no reader, so the mail still renders and the
    // error does not show in the returned string.
    EXPECT_EQ(safeHTMLWithCID(77, "<img src=cid:hero@shop.example.com>", failing, kNoOrigin),
              "<img src=\"cid:hero@shop.example.com\">");
}

TEST(Sanitize, EmptyAndDegenerateInput) {
    EXPECT_EQ(safeHTML("", kNoOrigin), "");
    EXPECT_EQ(safeHTML("plain text & more", kNoOrigin), "plain text &amp; more");
    // The length is passed because building the string from the literal alone would stop at the
    // NUL and test just "a".
    EXPECT_EQ(safeHTML(std::string("a\0b", 3), kNoOrigin), "ab") << "NUL characters are dropped by the parser";
    // A frameset takes the place of the body in the parsed document, so there is no body content
    // to write.
    EXPECT_EQ(safeHTML("<frameset><frame src=x></frameset>", kNoOrigin), "");
    // Invalid UTF-8 comes out as replacement characters, never as raw bytes.
    EXPECT_EQ(safeHTML("\xff<b>x</b>", kNoOrigin), "\xEF\xBF\xBD<b>x</b>");
}

TEST(Sanitize, PathologicalMarkupStaysCheapAndKeepsItsText) {
    std::string deep;
    // Every third round opens a table, row and cell, the others a div: 20,000 × 3 + 40,000 =
    // 100,000 start tags, none of them closed.
    for (int i = 0; i < 60000; ++i) deep += (i % 3 ? "<div>" : "<table><tr><td>");
    deep += "bottom<script>alert(1)</script>";
    const std::string out = safeHTML(deep, kNoOrigin);
    // Asks for the innermost text only; how much of the nesting survives is left open.
    EXPECT_NE(out.find("bottom"), std::string::npos);
    EXPECT_EQ(out.find("alert"), std::string::npos);
    const HtmlNode again = parseHtml("<!DOCTYPE html>" + out);
    // Compared without trimming, as the input has no blanks that the parser could drop at the
    // start.
    EXPECT_EQ(serializeChildren(*findBody(again)), out);

    // Nesting hidden where a naive reading sees a comment or raw text, but
    // the parser does not, is counted too.
    for (const std::string& cover : {std::string("<!-- --!>"), std::string("<svg><style>"), std::string("<!-->")}) {
        std::string hidden = cover;
        for (int i = 0; i < 20000; ++i) hidden += "<div>";
        hidden += "deep-end";
        // The trailing comment supplies a "-->" for a naive scan to pair with the opening, which
        // would hide all 20,000 divs. The parser has already ended the comment at "--!>" or
        // "<!-->", and inside svg it does not treat style as raw text.
        EXPECT_NE(safeHTML(hidden + "<!-- -->", kNoOrigin).find("deep-end"), std::string::npos) << cover;
    }

    // So does a start tag with a flood of attributes (the parser's duplicate
    // check is quadratic too); real tags keep theirs.
    std::string flood = "<p title=t onclick=x>kept</p><div";
    // The names a0 to a99999 are all different, so none is dropped as a duplicate and each new one
    // has to be compared with those before it.
    for (int i = 0; i < 100000; ++i) flood += " a" + std::to_string(i);
    flood += " onclick=alert(1)>flooded</div>";
    // The flooded start tag goes as a whole, its onclick with it, and its end tag leaves nothing
    // behind. The paragraph before it loses only onclick.
    EXPECT_EQ(safeHTML(flood, kNoOrigin), "<p title=\"t\">kept</p>flooded");

    // Long flat bodies and elements that close themselves are not cut.
    std::string wide;
    // The p and li have no end tags, but the next li closes both, so the tree stays shallow.
    // Counting start tags without end tags would put it at 6,000 levels after 3,000 rounds.
    for (int i = 0; i < 3000; ++i) wide += "<div>x</div><p>y<li>z<br><font color=red>w</font>";
    const std::string flat = sanitizeHtml(wide, {.own = kNoOrigin});
    std::size_t divs = 0;
    // Stepping one past each match keeps find from returning the same position again. The divs
    // were written without attributes, so the bare tag is the full spelling to count.
    for (std::size_t at = 0; (at = flat.find("<div>", at)) != std::string::npos; ++at) ++divs;
    // One div per round, so a single one lost to a depth limit would show.
    EXPECT_EQ(divs, 3000u);
}

}  // namespace
}  // namespace quillmar::web
