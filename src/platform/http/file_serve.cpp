/*
 * Answers GET and HEAD for a file or a piece of memory, with conditional requests and byte ranges.
 * Both public serve functions find out size, time and type and hand them to serve(), which picks
 * the status and headers and then calls back with the offset and length to send. That callback is
 * the only part that differs: one names a stretch of a file to be sent later, the other writes the
 * bytes into the response. Conditions are checked before ranges, so a client whose copy is current
 * gets a 304 even if it asked for a part.
 */
#include "platform/http/file_serve.h"

#include "platform/http/httpdate.h"
#include "platform/http/wire.h"

#include <sys/stat.h>

#include <charconv>
#include <functional>
#include <optional>
#include <vector>

namespace quillmar::http {

namespace {

using Clock = std::chrono::system_clock;

// Extensions are kept without the dot and in lower case, which is the form contentTypeFor() looks
// up.
struct ContentType {
    std::string_view ext;
    std::string_view type;
};

constexpr ContentType kTypes[] = {
    {"html", "text/html; charset=utf-8"},
    {"htm", "text/html; charset=utf-8"},
    {"css", "text/css; charset=utf-8"},
    {"js", "text/javascript; charset=utf-8"},
    {"mjs", "text/javascript; charset=utf-8"},
    {"json", "application/json"},
    {"map", "application/json"},
    {"txt", "text/plain; charset=utf-8"},
    {"md", "text/markdown; charset=utf-8"},
    {"csv", "text/csv; charset=utf-8"},
    {"xml", "text/xml; charset=utf-8"},
    {"ics", "text/calendar; charset=utf-8"},
    {"vcf", "text/vcard; charset=utf-8"},
    {"eml", "message/rfc822"},
    {"png", "image/png"},
    {"jpg", "image/jpeg"},
    {"jpeg", "image/jpeg"},
    {"gif", "image/gif"},
    {"svg", "image/svg+xml"},
    {"ico", "image/x-icon"},
    {"webp", "image/webp"},
    {"avif", "image/avif"},
    {"bmp", "image/bmp"},
    {"woff", "font/woff"},
    {"woff2", "font/woff2"},
    {"ttf", "font/ttf"},
    {"otf", "font/otf"},
    {"pdf", "application/pdf"},
    {"zip", "application/zip"},
    {"gz", "application/gzip"},
    {"wasm", "application/wasm"},
    {"mp3", "audio/mpeg"},
    {"mp4", "video/mp4"},
    {"webm", "video/webm"},
    {"sqlite", "application/octet-stream"},
    {"db", "application/octet-stream"},
};

// ASCII only, so the result does not depend on the locale.
char lower(char c) { return (c >= 'A' && c <= 'Z') ? char(c - 'A' + 'a') : c; }

// The whole text must be digits: an empty string, a sign, trailing characters ("12a") or an
// overflow all fail.
bool parseNumber(std::string_view s, std::uint64_t& out) {
    if (s.empty()) return false;
    auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
    return ec == std::errc() && p == s.data() + s.size();
}

// As parseRanges() fills it, length is at least 1 and start + length does not pass the size.
struct Range {
    std::uint64_t start = 0, length = 0;
};

// Ignore sends the whole content as if no range was asked; Unsatisfiable means the header was well
// formed but nothing in it lies inside the content, which gives a 416.
enum class RangeOutcome { Ignore, Unsatisfiable, Ranges };

// "bytes=0-99", "bytes=100-", "bytes=-50" and lists of them.
RangeOutcome parseRanges(std::string_view header, std::uint64_t size, std::vector<Range>& out) {
    if (!header.starts_with("bytes=")) return RangeOutcome::Ignore;
    header.remove_prefix(6);
    bool any = false;
    while (true) {
        size_t comma = header.find(',');
        std::string_view piece = trimOWS(header.substr(0, comma));
        if (!piece.empty()) {
            // Empty list members are skipped, but a header with nothing else, such as "bytes=", is
            // ignored rather than unsatisfiable.
            any = true;
            size_t dash = piece.find('-');
            if (dash == std::string_view::npos) return RangeOutcome::Ignore;
            std::string_view a = trimOWS(piece.substr(0, dash)), b = trimOWS(piece.substr(dash + 1));
            std::uint64_t first = 0, last = 0;
            if (a.empty()) {
                if (!parseNumber(b, last)) return RangeOutcome::Ignore;
                if (last > 0 && size > 0) {
                    // The last bytes of the content: of 200, "-50" gives start 150 and length 50,
                    // and "-500" is cut to all 200. "-0" adds nothing and so, alone, leads to a
                    // 416.
                    std::uint64_t n = std::min(last, size);
                    out.push_back({size - n, n});
                }
            } else {
                if (!parseNumber(a, first)) return RangeOutcome::Ignore;
                if (b.empty()) {
                    // For empty content this avoids wrapping below zero; the range is dropped
                    // below anyway, as no start lies inside.
                    last = size == 0 ? 0 : size - 1;
                } else if (!parseNumber(b, last) || last < first) {
                    // One malformed member discards the whole header, including good ranges
                    // already collected.
                    return RangeOutcome::Ignore;
                }
                // Both ends are inclusive, hence the + 1: of 200 bytes, "0-99" gives length 100,
                // and "150-999" is cut at 199 and gives 50. A start of 200 or more is dropped, and
                // since that test comes first, size - 1 is not reached for empty content.
                if (first < size) out.push_back({first, std::min(last, size - 1) - first + 1});
            }
        }
        if (comma == std::string_view::npos) break;
        header.remove_prefix(comma + 1);
    }
    if (!any) return RangeOutcome::Ignore;
    return out.empty() ? RangeOutcome::Unsatisfiable : RangeOutcome::Ranges;
}

// The weak comparison: W/"a" and "a" match, which is enough to say that the client's copy can
// still be used.
bool etagMatches(std::string_view list, std::string_view etag) {
    if (trimOWS(list) == "*") return true;
    auto weakless = [](std::string_view t) { return t.starts_with("W/") ? t.substr(2) : t; };
    while (!list.empty()) {
        size_t comma = list.find(',');
        if (weakless(trimOWS(list.substr(0, comma))) == weakless(etag)) return true;
        if (comma == std::string_view::npos) break;
        list.remove_prefix(comma + 1);
    }
    return false;
}

// HTTP dates carry whole seconds. Without the rounding, a file changed at 10.7 s would look newer
// than the 10 s the client was told, and would be sent again each time.
std::chrono::sys_seconds seconds(Clock::time_point t) { return std::chrono::floor<std::chrono::seconds>(t); }

bool notModified(const Request& req, Clock::time_point modified, std::string_view etag) {
    if (req.method != "GET" && req.method != "HEAD") return false;
    // When present, this header decides alone and the date is not looked at. Content without an
    // etag does not match and is sent in full.
    if (auto inm = req.header("If-None-Match"); !inm.empty()) return !etag.empty() && etagMatches(inm, etag);
    auto ims = req.header("If-Modified-Since");
    // A time at or before the epoch stands for an unknown one, for which serve() sends no
    // Last-Modified either.
    if (ims.empty() || modified.time_since_epoch().count() <= 0) return false;
    auto t = parseHttpDate(ims);
    // An unreadable date counts as no condition, so the content is sent.
    return t && seconds(modified) <= *t;
}

// If-Range names the version the client holds; another version is sent whole.
bool rangeStillValid(const Request& req, Clock::time_point modified, std::string_view etag) {
    auto ir = trimOWS(req.header("If-Range"));
    if (ir.empty()) return true;
    // Parts can be joined only if the bytes are identical, so a weak tag is refused here.
    // compressAnswer() marks the gzip form of an answer weak, so a client holding that form gets
    // the whole content, not a plain piece to append to it.
    if (ir.starts_with('"') || ir.starts_with("W/")) return !etag.empty() && !ir.starts_with("W/") && ir == etag;
    auto t = parseHttpDate(ir);
    // The date must be equal, not merely later: it names the exact version the client has.
    return t && seconds(modified) == *t;
}

// The body callback runs once for a 200 or 206 and not at all for a 304 or 416; its offset and
// length stay within size.
void serve(const Request& req, Response& res, std::uint64_t size, Clock::time_point modified,
           std::string_view contentType, std::string_view etag,
           const std::function<void(std::uint64_t, std::uint64_t)>& body) {
    // The validators are set before the check, so a 304 carries them too.
    if (modified.time_since_epoch().count() > 0) res.setHeader("Last-Modified", formatHttpDate(modified));
    if (!etag.empty()) res.setHeader("ETag", etag);
    if (notModified(req, modified, etag)) {
        res.status = 304;
        return;
    }
    res.setHeader("Accept-Ranges", "bytes");
    res.setHeader("Content-Type", contentType);
    auto rangeHeader = req.header("Range");
    if (!rangeHeader.empty() && (req.method == "GET" || req.method == "HEAD") && rangeStillValid(req, modified, etag)) {
        std::vector<Range> ranges;
        switch (parseRanges(rangeHeader, size, ranges)) {
            case RangeOutcome::Unsatisfiable:
                // Tells the client the real size, so that it can ask again within it.
                res.setHeader("Content-Range", "bytes */" + std::to_string(size));
                res.send(416, "text/plain; charset=utf-8", "invalid range: failed to overlap\n");
                return;
            case RangeOutcome::Ranges:
                // Several ranges would need a multipart answer; the whole file
                // serves the client as well.
                if (ranges.size() == 1) {
                    const Range& r = ranges.front();
                    res.status = 206;
                    // The header names the last byte, not the length: the first 100 bytes of 1234
                    // read "bytes 0-99/1234".
                    res.setHeader("Content-Range", "bytes " + std::to_string(r.start) + "-" +
                                                       std::to_string(r.start + r.length - 1) + "/" +
                                                       std::to_string(size));
                    body(r.start, r.length);
                    return;
                }
                // The ranges are dropped and the answer falls through to the full 200 below.
                break;
            case RangeOutcome::Ignore: break;
        }
    }
    res.status = 200;
    body(0, size);
}

}  // namespace

std::string contentTypeFor(std::string_view fileName) {
    size_t slash = fileName.find_last_of('/');
    // The directory goes first, so that a dot in it ("conf.d/README") is not taken for an
    // extension.
    if (slash != std::string_view::npos) fileName.remove_prefix(slash + 1);
    size_t dot = fileName.rfind('.');
    if (dot == std::string_view::npos) return "application/octet-stream";
    // Only the part after the last dot counts: "a.tar.GZ" is looked up as gz.
    std::string ext(fileName.substr(dot + 1));
    for (auto& c : ext) c = lower(c);
    for (const auto& t : kTypes)
        if (t.ext == ext) return std::string(t.type);
    return "application/octet-stream";
}

void serveFile(const Request& req, Response& res, const std::filesystem::path& path, std::string_view contentType) {
    struct stat st {};
    // Directories and other non-regular files are answered just like missing ones.
    if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
        res.headers.set("X-Content-Type-Options", "nosniff");
        res.send(404, "text/plain; charset=utf-8", "404 page not found\n");
        return;
    }
    auto modified = Clock::time_point(std::chrono::duration_cast<Clock::duration>(
        std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
    std::string type = contentType.empty() ? contentTypeFor(path.filename().string()) : std::string(contentType);
    // No etag is given, so files are revalidated by their modification time alone. The path is
    // opened again only when the answer is sent; a file that has shrunk by then ends the send
    // early in sendFile().
    serve(req, res, std::uint64_t(st.st_size), modified, type, {}, [&](std::uint64_t offset, std::uint64_t length) {
        res.sendFile(FileBody{path, offset, length});
    });
}

// HEAD takes this path too: the body is written all the same, so that bufferedHead() can count its
// length while holding the bytes back.
void serveContent(const Request& req, Response& res, std::string_view content, Clock::time_point modified,
                  std::string_view contentType, std::string_view etag) {
    serve(req, res, content.size(), modified, contentType, etag, [&](std::uint64_t offset, std::uint64_t length) {
        res.write(content.substr(std::size_t(offset), std::size_t(length)));
    });
}

}  // namespace quillmar::http
