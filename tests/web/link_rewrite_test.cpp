/*
 * Checks two rewrites of a mail's HTML: links get a new-tab target, and cid: references to inline
 * images become attachment URLs. A changed body is written out anew from the parsed markup, with
 * lower-case names and double quotes, while a body with nothing to change must come back byte for
 * byte. Reader supplies the images, counts the reads and remembers which message was asked for.
 */
#include "web/link_rewrite.h"
#include "mail_html_fixtures.h"

#include <gtest/gtest.h>

namespace quillmar::web {
namespace {

using testing::image;
using testing::Reader;

TEST(AddLinkTarget, Anchors) {
    // noopener keeps the opened page from reaching the mail page through window.opener, and
    // noreferrer keeps the mail page's address out of the request.
    const std::string added = "target=\"_blank\" rel=\"noopener noreferrer\"";
    struct Case {
        std::string name, in, out;
    };
    // HTML ignores the slash in a self-closing anchor, so the text after it becomes part of the
    // link and the end tag is written at the end. An anchor without href still qualifies if it has
    // another attribute, as the one with a title shows.
    const std::vector<Case> cases = {
        {"plain link", "<a href=\"https://x.example/\">x</a>", "<a href=\"https://x.example/\" " + added + ">x</a>"},
        {"upper-case element and attribute names", "<A HREF=\"https://x.example/\">x</A>",
         "<a href=\"https://x.example/\" " + added + ">x</a>"},
        {"self-closing anchor", "<a href=\"https://x.example/\"/>x",
         "<a href=\"https://x.example/\" " + added + ">x</a>"},
        {"every anchor of the body", "<p><a href=\"https://a.example/\">a</a> and <a title=t>b</a></p>",
         "<p><a href=\"https://a.example/\" " + added + ">a</a> and <a title=\"t\" " + added + ">b</a></p>"},
        // Only real attributes count: text that looks like a tag does not.
        {"markup-like text in an attribute", "<a title=\"x > target=\" href=\"https://x.example/\">x</a>",
         "<a title=\"x &gt; target=\" href=\"https://x.example/\" " + added + ">x</a>"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(addLinkTarget(c.in), c.out);
    }
}

// An anchor is passed over if it has no attributes, has a target already or points into the page.
// Upper-case names and repeated blanks in these inputs would change if the body were written out
// anew.
TEST(AddLinkTarget, LeavesTheBodyAsItIsWhenNoAnchorQualifies) {
    for (const std::string& in : std::vector<std::string>{
             std::string("<a>no attributes</a>"),
             std::string("<abbr title=\"x\">element name only begins with a</abbr>"),
             std::string("<a href=\"https://x.example/\" target=\"_self\">has a target</a>"),
             std::string("<A HREF=\"#top\">in-page link</A>"),
             std::string("<p>&lt;a href=x&gt; as text, unusual   spacing kept</p>"),
             std::string(""),
         }) {
        EXPECT_EQ(addLinkTarget(in), in);
    }
}

// rel is changed in its own place and target is appended, so their order differs from that in the
// cases above.
TEST(AddLinkTarget, ExistingRelIsReplacedNotDuplicated) {
    EXPECT_EQ(addLinkTarget("<a href=\"https://x.example/\" rel=\"opener\">x</a>"),
              "<a href=\"https://x.example/\" rel=\"noopener noreferrer\" target=\"_blank\">x</a>");
}

TEST(RewriteCIDRefs, PointsKnownContentIdsAtAttachments) {
    // Content ids may be stored with or without angle brackets. The id of image 14 is empty once
    // they are removed, so no reference can match it.
    Reader r{{image(12, "<logo>"), image(13, "logo2"), image(14, "<>"), image(15, "part1@example.com")}};
    struct Case {
        std::string name, in, out;
    };
    const std::vector<Case> cases = {
        {"every reference", "<img src=\"cid:logo\"><p><img src='cid:logo' alt=\"again\"></p>",
         "<img src=\"/api/attachments/12\"><p><img src=\"/api/attachments/12\" alt=\"again\"></p>"},
        // Whole values are compared, so one content id that begins another does not matter.
        {"prefix content ids", "<img src=\"cid:logo2\"><img src=\"cid:logo\">",
         "<img src=\"/api/attachments/13\"><img src=\"/api/attachments/12\">"},
        {"unknown content id stays", "<img src=\"cid:nothere\"><img src=\"cid:logo\">",
         "<img src=\"cid:nothere\"><img src=\"/api/attachments/12\">"},
        {"percent-encoded content id", "<img src=\"cid:part1%40example.com\">", "<img src=\"/api/attachments/15\">"},
        {"scheme in upper case, blanks around", "<img src=\" CID:logo \">", "<img src=\"/api/attachments/12\">"},
        {"backgrounds and inline styles",
         "<table background=\"cid:logo\" style=\"background: url('cid:logo2') no-repeat; color: red\"></table>",
         "<table background=\"/api/attachments/12\" style=\"background: url('/api/attachments/13') no-repeat; "
         "color: red\"></table>"},
        {"text mentioning a cid is not a reference", "<p>see cid:logo</p><img src=cid:logo>",
         "<p>see cid:logo</p><img src=\"/api/attachments/12\">"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(rewriteCIDRefs(9, c.in, r.fn()), c.out);
    }
    // The message id passed to the rewrite must reach the reader unchanged.
    EXPECT_EQ(r.askedFor, 9);
}

// The address goes into a query, so its "&" has to be %26; left as it is, it would end the value
// after "boss". Attributes and inline styles get the same URL.
TEST(RewriteCIDRefs, NamesTheMailboxTheMessageIsShownFrom) {
    Reader r{{image(12, "logo")}};
    EXPECT_EQ(rewriteCIDRefs(1, "<img src=cid:logo><p style=\"background:url(cid:logo)\"></p>", r.fn(),
                             "boss&co@example.com"),
              "<img src=\"/api/attachments/12?email=boss%26co%40example.com\"><p "
              "style=\"background:url(/api/attachments/12?email=boss%26co%40example.com)\"></p>");
}

TEST(RewriteCIDRefs, ReadsNothingAndChangesNothingWithoutAReference) {
    Reader r{{image(12, "logo")}};
    for (const std::string& in :
         std::vector<std::string>{std::string("<img src=\"https://x.example/a.png\">  <b>unchanged</b>"),
                                  std::string("<p>cid:logo is only text</p>")}) {
        EXPECT_EQ(rewriteCIDRefs(1, in, r.fn()), in);
    }
    // The store is not read unless an attribute or style holds a cid: reference; text that
    // mentions one does not count.
    EXPECT_EQ(r.calls, 0);
}

// A failed read, an empty list and a list without the wanted id end alike: the unquoted,
// upper-case source stays untouched. The failing read is made once and not repeated.
TEST(RewriteCIDRefs, FailedReadOrNoImagesLeaveTheBodyAlone) {
    const std::string in = "<IMG SRC=cid:logo>  raw spacing";
    Reader failing{{image(12, "logo")}, true};
    EXPECT_EQ(rewriteCIDRefs(1, in, failing.fn()), in);
    EXPECT_EQ(failing.calls, 1);
    Reader none;
    EXPECT_EQ(rewriteCIDRefs(1, in, none.fn()), in);
    Reader other{{image(3, "other")}};
    EXPECT_EQ(rewriteCIDRefs(1, in, other.fn()), in);
}

// The doctype, the head with its style and the body's attributes must survive, not just the
// content of the body.
TEST(RewriteCIDRefs, WholeDocumentsKeepTheirShape) {
    Reader r{{image(12, "logo")}};
    const std::string in =
        "<!DOCTYPE html><html><head><style>p{}</style></head><body bgcolor=\"#fff\"><img src=\"cid:logo\"></body></html>";
    EXPECT_EQ(rewriteCIDRefs(1, in, r.fn()),
              "<!DOCTYPE html><html><head><style>p{}</style></head><body bgcolor=\"#fff\"><img "
              "src=\"/api/attachments/12\"></body></html>");
}

// Repeated brackets are removed too, so "<<>>" becomes empty and is skipped, and the lone one in
// "b>" goes as well. Images 1 and 4 both come down to "a", and the later id, 4, stays.
TEST(InlineImageMap, TrimsBracketsSkipsEmptyLaterWins) {
    auto map = inlineImageMap({image(1, "<a>"), image(2, "<<>>"), image(3, ""), image(4, "a"), image(5, "b>")});
    EXPECT_EQ(map, (std::map<std::string, int64_t>{{"a", 4}, {"b", 5}}));
}

}  // namespace
}  // namespace quillmar::web
