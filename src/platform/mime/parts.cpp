/*
 * Parses a message with GMime over the caller's own bytes and walks its entity tree with an
 * explicit stack. For an entity it hands over, the walk fills a PartInfo from the headers and
 * passes the visitor a reader that produces the content on demand, so content nobody asks for is
 * never decoded. The readers undo the transfer encoding first and convert the charset of text
 * parts after that. They hold bare pointers into the parsed message, so they are valid only until
 * walkMessage returns. Problems that do not stop the walk are gathered in the report.
 */
#include "platform/mime/parts.h"

#include "platform/mime/borrowed_stream.h"
#include "platform/mime/charset.h"
#include "platform/mime/gmime_setup.h"
#include "platform/mime/utf8.h"

#include <algorithm>
#include <cstring>
#include <memory>

namespace quillmar::mime {
namespace {

// Lets a unique_ptr own one GObject reference and give it back at scope end, on the early error
// returns as well.
template <class T>
struct Unref {
    void operator()(T* p) const {
        if (p) g_object_unref(p);
    }
};
template <class T>
using GPtr = std::unique_ptr<T, Unref<T>>;

// Changes A to Z whatever the locale, and leaves the bytes of multi-byte UTF-8 characters alone.
std::string lowerAscii(std::string_view s) {
    std::string out(s);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
    return out;
}

// The result is a view into the caller's text and must not outlive it.
std::string_view trimmed(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t' || s.front() == '\r' || s.front() == '\n'))
        s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n'))
        s.remove_suffix(1);
    return s;
}

// Null means the value is absent and stays distinct from a value that is present but empty.
std::optional<std::string> optText(const char* s) {
    if (s == nullptr) return std::nullopt;
    return toValidUtf8(s);
}

// Where the header block ends: the first empty line, or the whole text. A
// bare LF LF only counts before the first CR LF CR LF, so a message with CR LF
// line ends is not scanned to its end for one.
size_t headerBlockLength(std::string_view raw) {
    // find gives npos when nothing matches, and min turns that into raw.size(). An npos from the
    // second search loses to crlf in the same way. The length does not include the empty line
    // itself.
    const size_t crlf = std::min(raw.find("\r\n\r\n"), raw.size());
    const size_t lf = raw.substr(0, crlf).find("\n\n");
    return std::min(crlf, lf);
}

// Expects the trimmed lower-case form that transferEncodingOf returns, where an empty name stands
// for a missing header.
bool knownTransferEncoding(std::string_view name) {
    return name.empty() || name == "7bit" || name == "8bit" || name == "binary" || name == "base64" ||
           name == "quoted-printable";
}

std::string transferEncodingOf(GMimeObject* obj) {
    const char* v = g_mime_object_get_header(obj, "Content-Transfer-Encoding");
    return v ? lowerAscii(trimmed(v)) : std::string();
}

// Bytes from 0x80 up are refused whether char is signed or not: they are either negative and fail
// the first test, or too large and fail the second.
bool isTokenChar(char c) {
    return c > ' ' && c < 0x7f && std::string_view("()<>@,;:\\\"/[]?=").find(c) == std::string_view::npos;
}

// Whether the header's value begins with a type "/" subtype of tokens, as
// RFC 2045 has it; anything else is read as plain ASCII text.
bool readableContentType(std::string_view value) {
    // Without a semicolon find gives npos and substr keeps the whole value. "text/plain;
    // charset=x" splits into "text" and "plain"; "text" alone has no slash and is refused, and
    // "a/b/c" fails because the second slash is no token character.
    std::string_view type = trimmed(value.substr(0, value.find(';')));
    const size_t slash = type.find('/');
    if (slash == std::string_view::npos) return false;
    std::string_view major = trimmed(type.substr(0, slash)), minor = trimmed(type.substr(slash + 1));
    return !major.empty() && !minor.empty() && std::ranges::all_of(major, isTokenChar) &&
           std::ranges::all_of(minor, isTokenChar);
}

PartInfo describe(GMimeObject* obj, int depth, const std::string& parent) {
    PartInfo info;
    info.depth = depth;
    info.parent = parent;
    GMimeContentType* ct = g_mime_object_get_content_type(obj);
    const char* header = g_mime_object_get_header(obj, "Content-Type");
    // The header itself decides, so a content type GMime holds for a part without one is not taken
    // as declared.
    const bool declared = header != nullptr;
    // The parameters of an unreadable header are not used either, so name and method stay unset.
    if (declared && !readableContentType(header)) {
        info.mediaType = "text/plain";
        info.charset = "us-ascii";
    } else if (ct && declared) {
        const char* type = g_mime_content_type_get_media_type(ct);
        const char* sub = g_mime_content_type_get_media_subtype(ct);
        info.mediaType = lowerAscii(std::string(type ? type : "") + "/" + (sub ? sub : ""));
        info.charset = optText(g_mime_content_type_get_parameter(ct, "charset"));
        info.name = optText(g_mime_content_type_get_parameter(ct, "name"));
        info.method = optText(g_mime_content_type_get_parameter(ct, "method"));
    } else {
        info.mediaType = parent == "multipart/digest" ? "message/rfc822" : "text/plain";
    }
    if (GMimeContentDisposition* cd = g_mime_object_get_content_disposition(obj)) {
        if (const char* d = g_mime_content_disposition_get_disposition(cd)) info.disposition = lowerAscii(trimmed(d));
        info.filename = optText(g_mime_content_disposition_get_parameter(cd, "filename"));
    }
    // trimmed returns a view into the temporary that toValidUtf8 made, so the text is copied into
    // a string before the statement ends.
    if (const char* id = g_mime_object_get_header(obj, "Content-ID"))
        info.contentID = std::string(trimmed(toValidUtf8(id)));
    return info;
}

// The entity written out whole, headers included.
std::string serialized(GMimeObject* obj) {
    // Built on the first call and kept for the life of the process; the initialisation of a local
    // static is thread-safe.
    static GMimeFormatOptions* const crlf = [] {
        GMimeFormatOptions* o = g_mime_format_options_new();
        g_mime_format_options_set_newline_format(o, GMIME_NEWLINE_FORMAT_DOS);
        return o;
    }();
    GPtr<GMimeStream> mem(g_mime_stream_mem_new());
    // Line ends as mail has them on the wire and in files.
    g_mime_object_write_to_stream(obj, crlf, mem.get());
    // The array belongs to the memory stream, so its bytes are copied out before mem is released.
    GByteArray* bytes = g_mime_stream_mem_get_byte_array(GMIME_STREAM_MEM(mem.get()));
    return bytes ? std::string(reinterpret_cast<const char*>(bytes->data), bytes->len) : std::string();
}

bool decodes(GMimeContentEncoding encoding) {
    return encoding == GMIME_CONTENT_ENCODING_BASE64 || encoding == GMIME_CONTENT_ENCODING_QUOTEDPRINTABLE ||
           encoding == GMIME_CONTENT_ENCODING_UUENCODE;
}

// Decoded content is never longer than this, so the answer is allocated once.
size_t decodedBound(GMimeContentEncoding encoding, size_t encodedLength) {
    // Four base64 characters give three bytes: 100000 characters are bounded by 100000 / 4 * 3 + 8
    // = 75008. The extra 8 covers the partial group that the integer division drops.
    if (encoding == GMIME_CONTENT_ENCODING_BASE64) return encodedLength / 4 * 3 + 8;
    return encodedLength + 8;
}

constexpr size_t kDecodeChunk = 65536;

// GMime holds back a last group of two or three characters that lacks its
// padding; those are whole bytes all the same.
size_t unpaddedTail(const GMimeEncoding& state, char* out) {
    if (state.encoding != GMIME_CONTENT_ENCODING_BASE64) return 0;
    // Three characters carry 18 bits, two bytes and two spare bits. For "TWE" save ends in 19, 22,
    // 4 as six-bit groups, 79236 in all; shifted by 10 it gives 77 (M), and shifted by 2 and
    // masked it gives 97 (a).
    if (state.state == 3) {
        out[0] = char((state.save >> 10) & 0xff);
        out[1] = char((state.save >> 2) & 0xff);
        return 2;
    }
    // Two characters carry 12 bits, one byte and four spare bits: "TQ" is 1232, and 1232 >> 4 is
    // 77 (M). A single left-over character has just six bits, too few for a byte, and is dropped.
    if (state.state == 2) {
        out[0] = char((state.save >> 4) & 0xff);
        return 1;
    }
    return 0;
}

// Decodes bytes that lie in memory straight into the answer, a chunk at a
// time; only near the end, where a chunk's worst case might not fit, does a
// chunk go through a small buffer first.
std::string decodeInPlace(std::string_view encoded, GMimeContentEncoding encoding) {
    std::string out;
    if (!decodes(encoding)) {
        out.assign(encoded);
        return out;
    }
    GMimeEncoding state;
    g_mime_encoding_init_decode(&state, encoding);
    const size_t bound = decodedBound(encoding, encoded.size());
    std::unique_ptr<char[]> step;
    // The callback writes into uninitialised storage and returns the final length, so it must not
    // return more than cap or count bytes it has not written.
    out.resize_and_overwrite(bound, [&](char* buf, size_t cap) {
        size_t written = 0;
        auto put = [&](const char* in, size_t n, bool flush) {
            const size_t worst = g_mime_encoding_outlen(&state, n);
            auto run = [&](char* to) {
                // Broken base64 or quoted-printable decodes as far as it goes.
                return flush ? g_mime_encoding_flush(&state, in, n, to) : g_mime_encoding_step(&state, in, n, to);
            };
            // The test uses the worst case and not the real output, because the decoder is not
            // told how much room it has.
            if (cap - written >= worst) {
                written += run(buf + written);
                return;
            }
            // Allocated at the first need and kept for later chunks; no chunk is longer than
            // kDecodeChunk, so the size holds for them all.
            if (!step) step.reset(new char[g_mime_encoding_outlen(&state, kDecodeChunk) + 16]);
            // The clamp keeps the copy inside the answer whatever the decoder returned.
            const size_t got = std::min(run(step.get()), cap - written);
            std::memcpy(buf + written, step.get(), got);
            written += got;
        };
        for (size_t at = 0; at < encoded.size(); at += kDecodeChunk)
            put(encoded.data() + at, std::min(kDecodeChunk, encoded.size() - at), false);
        // The flush has to follow the last chunk and precede unpaddedTail, which reads what the
        // decoder still holds in state. State also carries a group that was split between two
        // chunks.
        put(encoded.data(), 0, true);
        char tail[2];
        const size_t n = std::min(unpaddedTail(state, tail), cap - written);
        std::memcpy(buf + written, tail, n);
        return written + n;
    });
    return out;
}

// The content with its transfer encoding removed. Content that lies in the
// caller's memory is decoded where it lies; any other stream is read through.
std::string decodedContent(GMimePart* part) {
    // Wrapper and stream remain GMime's property, so neither is unreferenced here.
    GMimeDataWrapper* wrapper = g_mime_part_get_content(part);
    if (wrapper == nullptr) return {};
    GMimeStream* src = g_mime_data_wrapper_get_stream(wrapper);
    if (src == nullptr) return {};
    const GMimeContentEncoding encoding = g_mime_data_wrapper_get_encoding(wrapper);
    if (auto bytes = borrowedBytes(src)) return decodeInPlace(*bytes, encoding);

    const bool decode = decodes(encoding);
    // Parsing or an earlier call may have left the stream anywhere; rewinding lets the same reader
    // be called twice with the same result.
    g_mime_stream_reset(src);
    // A stream that cannot tell its length gives a negative number. That becomes 0, and the string
    // then grows as it is filled.
    const gint64 length = std::max<gint64>(g_mime_stream_length(src), 0);
    std::string out;
    out.reserve(decodedBound(encoding, size_t(length)));
    GMimeEncoding state;
    g_mime_encoding_init_decode(&state, encoding);
    std::unique_ptr<char[]> in(new char[kDecodeChunk]);
    std::unique_ptr<char[]> step(new char[g_mime_encoding_outlen(&state, kDecodeChunk) + 16]);
    for (;;) {
        const ssize_t n = g_mime_stream_read(src, in.get(), kDecodeChunk);
        // A read error ends the loop like the end of the stream, and what was read so far is the
        // answer.
        if (n <= 0) break;
        if (!decode) {
            out.append(in.get(), size_t(n));
            continue;
        }
        out.append(step.get(), g_mime_encoding_step(&state, in.get(), size_t(n), step.get()));
    }
    if (!decode) return out;
    out.append(step.get(), g_mime_encoding_flush(&state, in.get(), 0, step.get()));
    char tail[2];
    out.append(tail, unpaddedTail(state, tail));
    return out;
}

// The content as it stands in the message, transfer encoding and all.
std::string rawContent(GMimePart* part) {
    GMimeDataWrapper* wrapper = g_mime_part_get_content(part);
    GMimeStream* src = wrapper ? g_mime_data_wrapper_get_stream(wrapper) : nullptr;
    if (src == nullptr) return {};
    if (auto bytes = borrowedBytes(src)) return std::string(*bytes);
    g_mime_stream_reset(src);
    std::string out;
    std::unique_ptr<char[]> buf(new char[kDecodeChunk]);
    for (;;) {
        const ssize_t n = g_mime_stream_read(src, buf.get(), kDecodeChunk);
        if (n <= 0) break;
        out.append(buf.get(), size_t(n));
    }
    return out;
}

// Text that is already valid is moved through without a copy; other text is rebuilt.
std::string validUtf8(std::string&& s) {
    if (isValidUtf8(s)) return std::move(s);
    return toValidUtf8(s);
}

// An entity still to be visited. obj is borrowed from the message, which has to outlive the stack;
// parent is a copy because the string it came from lasts for one turn of the loop.
struct Frame {
    GMimeObject* obj;
    int depth;
    std::string parent;
};

}  // namespace

Result<WalkReport> walkMessage(std::string_view raw, const PartVisitor& visit) {
    // Tested before GMime sees the text. A message without an empty line counts as all header, so
    // a long one is refused here; a block of exactly 1048576 bytes passes.
    if (headerBlockLength(raw) > kMaxHeaderBlock) return fail("read message: header block over 1 MiB");

    GMimeParserOptions* options = parserOptions();
    GPtr<GMimeStream> stream(borrowedStream(raw));
    GPtr<GMimeParser> parser(g_mime_parser_new_with_stream(stream.get()));
    // With a persistent stream GMime keeps part contents as slices of the source and does not load
    // them, so raw must stay alive and unchanged until the last reader has run.
    g_mime_parser_set_persist_stream(parser.get(), TRUE);
    g_mime_parser_set_format(parser.get(), GMIME_FORMAT_MESSAGE);
    GPtr<GMimeMessage> message(g_mime_parser_construct_message(parser.get(), options));
    if (!message) return fail("read message: not a MIME message");

    WalkReport report;
    GMimeObject* top = g_mime_message_get_mime_part(message.get());
    if (top == nullptr) return report;
    // A multipart at the top is not tested. Since a bad leaf at the top is refused here, the later
    // test for unknown encodings can only meet nested parts.
    if (GMIME_IS_PART(top)) {
        std::string enc = transferEncodingOf(top);
        if (!knownTransferEncoding(enc)) return fail("read message: unknown transfer encoding \"" + enc + "\"");
    }

    std::vector<Frame> stack{{top, 0, ""}};
    while (!stack.empty()) {
        // Taken by value, because pop_back destroys the element.
        Frame f = stack.back();
        stack.pop_back();
        if (f.obj == nullptr) continue;
        // Multiparts at depths 0 to 63 are opened; one at depth 64 falls through and is handed
        // over whole.
        if (GMIME_IS_MULTIPART(f.obj) && f.depth < kMaxPartDepth) {
            auto* mp = GMIME_MULTIPART(f.obj);
            const std::string type = describe(f.obj, f.depth, f.parent).mediaType;
            // Pushed last to first so that the first child is popped first. With children A, B and
            // C, A comes off next, and its own children land above B, which keeps document order.
            // An empty multipart starts at -1 and pushes nothing.
            for (int i = g_mime_multipart_get_count(mp) - 1; i >= 0; --i)
                stack.push_back({g_mime_multipart_get_part(mp, i), f.depth + 1, type});
            continue;
        }
        PartInfo info = describe(f.obj, f.depth, f.parent);
        if (GMIME_IS_MULTIPART(f.obj)) {
            info.opaque = true;
            visit(info, [obj = f.obj] { return serialized(obj); });
            continue;
        }
        // The walk does not enter an attached message, so its inner parts are not visited. Without
        // an inner message the reader gives empty text.
        if (GMIME_IS_MESSAGE_PART(f.obj)) {
            info.message = true;
            GMimeMessage* inner = g_mime_message_part_get_message(GMIME_MESSAGE_PART(f.obj));
            if (inner)
                if (const char* subject = g_mime_message_get_subject(inner)) info.subject = toValidUtf8(subject);
            visit(info, [inner] { return inner ? serialized(GMIME_OBJECT(inner)) : std::string(); });
            continue;
        }
        if (!GMIME_IS_PART(f.obj)) {
            report.skipped.push_back({info.mediaType, "not a readable part"});
            continue;
        }
        auto* part = GMIME_PART(f.obj);
        std::string enc = transferEncodingOf(f.obj);
        if (!knownTransferEncoding(enc)) {
            report.undecoded.push_back({info.mediaType, enc});
            info.undecoded = true;
            visit(info, [part] { return rawContent(part); });
            continue;
        }
        const bool text = info.mediaType.starts_with("text/");
        const std::string charset = info.charset.value_or("");
        // Noted here and not in the reader, so the report is complete even when the visitor never
        // reads the content. A charset used by two parts is listed twice.
        if (text && !knownCharset(charset)) report.unknownCharsets.push_back(charset);
        visit(info, [part, text, charset] {
            std::string content = decodedContent(part);
            // Content that is not text is returned byte for byte, even when its header names a
            // charset.
            if (!text) return content;
            if (isUtf8Charset(charset)) return validUtf8(std::move(content));
            if (auto converted = toUtf8(content, charset)) return std::move(*converted);
            return validUtf8(std::move(content));
        });
    }
    return report;
}

}  // namespace quillmar::mime
