/*
 * Checks the text rewriting that turns embedded HTML templates into the pages the program serves.
 * The early tests feed small strings to the single steps: cutting marked passkey regions, adding
 * the body mirror script and inlining the stylesheet. Later ones run those steps together through
 * prepareTemplate and loadTemplate on the real embedded files, and cover turning icons into data
 * URLs. Calls that can fail are checked with ASSERT before their result is dereferenced, so a
 * failure ends that test with its message.
 */
#include "web/template_loader.h"

#include "web/embedded.h"

#include <gtest/gtest.h>

#include <string>

using namespace quillmar;

namespace {

// The name is streamed into the failure message, since the table's cases share one EXPECT_EQ.
struct StripCase {
    const char* name;
    std::string in;
    std::string want;
};

TEST(StripPasskeyUI, RemovesEveryClosedRegionAndKeepsAnUnclosedOne) {
    // "both kinds" fixes the order of the cuts. Its HTML region holds a script start with no end
    // of its own. Were script regions cut first, that start would pair with the end marker after
    // "k", taking "k" along and leaving an HTML start without its end.
    const StripCase cases[] = {
        {"two html regions",
         "a<!-- qm-passkey-start -->X<!-- qm-passkey-end -->b<!-- qm-passkey-start -->Y<!-- qm-passkey-end -->c",
         "abc"},
        {"script region", "x\n// qm-passkey-js-start\nlet p = 1;\n// qm-passkey-js-end\ny", "x\n\ny"},
        {"both kinds",
         "<!-- qm-passkey-start --><script>// qm-passkey-js-start\n</script><!-- qm-passkey-end -->k"
         "// qm-passkey-js-start\nz// qm-passkey-js-end",
         "k"},
        {"start without end", "keep<!-- qm-passkey-start -->tail with no end",
         "keep<!-- qm-passkey-start -->tail with no end"},
        {"closed then unclosed", "a<!-- qm-passkey-start -->1<!-- qm-passkey-end -->b<!-- qm-passkey-start -->2",
         "ab<!-- qm-passkey-start -->2"},
        {"end before start", "<!-- qm-passkey-end -->a<!-- qm-passkey-start -->b",
         "<!-- qm-passkey-end -->a<!-- qm-passkey-start -->b"},
        {"nothing marked", "<p>plain</p>", "<p>plain</p>"},
    };
    for (const auto& c : cases) EXPECT_EQ(web::stripPasskeyUI(c.in), c.want) << c.name;
}

TEST(StripRegion, SearchesAgainFromTheStartAfterEachCut) {
    // The first cut joins "<" and "x>]" into a new region, which goes too.
    EXPECT_EQ(web::stripRegion("<<x>[cut]x>]", "<x>", "]"), "");
    EXPECT_EQ(web::stripRegion("aSbEcSdEe", "S", "E"), "ace");
}

TEST(InjectBodyMirror, GoesRightAfterTheFirstHeadAndNowhereWithoutOne) {
    // The newline goes before the script and none after it, and the second head stays untouched.
    auto out = web::injectBodyMirror("<html><head><title>t</title></head><head></head></html>");
    std::string want =
        "<html><head>\n" + std::string(web::bodyMirrorScript()) + "<title>t</title></head><head></head></html>";
    EXPECT_EQ(out, want);

    // Partials have no head of their own, so they must come back byte for byte.
    const std::string partial = "{{define \"mailbox_content\"}}<div>list</div>{{end}}";
    EXPECT_EQ(web::injectBodyMirror(partial), partial);
    // Only the exact lower-case tag counts.
    EXPECT_EQ(web::injectBodyMirror("<HEAD></HEAD>"), "<HEAD></HEAD>");
}

TEST(BodyMirrorScript, GuardsAndLimitsAsThePageExpects) {
    std::string s(web::bodyMirrorScript());
    EXPECT_TRUE(s.starts_with("<script>"));
    EXPECT_TRUE(s.ends_with("</script>"));
    // These are text searches only; the script is never run here.
    for (const char* part : {"__qmBodyMirrorInstalled", "X-QM-Body-Mirror", "encodeURIComponent", "<= 8192", ">= 1",
                             "typeof options.body === 'string'", "catch (e)", "window.__qmDesktopHost === true"})
        EXPECT_NE(s.find(part), std::string::npos) << part;
}

TEST(InlineStylesheet, ReplacesOnlyTheFirstExactLink) {
    const std::string link(web::stylesheetLink);
    EXPECT_EQ(web::inlineStylesheet("a" + link + "b" + link, ".x{}"), "a<style>\n.x{}\n</style>b" + link);

    // Near misses in turn: another version number, no version, single quotes, and a space before
    // the closing bracket. Each must leave the page unchanged.
    const std::string near[] = {
        R"(<link rel="stylesheet" href="/static/css/tailwind.css?v=2">)",
        R"(<link rel="stylesheet" href="/static/css/tailwind.css">)",
        R"(<link rel='stylesheet' href="/static/css/tailwind.css?v=3">)",
        R"(<link rel="stylesheet" href="/static/css/tailwind.css?v=3" >)",
    };
    for (const auto& l : near) EXPECT_EQ(web::inlineStylesheet("<head>" + l, ".x{}"), "<head>" + l) << l;
}

TEST(PrepareTemplate, StripsThenMirrorsThenInlinesTheCompiledSheet) {
    auto css = web::tailwindCSS();
    ASSERT_TRUE(css) << css.error().message;
    auto out = web::prepareTemplate("<html><head>" + std::string(web::stylesheetLink) +
                                    "<!-- qm-passkey-start -->passkey<!-- qm-passkey-end --></head></html>");
    ASSERT_TRUE(out) << out.error().message;
    // The mirror script sits directly after the head tag, so it comes before the style block that
    // replaced the link.
    std::string want = "<html><head>\n" + std::string(web::bodyMirrorScript()) + "<style>\n" + std::string(*css) +
                       "\n</style></head></html>";
    EXPECT_EQ(*out, want);
}

TEST(LoadTemplate, PreparesTheEmbeddedLayout) {
    auto base = web::loadTemplate("layouts/base.html");
    ASSERT_TRUE(base) << base.error().message;
    EXPECT_EQ(base->find(web::stylesheetLink), std::string::npos);
    EXPECT_NE(base->find("<style>\n"), std::string::npos);
    EXPECT_NE(base->find("__qmBodyMirrorInstalled"), std::string::npos);
    // Template directives must survive the preparation as plain text.
    EXPECT_NE(base->find("{{define \"label_tree\"}}"), std::string::npos);
}

// The text a data: URL stands for, its %XX escapes undone.
std::string dataURLText(std::string_view url) {
    std::string out;
    for (size_t i = 0; i < url.size(); ++i) {
        // The bound requires two characters after the percent sign, so a cut-off escape at the end
        // is copied as it stands. "%3C" becomes byte 60, "<". Two characters that are not hex make
        // std::stoi throw.
        if (url[i] == '%' && i + 2 < url.size()) {
            out += static_cast<char>(std::stoi(std::string(url.substr(i + 1, 2)), nullptr, 16));
            // Skips the two digits; the loop's own increment passes the percent sign.
            i += 2;
        } else {
            out += url[i];
        }
    }
    return out;
}

TEST(DataURL, CarriesTheEmbeddedIconInAnAttributeAndRefusesOtherFiles) {
    for (const char* icon : {"favicon.svg", "calendar-favicon.svg", "notes-favicon.svg", "contacts-favicon.svg"}) {
        auto url = web::dataURL(std::string("/static/") + icon);
        ASSERT_TRUE(url) << icon << ": " << url.error().message;
        const std::string prefix = "data:image/svg+xml,";
        ASSERT_TRUE(url->starts_with(prefix)) << *url;
        // A double quote would end the href attribute, and "#" would begin a URL fragment, so such
        // characters must arrive escaped.
        EXPECT_EQ(url->find_first_of("\"<>#\n "), std::string::npos) << *url;
        // Embedded names have no leading slash, while the URL form needs one, as the last refused
        // path below shows.
        auto file = web::findEmbedded(std::string("static/") + icon);
        ASSERT_TRUE(file);
        EXPECT_EQ(dataURLText(std::string_view(*url).substr(prefix.size())), file->data) << icon;
    }
    for (const char* bad : {"/static/js/core.js", "/static/none.svg", "/elsewhere/favicon.svg", "static/favicon.svg"})
        EXPECT_FALSE(web::dataURL(bad)) << bad;

    auto page = web::resolveDataURLs(R"(<link rel="icon" href="{{dataURL "/static/favicon.svg"}}">{{.Email}})");
    ASSERT_TRUE(page) << page.error().message;
    // Only the dataURL directive is replaced; {{.Email}} stays for later rendering.
    EXPECT_EQ(*page, "<link rel=\"icon\" href=\"" + *web::dataURL("/static/favicon.svg") + "\">{{.Email}}");
    // One icon that can't be resolved fails the whole page.
    EXPECT_FALSE(web::resolveDataURLs(R"(<link rel="icon" href="{{dataURL "/static/none.svg"}}">)"));
}

// A swap records a history step, and the browser asks for a linked icon again
// on each: the shell carries its icons in the page.
TEST(LoadTemplate, TheShellCarriesItsIconsInThePage) {
    auto base = web::loadTemplate("layouts/base.html");
    ASSERT_TRUE(base) << base.error().message;
    // This also rules out the calendar, notes and contacts icons, whose file names end in the same
    // text.
    EXPECT_EQ(base->find("favicon.svg"), std::string::npos);
    EXPECT_EQ(base->find("{{dataURL"), std::string::npos);
    size_t icons = 0;
    // The first search demands the full data URL form, and later ones count any icon link.
    // Starting at at + 1 moves past the previous hit.
    for (size_t at = base->find("<link rel=\"icon\" type=\"image/svg+xml\" href=\"data:image/svg+xml,");
         at != std::string::npos; at = base->find("<link rel=\"icon\"", at + 1))
        ++icons;
    EXPECT_EQ(icons, 4u) << "one for each area";
}

TEST(LoadTemplate, NamesTheMissingFile) {
    auto r = web::loadTemplate("pages/none.html");
    ASSERT_FALSE(r);
    // Only the prefix with the path is fixed; the cause after it may vary.
    EXPECT_TRUE(r.error().message.starts_with("failed to load template pages/none.html: ")) << r.error().message;
}

}  // namespace
