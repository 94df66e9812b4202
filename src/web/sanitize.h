// Mail bodies (and users' own signatures and notes) made safe to put into
// our pages as markup. The HTML5 parser reads the body; an allow-list of
// elements, attributes, URL schemes and style properties decides what is
// written back out, escaped. Anything not on the list goes: scripts, frames,
// forms, style sheets, SVG and MathML, event handlers, links and images that
// would reach this application, styles that could cover the page.
#pragma once

#include "web/html_tree.h"
#include "web/link_rewrite.h"
#include "web/url_policy.h"

#include <cstdint>
#include <string>
#include <string_view>

namespace quillmar::web {

// What a sanitised body may grow to: beyond either bound the rest of the body
// is left out and kTruncatedNotice ends the content.
inline constexpr std::size_t kMaxSanitizedNodes = 200000;
inline constexpr std::size_t kMaxSanitizedBytes = 8u << 20;
inline constexpr std::string_view kTruncatedNotice = "[The rest of this message is too large or too complex to show.]";
// Nor more than this many times the size of the body it came from (the
// parser reopens formatting elements for every paragraph, so a short body can
// otherwise fill megabytes), with room for small bodies to grow a little.
inline constexpr std::size_t kMaxSanitizedGrowth = 10;
inline constexpr std::size_t kMinSanitizedBytes = 4096;

// The output bound for a body of `inputBytes`.
constexpr std::size_t sanitizedBytesFor(std::size_t inputBytes) {
    const std::size_t grown =
        inputBytes > kMaxSanitizedBytes / kMaxSanitizedGrowth ? kMaxSanitizedBytes : inputBytes * kMaxSanitizedGrowth;
    return grown < kMinSanitizedBytes ? kMinSanitizedBytes : grown;
}

struct SanitizeOptions {
    // Links and images that reach this application's own host go like those
    // to the loopback network.
    OwnOrigin own;
    // Network images do not load: an image's web source moves to data-src,
    // srcset and web backgrounds are dropped, and styles keep no url().
    bool blockRemoteImages = false;
    // The most output the content may take (kMaxSanitizedBytes at most).
    std::size_t maxBytes = kMaxSanitizedBytes;
};

// The safe content of a parsed document, as the children of the returned
// document node. The body's own colours and style survive on a div around
// the content.
HtmlNode sanitizeDocument(const HtmlNode& document, const SanitizeOptions& options);

// Sanitised only, links untouched.
std::string sanitizeHtml(std::string_view html, const SanitizeOptions& options);

// The three forms of the safe-HTML template helpers; links open outside the
// page.
std::string safeHTML(std::string_view html, const OwnOrigin& own);
// Inline images (cid:) of the message point at its attachments in
// `mailbox` (see attachmentURL); the images are read only when the body
// refers to one (an empty reader reads none).
std::string safeHTMLWithCID(int64_t messageID, std::string_view html, const InlineImageReader& readImages,
                            const OwnOrigin& own, std::string_view mailbox = {});
std::string safeHTMLNoImages(std::string_view html, const OwnOrigin& own);

}  // namespace quillmar::web
