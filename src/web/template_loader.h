// Every page template passes through loadTemplate: regions for features the
// system does not offer are cut out, full pages get the request-body mirror
// script and carry the compiled stylesheet inline.
#pragma once

#include "platform/result.h"

#include <string>
#include <string_view>

namespace quillmar::web {

// The stylesheet link that loadTemplate replaces by the inline stylesheet;
// a link differing in any character is left alone.
inline constexpr std::string_view stylesheetLink =
    R"(<link rel="stylesheet" href="{{asset "/static/css/tailwind.css"}}">)";

// The script put into every full page. It copies small text fetch bodies into
// the X-QM-Body-Mirror header, which the desktop proxy uses to rebuild a body
// that the web view lost on the way; only where the desktop host marked the
// page (window.__qmDesktopHost).
std::string_view bodyMirrorScript();

// The embedded template `name` (below web/templates, e.g. "layouts/base.html"),
// prepared. A missing file fails with "failed to load template <name>: <cause>".
Result<std::string> loadTemplate(std::string_view name);

// The same preparation for a text in hand.
Result<std::string> prepareTemplate(std::string text);

// Removes every region from `start` to the next `end`, both included. A start
// without an end after it leaves the rest of the text as it is.
std::string stripRegion(std::string text, std::string_view start, std::string_view end);

// The passkey regions of the HTML ("<!-- qm-passkey-start -->" ...) and of
// inline scripts ("// qm-passkey-js-start" ...).
std::string stripPasskeyUI(std::string text);

// Inserts a line break and the mirror script after the first "<head>"; a text
// without one comes back unchanged.
std::string injectBodyMirror(std::string text);

// Replaces the first exact stylesheetLink by "<style>\n" css "\n</style>".
std::string inlineStylesheet(std::string text, std::string_view css);

// Replaces every {{asset "/static/..."}} written just so by the file's
// versioned address (assetURL), so that a page sent without executing it as
// a template names its files the same way; a failing one fails.
Result<std::string> resolveAssets(std::string text);

// The embedded SVG file at `urlPath` ("/static/favicon.svg") as a data: URL
// that can stand in a double-quoted attribute. A page's icon written so is
// never fetched: the browser asks for a linked icon again on every history
// step a content swap records.
Result<std::string> dataURL(std::string_view urlPath);

// Replaces every {{dataURL "/static/....svg"}} written just so by dataURL of
// the file; a failing one fails.
Result<std::string> resolveDataURLs(std::string text);

}  // namespace quillmar::web
