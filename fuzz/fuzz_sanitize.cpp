// The mail-HTML sanitiser: its output, read back as the page reads it, holds
// nothing outside the allow-list, and sanitising it again changes nothing.
#include "fuzz_check.h"

#include "web/html_tree.h"
#include "web/sanitize.h"

#include <string>

using namespace quillmar::web;

namespace {

// The scheme is what the allow-list is about: the browser reads "https:/\host"
// as "https://host", and the host checks are the sanitiser's own.
bool safeUrl(std::string_view v) {
    std::string s;
    for (char c : v) {
        if (c != '\t' && c != '\n' && c != '\r' && c != ' ')
            s += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    }
    return s.starts_with("http:") || s.starts_with("https:") || s.starts_with("mailto:") || s.starts_with("cid:") ||
           s.starts_with("data:image/");
}

void check(const HtmlNode& node, bool noImages) {
    for (const HtmlNode& child : node.children) {
        if (child.kind == HtmlNode::Kind::Comment) FUZZ_CHECK(false);
        if (child.kind != HtmlNode::Kind::Element) continue;
        FUZZ_CHECK(child.ns == HtmlNamespace::Html);
        FUZZ_CHECK(!isDroppedWithContent(child.name));
        for (const HtmlAttribute& a : child.attributes) {
            FUZZ_CHECK(!a.name.starts_with("on"));
            FUZZ_CHECK(a.name != "class" && a.name != "id" && a.name != "name" && !a.name.starts_with("hx-"));
            if (a.name == "href" || a.name == "src" || a.name == "background") {
                if (!safeUrl(a.value)) std::fprintf(stderr, "%s=\"%s\"\n", a.name.c_str(), a.value.c_str());
                FUZZ_CHECK(safeUrl(a.value));
            }
            if (a.name == "style") {
                // The property names the filter wrote ("name: value; ..."); junk
                // inside a value is the browser's to drop.
                for (std::size_t at = 0; at < a.value.size();) {
                    const std::size_t end = std::min(a.value.find("; ", at), a.value.size());
                    const std::string_view decl = std::string_view(a.value).substr(at, end - at);
                    const std::string_view prop = decl.substr(0, decl.find(':'));
                    FUZZ_CHECK(prop != "position" && prop != "z-index" && prop != "transform" && prop != "inset");
                    at = end + 2;
                }
                FUZZ_CHECK(a.value.find('\\') == std::string::npos);
                if (noImages) FUZZ_CHECK(a.value.find("url(") == std::string::npos);
            }
            if (noImages) {
                FUZZ_CHECK(a.name != "srcset");
                if (a.name == "src" || a.name == "background") FUZZ_CHECK(!a.value.starts_with("http"));
            }
        }
        check(child, noImages);
    }
}

std::string trimmedFront(std::string s) {
    s.erase(0, std::min(s.find_first_not_of(" \t\n\r\f"), s.size()));
    return s;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, std::size_t size) {
    const std::string_view html = fuzzText(data, size);
    for (bool noImages : {false, true}) {
        SanitizeOptions options{.own = OwnOrigin("https://mail.example.com"), .blockRemoteImages = noImages};
        // Blanks before the first element are not part of a document's body
        // when it is parsed again; the page keeps them, so they are not compared.
        const std::string once = trimmedFront(sanitizeHtml(html, options));
        const HtmlNode page = parseHtml("<!DOCTYPE html>" + once);
        const HtmlNode* body = findBody(page);
        FUZZ_CHECK(body != nullptr);
        check(*body, noImages);
        // The no-images form marks held-back sources with data-src, which is
        // not for mail to set: only the full form reads its own output unchanged.
        if (noImages) continue;
        const std::string twice = trimmedFront(sanitizeHtml(once, options));
        if (twice != once) std::fprintf(stderr, "once:  %s\ntwice: %s\n", once.c_str(), twice.c_str());
        FUZZ_CHECK(twice == once);
    }
    (void)safeHTMLNoImages(html, OwnOrigin(""));
    return 0;
}
