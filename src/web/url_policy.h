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

// This application's own host, as the rules for mail bodies compare hosts:
// a link or image that reaches it carries the user's session cookie, so it
// goes like one to the loopback network. It is made from the configured
// origin and has no empty form, so every renderer of a mail body must be
// handed one.
class OwnOrigin {
public:
    explicit OwnOrigin(std::string_view configuredOrigin) : host_(originHost(configuredOrigin).value_or("")) {}
    const std::string& host() const { return host_; }

private:
    std::string host_;
};

// A data: URL holding a raster image (not SVG, which can carry markup).
bool isDataImageUrl(std::string_view url);

// An image candidate list ("a.png 1x, b.png 2x") whose every URL is a
// network image; none when any candidate is something else.
std::optional<std::string> checkSrcset(std::string_view raw, std::string_view ownHost = {});

}  // namespace quillmar::web
