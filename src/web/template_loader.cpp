/*
 * Turns the raw text of a page template into the text that is parsed or sent, as a chain of plain
 * text rewrites that share no state. Passkey regions are cut, the mirror script goes in after the
 * head tag, the stylesheet link gives way to the embedded CSS, and the dataURL and asset
 * placeholders become addresses. The stylesheet link itself holds an asset placeholder, so it must
 * be inlined before assets are resolved, or it would no longer match. A failed file lookup ends
 * the chain with its error.
 */
#include "web/template_loader.h"

#include "web/embedded.h"

#include <cctype>

namespace quillmar::web {

// The page policy admits this script by the hash of the text between its tags, so the page must
// carry it byte for byte. The options object is replaced only after the header is set, so an
// exception, such as encodeURIComponent raises on a lone surrogate, still sends the caller's own
// options.
std::string_view bodyMirrorScript() {
    // Strings are measured the way page scripts count them (UTF-16 units);
    // anything unexpected inside the wrapper leaves the request as it was.
    // Only pages inside the desktop host (which sets __qmDesktopHost) mirror:
    // in a plain browser a password would be copied into a header for nothing.
    static constexpr std::string_view script =
        "<script>\n"
        "(function () {\n"
        "  if (window.__qmBodyMirrorInstalled) return;\n"
        "  window.__qmBodyMirrorInstalled = true;\n"
        "  var nativeFetch = window.fetch;\n"
        "  window.fetch = function (resource, options) {\n"
        "    try {\n"
        "      if (window.__qmDesktopHost === true && options && typeof options.body === 'string' && options.body.length >= 1 && options.body.length <= 8192) {\n"
        "        var headers = new Headers(options.headers || {});\n"
        "        if (!headers.has('X-QM-Body-Mirror')) {\n"
        "          headers.set('X-QM-Body-Mirror', encodeURIComponent(options.body));\n"
        "          options = Object.assign({}, options, { headers: headers });\n"
        "        }\n"
        "      }\n"
        "    } catch (e) {}\n"
        "    return nativeFetch.call(window, resource, options);\n"
        "  };\n"
        "})();\n"
        "</script>";
    return script;
}

// Each pass searches from the beginning again, so a start marker that only forms when an erased
// region's two sides meet is found too. With "[" and "]" as markers, "a[x]b[y" becomes "ab[y".
std::string stripRegion(std::string text, std::string_view start, std::string_view end) {
    for (;;) {
        auto from = text.find(start);
        if (from == std::string::npos) break;
        auto to = text.find(end, from);
        if (to == std::string::npos) break;
        text.erase(from, to + end.size() - from);
    }
    return text;
}

std::string stripPasskeyUI(std::string text) {
    text = stripRegion(std::move(text), "<!-- qm-passkey-start -->", "<!-- qm-passkey-end -->");
    return stripRegion(std::move(text), "// qm-passkey-js-start", "// qm-passkey-js-end");
}

std::string injectBodyMirror(std::string text) {
    constexpr std::string_view head = "<head>";
    auto at = text.find(head);
    if (at == std::string::npos) return text;
    std::string insert = "\n";
    insert += bodyMirrorScript();
    // The offset is just past the six characters of the tag, which puts the script ahead of
    // everything else in the head. It replaces window.fetch for the scripts that run after it.
    text.insert(at + head.size(), insert);
    return text;
}

std::string inlineStylesheet(std::string text, std::string_view css) {
    auto at = text.find(stylesheetLink);
    if (at == std::string::npos) return text;
    std::string style = "<style>\n";
    style += css;
    style += "\n</style>";
    text.replace(at, stylesheetLink.size(), style);
    return text;
}

Result<std::string> resolveAssets(std::string text) {
    constexpr std::string_view open = "{{asset \"", close = "\"}}";
    // The search resumes behind the inserted address, so replaced text is not scanned again. A
    // placeholder without its closing quote and braces ends the loop and stays in the text, which
    // is not an error.
    for (size_t at = text.find(open); at != std::string::npos; at = text.find(open, at)) {
        size_t from = at + open.size();
        size_t to = text.find(close, from);
        if (to == std::string::npos) break;
        QM_TRY_ASSIGN(auto url, assetURL(std::string_view(text).substr(from, to - from)));
        text.replace(at, to + close.size() - at, url);
        at += url.size();
    }
    return text;
}

namespace {

// Bytes a data: URL inside a double-quoted attribute may carry as they are.
bool plainInDataURL(unsigned char c) {
    // The double quote is left out because it would end the attribute, "#" because it would start
    // a fragment, and "%" because it would be read as an escape.
    return std::isalnum(c) ||
           std::string_view("-._~!$&'()*+,;=:@/? ").find(static_cast<char>(c)) != std::string_view::npos;
}

}  // namespace

Result<std::string> dataURL(std::string_view urlPath) {
    constexpr std::string_view prefix = "/static/", svg = ".svg";
    if (!urlPath.starts_with(prefix) || !urlPath.ends_with(svg))
        return fail("data URL " + std::string(urlPath) + ": only an SVG file below /static/ is inlined");
    // Embedded names have no leading slash: "/static/favicon.svg" is looked up as
    // "static/favicon.svg".
    auto file = findEmbedded(urlPath.substr(1));
    if (!file) return fail("data URL " + std::string(urlPath) + ": file does not exist", ErrorKind::NotFound);
    std::string url = "data:image/svg+xml,";
    constexpr char hex[] = "0123456789ABCDEF";
    // Bytes are read unsigned so that the shift gives an index from 0 to 15; "#" (0x23) comes out
    // as "%23".
    for (unsigned char c : file->data) {
        if (c == ' ') {
            url += "%20";
        } else if (plainInDataURL(c)) {
            url += static_cast<char>(c);
        } else {
            url += '%';
            url += hex[c >> 4];
            url += hex[c & 15];
        }
    }
    return url;
}

Result<std::string> resolveDataURLs(std::string text) {
    constexpr std::string_view open = "{{dataURL \"", close = "\"}}";
    for (size_t at = text.find(open); at != std::string::npos; at = text.find(open, at)) {
        size_t from = at + open.size();
        size_t to = text.find(close, from);
        if (to == std::string::npos) break;
        QM_TRY_ASSIGN(auto url, dataURL(std::string_view(text).substr(from, to - from)));
        text.replace(at, to + close.size() - at, url);
        at += url.size();
    }
    return text;
}

Result<std::string> prepareTemplate(std::string text) {
    text = injectBodyMirror(stripPasskeyUI(std::move(text)));
    // The CSS is read only for a text that holds the exact link, so a fragment without one cannot
    // fail on a missing stylesheet.
    if (text.find(stylesheetLink) != std::string::npos) {
        auto css = tailwindCSS();
        if (!css) return failWith("static: failed to read embedded css/tailwind.css: ", css.error());
        text = inlineStylesheet(std::move(text), *css);
    }
    QM_TRY_ASSIGN(text, resolveDataURLs(std::move(text)));
    return resolveAssets(std::move(text));
}

Result<std::string> loadTemplate(std::string_view name) {
    auto raw = embeddedTemplate(name);
    if (!raw) return failWith("failed to load template " + std::string(name) + ": ", raw.error());
    return prepareTemplate(std::string(*raw));
}

}  // namespace quillmar::web
