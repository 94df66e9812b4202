// Which URLs of a mail body may stay: links to the web and to mail
// addresses, images from the web, from the message's own parts or inline.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace quillmar::web {

enum class UrlUse { Link, Image };

struct CheckedUrl {
    std::string url;      // cleaned the way a browser reads it (no tabs or line breaks, trimmed)
    bool remote = false;  // fetched from the network when the page shows it
};

// None when the URL must go: another scheme, a relative URL (it would reach
// this application; in-page "#..." targets too, which would move the page's
// own hash), a host on the loopback network (the desktop server), a host the
// browser would refuse, or `ownHost` (originHost of this application).
// Images also keep cid: and raster data: URLs.
std::optional<CheckedUrl> checkUrl(std::string_view raw, UrlUse use, std::string_view ownHost = {});

// The host of an origin ("https://mail.example.com:8443") as checkUrl compares
// hosts; none when it has none.
std::optional<std::string> originHost(std::string_view origin);

// A data: URL holding a raster image (not SVG, which can carry markup).
bool isDataImageUrl(std::string_view url);

// An image candidate list ("a.png 1x, b.png 2x") whose every URL is a
// network image; none when any candidate is something else.
std::optional<std::string> checkSrcset(std::string_view raw, std::string_view ownHost = {});

}  // namespace quillmar::web
