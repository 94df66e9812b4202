#include "platform/http/compress.h"

#include "platform/http/wire.h"
#include "platform/log.h"

#include <zlib.h>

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

// One z_stream per thread, reset between answers: making one allocates about
// a quarter of a megabyte.
struct Deflater {
    z_stream z{};
    int level = -1;
    bool ready = false;
    ~Deflater() {
        if (ready) deflateEnd(&z);
    }
    bool prepare(int wanted) {
        if (ready && level == wanted) return deflateReset(&z) == Z_OK;
        if (ready) deflateEnd(&z);
        z = z_stream{};
        // 15 window bits, +16 for the gzip wrapper.
        ready = deflateInit2(&z, wanted, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) == Z_OK;
        level = wanted;
        return ready;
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
    thread_local Deflater d;
    if (!d.prepare(level)) return fail("gzip: cannot start the deflater");
    std::string out;
    out.resize(deflateBound(&d.z, uLong(data.size())));
    d.z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
    d.z.avail_in = uInt(data.size());
    d.z.next_out = reinterpret_cast<Bytef*>(out.data());
    d.z.avail_out = uInt(out.size());
    // The bound holds the whole output, so one call finishes.
    int rc = deflate(&d.z, Z_FINISH);
    if (rc != Z_STREAM_END) return fail("gzip: deflate ended with " + std::to_string(rc));
    out.resize(d.z.total_out);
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
