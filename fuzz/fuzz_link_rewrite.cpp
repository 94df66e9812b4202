// Link targets and inline-image references rewritten on a parsed body, as
// the message view does after sanitising.
#include "fuzz_check.h"

#include "web/html_tree.h"
#include "web/link_rewrite.h"
#include "web/sanitize.h"

#include <map>
#include <string>

using namespace quillmar;
using namespace quillmar::web;

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, std::size_t size) {
    const std::string_view html = fuzzText(data, size);
    HtmlNode doc = parseHtml(html);
    // Asked before the rewrite, which works on the same tree and may replace the references this
    // looks for.
    const bool refs = hasCIDRefs(doc);
    const std::map<std::string, int64_t> images{{"logo@x", 7}, {"a", 1}, {"", 2}};
    const bool changed = rewriteCIDRefs(doc, images);
    // Holds one way only: a reference that matches no entry in the map may stay as it is, but a
    // change without any reference is a failure.
    FUZZ_CHECK(!changed || refs);
    addLinkTargets(doc);
    (void)serializeHtml(doc);
    // Answers every id with one attachment, its content ID in angle brackets, unlike the bare keys
    // of the map above.
    InlineImageReader reader = [](int64_t id) -> Result<std::vector<models::Attachment>> {
        models::Attachment a;
        a.id = id;
        a.contentID = "<logo@x>";
        return std::vector{a};
    };
    (void)rewriteCIDRefs(3, html, reader);
    const std::string once = addLinkTarget(html);
    (void)addLinkTarget(once);
    (void)safeHTMLWithCID(5, html, reader, OwnOrigin("https://mail.example.com"));
    return 0;
}
