#include "platform/http/compress.h"

#include "platform/http/wire.h"
#include "platform/log.h"

#include <libdeflate.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <memory>

namespace quillmar::http {

namespace {

// The weight of one Accept-Encoding member: 1 without a q parameter, 0 for
// an unreadable one (a client that garbles it gets the plain form).
double weightOf(std::string_view params) {
    while (!params.empty()) {
        auto semi = params.find(';');
        auto p = trimOWS(params.substr(0, semi));
        params.remove_prefix(semi == std::string_view::npos ? params.size() : semi + 1);
        if (p.size() < 2 || (p[0] != 'q' && p[0] != 'Q')) continue;
        p = trimOWS(p.substr(1));
        if (p.empty() || p[0] != '=') continue;
        p = trimOWS(p.substr(1));
        double q = 0;
        auto [end, ec] = std::from_chars(p.data(), p.data() + p.size(), q);
        if (ec != std::errc() || end != p.data() + p.size()) return 0;
        return q;
    }
    return 1;
}

// One compressor per thread and level, kept: making one allocates its hash
// tables. libdeflate rather than zlib: it codes a whole buffer, which every
// coded answer is, in about half of zlib's time at the same level (a notes
// page is megabytes, coded on every request), and a little smaller.
struct Compressor {
    libdeflate_compressor* c = nullptr;
    int level = -1;
    ~Compressor() {
        if (c) libdeflate_free_compressor(c);
    }
    libdeflate_compressor* at(int wanted) {
        if (c && level == wanted) return c;
        if (c) libdeflate_free_compressor(c);
        c = libdeflate_alloc_compressor(wanted);
        level = wanted;
        return c;
    }
};

bool crossSite(const Request& req) { return equalsIgnoreCase(req.header("Sec-Fetch-Site"), "cross-site"); }

void addVary(Response& res) {
    for (std::string_view v : res.headers.all("Vary")) {
        while (!v.empty()) {
            auto comma = v.find(',');
            auto item = trimOWS(v.substr(0, comma));
            if (item == "*" || equalsIgnoreCase(item, "Accept-Encoding")) return;
            v.remove_prefix(comma == std::string_view::npos ? v.size() : comma + 1);
        }
    }
    res.headers.add("Vary", "Accept-Encoding");
}

}  // namespace

bool acceptsGzip(std::string_view value) {
    double gzipWeight = -1, anyWeight = -1;
    while (!value.empty()) {
        auto comma = value.find(',');
        auto member = value.substr(0, comma);
        value.remove_prefix(comma == std::string_view::npos ? value.size() : comma + 1);
        auto semi = member.find(';');
        auto coding = trimOWS(member.substr(0, semi));
        double w = weightOf(semi == std::string_view::npos ? std::string_view() : member.substr(semi + 1));
        if (equalsIgnoreCase(coding, "gzip") || equalsIgnoreCase(coding, "x-gzip"))
            gzipWeight = std::max(gzipWeight, w);
        else if (coding == "*") anyWeight = std::max(anyWeight, w);
    }
    if (gzipWeight >= 0) return gzipWeight > 0;
    return anyWeight > 0;
}

bool compressibleType(std::string_view contentType) {
    auto mediaType = trimOWS(contentType.substr(0, contentType.find(';')));
    static constexpr std::array<std::string_view, 7> kOthers = {
        "application/json",      "application/javascript", "application/xml",          "image/svg+xml",
        "application/xhtml+xml", "application/ld+json",    "application/manifest+json"};
    if (mediaType.size() > 5 && equalsIgnoreCase(mediaType.substr(0, 5), "text/"))
        return !equalsIgnoreCase(mediaType, "text/event-stream");
    return std::any_of(kOthers.begin(), kOthers.end(),
                       [&](std::string_view t) { return equalsIgnoreCase(t, mediaType); });
}

Result<std::string> gzip(std::string_view data, int level) {
    // Answers come at level 1 and static files at 9: one kept for each.
    thread_local Compressor fast, other;
    Compressor& slot = level == 1 ? fast : other;
    libdeflate_compressor* c = slot.at(std::clamp(level, 0, 12));
    if (!c) return fail("gzip: cannot start the compressor");
    std::string out;
    out.resize(libdeflate_gzip_compress_bound(c, data.size()));
    // The bound holds the whole output, so one call finishes.
    const size_t n = libdeflate_gzip_compress(c, data.data(), data.size(), out.data(), out.size());
    if (n == 0) return fail("gzip: the output did not fit its bound");
    out.resize(n);
    return out;
}

void compressAnswer(const Request& req, Response& res, const CompressOptions& options, std::string_view precompressed) {
    // Files are sent from disk in pieces and streams frame by frame.
    if (res.stream() || res.file()) return;
    if (bodyless(res.status) || res.status == 206 || res.headers.has("Content-Range")) return;
    if (res.headers.has("Content-Encoding")) return;
    if (!compressibleType(res.headers.get("Content-Type"))) return;
    if (res.body().size() < options.minBytes) return;
    if (res.headers.get("Cache-Control").find("no-transform") != std::string_view::npos) return;
    // Answers to changes may hold what the request just made (a new key)
    // beside what it sent; HEAD's length must match GET's plain one; a
    // download being resumed expects the plain bytes its ranges count.
    if (req.method != "GET" || req.headers.has("Range")) return;
    addVary(res);
    // A page another site makes the browser ask for gets the plain form:
    // its size must not tell that site how well its input compressed
    // against what the answer holds.
    if (crossSite(req) || !acceptsGzip(req.header("Accept-Encoding"))) return;
    if (!precompressed.empty()) {
        res.mutableBody().assign(precompressed);
    } else {
        auto coded = gzip(res.body(), options.level);
        if (!coded) {
            log::line("[http] {} answered uncompressed: {}", req.path, coded.error().message);
            return;
        }
        res.mutableBody() = std::move(*coded);
    }
    res.setHeader("Content-Encoding", "gzip");
    // Ranges would count the coded bytes; the plain form keeps them.
    res.headers.remove("Accept-Ranges");
    // The coded bytes are another representation: a strong validator of the
    // plain ones must not vouch for them.
    if (auto etag = res.headers.get("ETag"); etag.starts_with('"')) res.setHeader("ETag", "W/" + std::string(etag));
}

Handler compressAnswers(Handler next, CompressOptions options) {
    return [next = std::move(next), options](Request& req, Response& res) {
        next(req, res);
        compressAnswer(req, res, options);
    };
}

}  // namespace quillmar::http
