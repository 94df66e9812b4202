/*
 * Answers requests for static files from one of two trees, the embedded files or a folder on disk,
 * by one set of steps. serveTree cleans the request path, asks the tree what the name stands for,
 * and then redirects, serves, lists or refuses. staticHandler picks the tree when the handler is
 * made, and stripPrefix shortens the path before serveTree sees it. Redirects are relative for
 * that reason, as the inner code does not know the prefix. The embedded tree also keeps gzip forms
 * of its files, shared by the requests to one handler.
 */
#include "web/static_files.h"

#include "platform/http/compress.h"
#include "platform/http/file_serve.h"
#include "web/embedded.h"
#include "web/funcs_text.h"

#include <algorithm>
#include <map>
#include <memory>
#include <mutex>
#include <system_error>
#include <utility>
#include <vector>

namespace quillmar::web {

namespace {

void plainError(http::Response& res, int status, std::string_view text) {
    // Keeps a browser from reading the text as another type than the one sent.
    res.setHeader("X-Content-Type-Options", "nosniff");
    std::string body(text);
    body += '\n';
    res.send(status, "text/plain; charset=utf-8", body);
}

// "/a/./b/../c/" -> "/a/c": never above the root, no trailing slash.
std::string cleanName(std::string_view path) {
    std::vector<std::string_view> parts;
    size_t i = 0;
    while (i <= path.size()) {
        size_t j = path.find('/', i);
        if (j == std::string_view::npos) j = path.size();
        auto part = path.substr(i, j - i);
        if (part == "..") {
            // A ".." with nothing left to drop is ignored, so "/a/../../b" becomes "/b".
            if (!parts.empty()) parts.pop_back();
        } else if (!part.empty() && part != ".") {
            parts.push_back(part);
        }
        i = j + 1;
    }
    std::string out;
    for (auto p : parts) {
        out += '/';
        out += p;
    }
    return out.empty() ? "/" : out;
}

// The last segment without its trailing slashes, "/css/" giving "css". A lone "/" is left whole by
// the loop and gives an empty name.
std::string_view baseName(std::string_view path) {
    while (path.size() > 1 && path.ends_with('/')) path.remove_suffix(1);
    auto slash = path.rfind('/');
    return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

// A redirect relative to the URL the client asked for, keeping its query.
void localRedirect(const http::Request& req, http::Response& res, std::string location) {
    // The query follows the new location, so "/css/index.html?v=2" is sent to "./?v=2".
    if (!req.rawQuery.empty()) {
        location += '?';
        location += req.rawQuery;
    }
    res.setHeader("Location", location);
    res.status = 301;
}

// A relative link to a folder entry; a first segment with ':' would read as
// a scheme, so it gets "./" in front.
std::string entryHref(std::string_view name) {
    // '%', '?', '#' and '"' are not kept: the first three would change how the link is read, and
    // the last would end the href attribute. "a b%.css" becomes "a%20b%25.css".
    static constexpr std::string_view keep = "-._~!$&'()*+,;=:@/";
    std::string out;
    for (unsigned char c : name) {
        bool alnum = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
        if (alnum || keep.find(static_cast<char>(c)) != std::string_view::npos) {
            out += static_cast<char>(c);
        } else {
            static constexpr char hex[] = "0123456789ABCDEF";
            out += '%';
            out += hex[c >> 4];
            out += hex[c & 15];
        }
    }
    auto colon = out.find(':');
    // Without a '/' find gives npos, the largest value, so "a:b" becomes "./a:b", while "d/a:b"
    // stays as it is.
    if (colon != std::string::npos && out.find('/') > colon) out.insert(0, "./");
    return out;
}

// Each name is written twice, percent-coded for the link and HTML-escaped for the text.
void folderListing(http::Response& res, std::vector<std::string> entries) {
    std::sort(entries.begin(), entries.end());
    std::string body = "<!doctype html>\n<meta name=\"viewport\" content=\"width=device-width\">\n<pre>\n";
    for (const auto& e : entries) {
        body += "<a href=\"" + entryHref(e) + "\">" + htmlEscape(e) + "</a>\n";
    }
    body += "</pre>\n";
    res.send(200, "text/html; charset=utf-8", body);
}

// What a file tree must answer for the shared serving steps.
enum class Kind { Missing, File, Folder, Forbidden, Failed };

// Names come from cleanName: they start with '/' and have no trailing one, except the root, which
// is "/". serveTree calls serve only for a name whose kind was File, and entries only for a
// Folder.
struct Tree {
    virtual ~Tree() = default;
    virtual Kind kind(const std::string& name) const = 0;
    virtual void serve(const http::Request& req, http::Response& res, const std::string& name) const = 0;
    // Entry names of a folder, folders with a trailing '/'.
    virtual std::vector<std::string> entries(const std::string& name) const = 0;
};

// Files have URLs without a trailing slash and folders have URLs with one; the other spelling is
// redirected, so relative links in a page resolve against the right folder. A folder is answered
// by its index.html if that is a file, otherwise by a listing.
void serveTree(const Tree& tree, const http::Request& req, http::Response& res) {
    std::string url = req.path;
    // stripPrefix with "/static/" leaves "app.css", which becomes "/app.css" here.
    if (!url.starts_with('/')) url.insert(0, "/");
    // index.html is reached through its folder's own URL.
    if (url.ends_with("/index.html")) return localRedirect(req, res, "./");

    // The system's calls end a name at NUL: "..\0" would climb out of the root.
    for (unsigned char c : url)
        if (c < 0x20 || c == 0x7f) return notFound(res);
    // cleanName drops the trailing slash, so the checks below look at url for it and at name for
    // the file.
    std::string name = cleanName(url);
    Kind kind = tree.kind(name);
    switch (kind) {
        case Kind::Missing: return notFound(res);
        case Kind::Forbidden: return plainError(res, 403, "403 Forbidden");
        case Kind::Failed: return plainError(res, 500, "500 Internal Server Error");
        case Kind::File:
            // From "/app.css/" the browser resolves "../app.css" to "/app.css".
            if (url.ends_with('/')) return localRedirect(req, res, "../" + std::string(baseName(url)));
            return tree.serve(req, res, name);
        case Kind::Folder: break;
    }
    // From "/css" the browser resolves "css/" to "/css/".
    if (!url.ends_with('/')) return localRedirect(req, res, std::string(baseName(url)) + "/");
    // The root's own slash is left out, which gives "/index.html" and not "//index.html".
    std::string index = (name == "/" ? "" : name) + "/index.html";
    if (tree.kind(index) == Kind::File) return tree.serve(req, res, index);
    folderListing(res, tree.entries(name));
}

// The built-in files coded once each, the first time a client that takes
// gzip asks for one, at the strongest level: they never change while the
// program runs.
class CodedFiles {
public:
    // The set of files is settled here and the map never grows later, so requests can search it
    // without a lock. try_emplace builds each Entry in place, as a once_flag can be neither copied
    // nor moved. The keys are views, so the embedded names must outlive the map.
    CodedFiles() {
        for (const auto& f : listEmbedded("static/"))
            if (f.data.size() >= http::CompressOptions{}.minBytes &&
                http::compressibleType(http::contentTypeFor(f.name)))
                files_.try_emplace(f.name);
    }

    // Empty when the file is not worth coding or the coding failed.
    std::string_view coded(std::string_view name, std::string_view data) const {
        auto it = files_.find(name);
        if (it == files_.end()) return {};
        auto& entry = it->second;
        // Requests that arrive during the first coding wait for it. If gzip gives no result, bytes
        // stays empty and the coding is not tried again.
        std::call_once(entry.once, [&] {
            auto out = http::gzip(data, 9);
            if (out) entry.bytes = std::move(*out);
        });
        return entry.bytes;
    }

private:
    struct Entry {
        std::once_flag once;
        std::string bytes;
    };
    // Mutable because coded is const yet fills an entry on first use; once guards that write.
    mutable std::map<std::string_view, Entry, std::less<>> files_;
};

class EmbeddedTree final : public Tree {
public:
    // The name brings its own slash, so "/css/app.css" is looked up as "static/css/app.css".
    static std::string key(const std::string& name) { return "static" + name; }

    Kind kind(const std::string& name) const override {
        if (findEmbedded(key(name))) return Kind::File;
        return isEmbeddedFolder(key(name)) ? Kind::Folder : Kind::Missing;
    }

    void serve(const http::Request& req, http::Response& res, const std::string& name) const override {
        auto file = findEmbedded(key(name));
        if (!file) return notFound(res);
        http::serveContent(req, res, file->data, file->modified, http::contentTypeFor(name), file->etag);
        // Only a whole answer may be coded: a 206 carries a range of the uncoded bytes, and a 304
        // has no body.
        if (res.status != 200) return;
        // A file is coded only for a client that takes gzip; otherwise compressAnswer gets an
        // empty view.
        const bool takesGzip = http::acceptsGzip(req.header("Accept-Encoding"));
        http::compressAnswer(req, res, {}, takesGzip ? coded_.coded(file->name, file->data) : std::string_view());
    }

    std::vector<std::string> entries(const std::string& name) const override {
        // For the root this is "static/". Of "static/css/a.css", "static/css/b.css" and
        // "static/x.js" the entries are then "css/" and "x.js".
        std::string prefix = key(name == "/" ? "" : name) + "/";
        std::vector<std::string> out;
        for (const auto& f : listEmbedded(prefix)) {
            auto rest = f.name.substr(prefix.size());
            auto slash = rest.find('/');
            std::string entry(slash == std::string_view::npos ? rest : rest.substr(0, slash + 1));
            // Compares with the last entry only, which relies on listEmbedded giving the files of
            // one folder next to each other.
            if (out.empty() || out.back() != entry) out.push_back(std::move(entry));
        }
        return out;
    }

private:
    CodedFiles coded_;
};

class DiskTree final : public Tree {
public:
    explicit DiskTree(std::filesystem::path root) : root_(std::move(root)) {}

    std::filesystem::path pathOf(const std::string& name) const {
        // The leading slash has to go: joining an absolute path with / would replace root_ instead
        // of extending it.
        return name == "/" ? root_ : root_ / std::filesystem::path(name.substr(1));
    }

    Kind kind(const std::string& name) const override {
        std::error_code ec;
        auto st = std::filesystem::status(pathOf(name), ec);
        if (ec) {
            // A name too long for the file system names no file either.
            if (ec == std::errc::no_such_file_or_directory || ec == std::errc::not_a_directory ||
                ec == std::errc::filename_too_long)
                return Kind::Missing;
            if (ec == std::errc::permission_denied) return Kind::Forbidden;
            return Kind::Failed;
        }
        // A missing file may also be reported through the type, with no error set.
        if (st.type() == std::filesystem::file_type::not_found) return Kind::Missing;
        // A root that is a plain file holds nothing.
        if (name == "/" && !std::filesystem::is_directory(st)) return Kind::Missing;
        // Links are followed by status, and whatever exists without being a folder counts as a
        // file.
        return std::filesystem::is_directory(st) ? Kind::Folder : Kind::File;
    }

    void serve(const http::Request& req, http::Response& res, const std::string& name) const override {
        http::serveFile(req, res, pathOf(name), http::contentTypeFor(name));
    }

    std::vector<std::string> entries(const std::string& name) const override {
        std::vector<std::string> out;
        std::error_code ec;
        // The error_code forms do not throw; an error ends the walk and leaves the names read so
        // far.
        for (std::filesystem::directory_iterator it(pathOf(name), ec), end; !ec && it != end; it.increment(ec)) {
            std::string entry = it->path().filename().string();
            // Has its own error code, so an entry that cannot be examined, such as a dangling
            // link, is listed as a file and the walk goes on.
            std::error_code dirEc;
            if (it->is_directory(dirEc)) entry += '/';
            out.push_back(std::move(entry));
        }
        return out;
    }

private:
    std::filesystem::path root_;
};

}  // namespace

void notFound(http::Response& res) { plainError(res, 404, "404 page not found"); }

http::Handler embeddedFileServer() {
    // Copies of the handler share this one tree, and with it the files already coded.
    auto tree = std::make_shared<EmbeddedTree>();
    return [tree](http::Request& req, http::Response& res) { serveTree(*tree, req, res); };
}

http::Handler diskFileServer(std::filesystem::path root) {
    auto tree = std::make_shared<DiskTree>(std::move(root));
    return [tree](http::Request& req, http::Response& res) { serveTree(*tree, req, res); };
}

http::Handler stripPrefix(std::string prefix, http::Handler next) {
    return [prefix = std::move(prefix), next = std::move(next)](http::Request& req, http::Response& res) {
        // Both forms must start with the prefix, since the same number of characters is cut from
        // each. "/st%61tic/x" decodes to a match, but its raw form does not match and gets a 404.
        if (!req.path.starts_with(prefix) || (!req.rawPath.empty() && !req.rawPath.starts_with(prefix))) {
            return notFound(res);
        }
        // The cut is made on a copy, so whoever called with req still sees the full path.
        http::Request inner = req;
        inner.path.erase(0, prefix.size());
        if (!inner.rawPath.empty()) inner.rawPath.erase(0, prefix.size());
        // The target is rebuilt from the raw path to agree with it: "/static/a%20b.css" with query
        // "v=1" becomes "a%20b.css?v=1".
        inner.target = inner.rawPath;
        if (!inner.rawQuery.empty()) inner.target += "?" + inner.rawQuery;
        next(inner, res);
    };
}

http::Handler staticHandler(std::string_view prefix, const std::filesystem::path& overrideDir) {
    std::error_code ec;
    // An error from exists counts as no folder, and the built-in tree is used.
    bool fromDisk = !overrideDir.empty() && std::filesystem::exists(overrideDir, ec);
    // Made absolute now, so a later change of the working directory does not move the root.
    http::Handler server = fromDisk ? diskFileServer(std::filesystem::absolute(overrideDir, ec)) : embeddedFileServer();
    if (prefix.empty()) return server;
    return stripPrefix(std::string(prefix), std::move(server));
}

http::Handler cacheStatic(http::Handler next) {
    return [next = std::move(next)](http::Request& req, http::Response& res) {
        // The answer is made first, because its status decides whether it may be cached.
        next(req, res);
        // A missing or failing file may be there on the next try.
        if (res.status == 200 || res.status == 206 || res.status == 304)
            res.setHeader("Cache-Control", "public, max-age=31536000, immutable");
    };
}

}  // namespace quillmar::web
