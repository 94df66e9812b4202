/*
 * Points links at a new tab and turns cid: references to inline images into attachment URLs. The
 * functions on HtmlNode walk the tree recursively, edit it in place and report whether they
 * changed anything. Those on strings parse, run these walks and serialise only after a change;
 * otherwise they return the input byte for byte. Attachments are read only once the tree is known
 * to hold a cid: reference.
 */
#include "web/link_rewrite.h"

#include "platform/ascii.h"
#include "web/funcs_text.h"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <optional>

namespace quillmar::web {

namespace {

bool startsWithNoCase(std::string_view s, std::string_view prefix) {
    return s.size() >= prefix.size() && std::equal(prefix.begin(), prefix.end(), s.begin(), [](char a, char b) {
               return std::tolower(static_cast<unsigned char>(a)) == std::tolower(static_cast<unsigned char>(b));
           });
}

// Strips control characters along with blanks. The casts keep bytes from 0x80 up, which a signed
// char would make negative, from counting as blanks.
std::string_view trim(std::string_view s) {
    while (!s.empty() && static_cast<unsigned char>(s.front()) <= 0x20) s.remove_prefix(1);
    while (!s.empty() && static_cast<unsigned char>(s.back()) <= 0x20) s.remove_suffix(1);
    return s;
}

// " CID:logo " gives "logo", and a bare "cid:" gives none. The result is a view into the argument.
std::optional<std::string_view> cidOf(std::string_view value) {
    value = trim(value);
    if (!startsWithNoCase(value, "cid:") || value.size() == 4) return std::nullopt;
    return value.substr(4);
}

// Content ids in cid: URLs are percent-encoded ("cid:part1%40example.com"),
// though many senders write them raw.
std::optional<int64_t> lookup(std::string_view id, const std::map<std::string, int64_t>& byContentID) {
    // The raw form goes first, so an id that itself contains a percent sign is found as written.
    if (auto it = byContentID.find(std::string(id)); it != byContentID.end()) return it->second;
    if (id.find('%') != std::string_view::npos) {
        if (auto it = byContentID.find(percentDecode(id)); it != byContentID.end()) return it->second;
    }
    return std::nullopt;
}

// Calls `visit` with the span of each url(...) argument (quotes excluded) in
// CSS text, right to left so that replacing one keeps the others' offsets.
template <class Visit>
void forEachCssUrl(std::string_view css, Visit&& visit) {
    std::vector<std::pair<std::size_t, std::size_t>> spans;
    for (std::size_t i = 0; i + 4 <= css.size(); ++i) {
        if (!startsWithNoCase(css.substr(i), "url(")) continue;
        std::size_t close = css.find(')', i + 4);
        // With no closing parenthesis left, no later url( can be complete either.
        if (close == std::string_view::npos) break;
        std::size_t b = i + 4;
        std::size_t e = close;
        while (b < e && static_cast<unsigned char>(css[b]) <= 0x20) ++b;
        while (e > b && static_cast<unsigned char>(css[e - 1]) <= 0x20) --e;
        // The length test keeps a lone quote from serving as both the opening and the closing one.
        // For "url( 'cid:a' )" the blanks go first, then the quotes, leaving offset 6 and length
        // 5.
        if (e - b >= 2 && (css[b] == '"' || css[b] == '\'') && css[e - 1] == css[b]) {
            ++b;
            --e;
        }
        spans.emplace_back(b, e - b);
        // The scan resumes after the parenthesis, so spans never overlap.
        i = close;
    }
    for (auto it = spans.rbegin(); it != spans.rend(); ++it) visit(it->first, it->second);
}

bool cssHasCid(std::string_view css) {
    bool found = false;
    forEachCssUrl(css,
                  [&](std::size_t at, std::size_t len) { found = found || cidOf(css.substr(at, len)).has_value(); });
    return found;
}

bool rewriteCss(std::string& css, const std::map<std::string, int64_t>& byContentID, std::string_view mailbox) {
    bool changed = false;
    // The offsets and the views cidOf returns refer to this copy, which stays unchanged while css
    // is edited.
    const std::string original = css;
    forEachCssUrl(original, [&](std::size_t at, std::size_t len) {
        auto cid = cidOf(std::string_view(original).substr(at, len));
        if (!cid) return;
        if (auto id = lookup(*cid, byContentID)) {
            css.replace(at, len, attachmentURL(*id, mailbox));
            changed = true;
        }
    });
    return changed;
}

bool isStyleElement(const HtmlNode& n) { return n.isElement("style"); }

}  // namespace

// "<part1>" is stored as "part1", the form a cid: URL uses. Images without a content id are left
// out, and of two with the same id the later one wins.
std::map<std::string, int64_t> inlineImageMap(const std::vector<models::Attachment>& images) {
    std::map<std::string, int64_t> out;
    for (const models::Attachment& a : images) {
        std::string_view cid = a.contentID;
        while (!cid.empty() && (cid.front() == '<' || cid.front() == '>')) cid.remove_prefix(1);
        while (!cid.empty() && (cid.back() == '<' || cid.back() == '>')) cid.remove_suffix(1);
        if (cid.empty()) continue;
        out.insert_or_assign(std::string(cid), a.id);
    }
    return out;
}

bool addLinkTargets(HtmlNode& root) {
    bool changed = false;
    for (HtmlNode& child : root.children) {
        if (child.kind != HtmlNode::Kind::Element) continue;
        // An anchor that has a target already keeps it, along with its rel.
        if (child.isElement("a") && !child.attributes.empty() && !child.attribute("target")) {
            const std::string* href = child.attribute("href");
            // Links such as "#top" stay within the page. An anchor with attributes but no href
            // gets the target too.
            if (!href || !trim(*href).starts_with('#')) {
                child.setAttribute("target", "_blank");
                child.setAttribute("rel", "noopener noreferrer");
                changed = true;
            }
        }
        // The call stands before the ||: the other way round, the first change would stop the walk
        // from entering later subtrees.
        changed = addLinkTargets(child) || changed;
    }
    return changed;
}

bool hasCIDRefs(const HtmlNode& root) {
    for (const HtmlNode& child : root.children) {
        // CSS is a text child of its style element, so the element to test is root, not child.
        if (child.kind == HtmlNode::Kind::Text && isStyleElement(root) && cssHasCid(child.text)) return true;
        if (child.kind != HtmlNode::Kind::Element) continue;
        for (const HtmlAttribute& a : child.attributes) {
            // Any attribute counts, not just src; in a style attribute the reference has to be
            // inside url(...).
            if (a.name == "style" ? cssHasCid(a.value) : cidOf(a.value).has_value()) return true;
        }
        if (hasCIDRefs(child)) return true;
    }
    return false;
}

// References with no matching image are left as they are and do not count as a change.
bool rewriteCIDRefs(HtmlNode& root, const std::map<std::string, int64_t>& byContentID, std::string_view mailbox) {
    bool changed = false;
    for (HtmlNode& child : root.children) {
        if (child.kind == HtmlNode::Kind::Text && isStyleElement(root)) {
            changed = rewriteCss(child.text, byContentID, mailbox) || changed;
            continue;
        }
        if (child.kind != HtmlNode::Kind::Element) continue;
        for (HtmlAttribute& a : child.attributes) {
            if (a.name == "style") {
                changed = rewriteCss(a.value, byContentID, mailbox) || changed;
                continue;
            }
            if (auto cid = cidOf(a.value)) {
                if (auto id = lookup(*cid, byContentID)) {
                    a.value = attachmentURL(*id, mailbox);
                    changed = true;
                }
            }
        }
        changed = rewriteCIDRefs(child, byContentID, mailbox) || changed;
    }
    return changed;
}

// Without a change the input itself is returned, since serialising would normalise the markup.
std::string addLinkTarget(std::string_view html) {
    HtmlNode doc = parseHtml(html);
    if (!addLinkTargets(doc)) return std::string(html);
    return serializeHtml(doc);
}

std::string rewriteCIDRefs(int64_t messageID, std::string_view html, const InlineImageReader& readImages,
                           std::string_view mailbox) {
    // A cheap scan that spares most bodies the parse. Only the body's characters are lowered, as
    // the pattern is lower case already.
    const bool mentionsCid = std::ranges::search(html, std::string_view("cid:"), [](char a, char b) {
                                 return std::tolower(static_cast<unsigned char>(a)) == b;
                             }).begin() != html.end();
    if (!mentionsCid || !readImages) return std::string(html);
    HtmlNode doc = parseHtml(html);
    if (!hasCIDRefs(doc)) return std::string(html);
    auto images = readImages(messageID);
    // A failed read and a message without images both leave the body untouched.
    if (!images || images->empty()) return std::string(html);
    if (!rewriteCIDRefs(doc, inlineImageMap(*images), mailbox)) return std::string(html);
    return serializeHtml(doc);
}

// Id 7 with no mailbox gives "/api/attachments/7"; otherwise the mailbox follows as the email
// parameter.
std::string attachmentURL(int64_t id, std::string_view mailbox) {
    if (mailbox.empty()) return fmt::format("/api/attachments/{}", id);
    return fmt::format("/api/attachments/{}?email={}", id, urlQueryEscape(mailbox));
}

}  // namespace quillmar::web
