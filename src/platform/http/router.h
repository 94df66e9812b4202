// Path multiplexer: a pattern ending in "/" matches its subtree, any other its
// exact path; the longest match wins. A subtree root asked without its slash
// and unclean paths ("//", ".", "..") are redirected with 301.
#pragma once

#include "platform/http/request.h"
#include "platform/http/response.h"

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace quillmar::http {

struct RouteOptions {
    std::uint64_t maxBodyBytes = 32ull << 20;
    // Asked before the body is read (the route's method, origin and session
    // checks): false refuses it with the answer it left in `res`.
    std::function<bool(Request& req, Response& res)> admitBody = {};
};

class Router {
public:
    void handle(std::string pattern, Handler handler, RouteOptions options = {});
    void serve(Request& req, Response& res) const;
    // The body limit of the route that the path reaches (read before the body).
    std::uint64_t bodyLimit(std::string_view path) const;
    // The reached route's admitBody; true when it has none.
    bool admitBody(Request& req, Response& res) const;
    Handler asHandler() const;

private:
    struct Route {
        std::string pattern;
        Handler handler;
        RouteOptions options;
    };
    // Looked up by the text as it is, without a copy of it.
    struct TextHash {
        using is_transparent = void;
        std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
    };
    const Route* match(std::string_view path) const;
    const Route* find(std::string_view pattern) const;
    std::vector<Route> routes_;
    std::unordered_map<std::string, size_t, TextHash, std::equal_to<>> byPattern_;
    std::vector<size_t> subtrees_;  // indexes of the patterns ending in a slash
};

// "/a//b/../c" -> "/a/c"; keeps a trailing slash.
std::string cleanPath(std::string_view path);

}  // namespace quillmar::http
