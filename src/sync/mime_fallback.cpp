/*
 * Reads a raw message as nested MIME parts and keeps one plain-text body and one HTML body. Each
 * part is cut into header and body, its Content-Type decides what happens next, and a multipart
 * body is split at its boundary and each piece walked the same way. A text leaf first has its
 * transfer encoding undone and then its charset converted. Results travel upward through
 * ManualBody values, one per part, and the entry point makes both strings valid UTF-8 at the end.
 * The functions share no state, and a decoding step that fails hands back its input instead of an
 * error.
 */
#include "sync/mime_fallback.h"

#include "platform/ascii.h"

#include "platform/log.h"
#include "platform/mime/charset.h"
#include "platform/mime/parts.h"
#include "platform/mime/utf8.h"
#include "platform/quote.h"

#include <optional>

namespace quillmar::sync {
namespace {

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

std::string_view trim(std::string_view s) {
    while (!s.empty() && isSpace(s.front())) s.remove_prefix(1);
    while (!s.empty() && isSpace(s.back())) s.remove_suffix(1);
    return s;
}

std::string lowerAscii(std::string_view s) {
    std::string out(s);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
    return out;
}

bool equalsIgnoreCase(std::string_view a, std::string_view b) { return lowerAscii(a) == lowerAscii(b); }

struct MediaType {
    std::string type;  // empty when missing or unreadable
    std::string boundary;
    std::string charset;
};

// "type/subtype; name=value; name="quoted value"".
MediaType parseMediaType(std::string_view value) {
    MediaType out;
    size_t semi = value.find(';');
    std::string type = lowerAscii(trim(value.substr(0, semi)));
    // Without a slash the type stays empty and the parameters are not read either.
    if (type.find('/') == std::string::npos) return out;
    out.type = std::move(type);
    std::string_view rest = semi == std::string_view::npos ? std::string_view{} : value.substr(semi + 1);
    while (!rest.empty()) {
        size_t eq = rest.find('=');
        if (eq == std::string_view::npos) break;
        std::string name = lowerAscii(trim(rest.substr(0, eq)));
        rest = rest.substr(eq + 1);
        while (!rest.empty() && isSpace(rest.front())) rest.remove_prefix(1);
        std::string v;
        if (!rest.empty() && rest.front() == '"') {
            // A semicolon inside the quotes belongs to the value, and a backslash makes the next
            // character literal, so "a\"b" is read as a"b.
            size_t i = 1;
            for (; i < rest.size() && rest[i] != '"'; ++i) {
                if (rest[i] == '\\' && i + 1 < rest.size()) ++i;
                v += rest[i];
            }
            // With no closing quote, i ends at rest.size() and i + 1 would lie past the end, where
            // substr throws; the min keeps it in range.
            rest = rest.substr(std::min(rest.size(), i + 1));
            // Whatever stands between the closing quote and the next semicolon is dropped.
            size_t next = rest.find(';');
            rest = next == std::string_view::npos ? std::string_view{} : rest.substr(next + 1);
        } else {
            size_t next = rest.find(';');
            v = std::string(trim(rest.substr(0, next)));
            rest = next == std::string_view::npos ? std::string_view{} : rest.substr(next + 1);
        }
        // A repeated parameter overwrites the earlier one, and other names are ignored.
        if (name == "boundary") out.boundary = v;
        else if (name == "charset") out.charset = v;
    }
    return out;
}

int base64Value(char c) {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
}

// Expects white space to be removed already, as manualDecodeTransfer does. Empty input decodes to
// an empty string, which is different from nullopt.
std::optional<std::string> strictBase64(std::string_view in) {
    if (in.size() % 4 != 0) return std::nullopt;
    std::string out;
    out.reserve(in.size() / 4 * 3);
    for (size_t i = 0; i < in.size(); i += 4) {
        int v[4];
        int pad = 0;
        for (int k = 0; k < 4; ++k) {
            char c = in[i + size_t(k)];
            // Padding counts only in the third and fourth place of the last group; anywhere else
            // '=' reaches base64Value, which refuses it.
            if (c == '=' && i + 4 == in.size() && k >= 2) {
                v[k] = 0;
                ++pad;
                continue;
            }
            if (pad > 0) return std::nullopt;  // data after padding
            v[k] = base64Value(c);
            if (v[k] < 0) return std::nullopt;
        }
        // Four 6-bit values make 24 bits, that is three bytes, less one for each pad. "TWE=" gives
        // 19, 22, 4 and a pad, so n is 0x4D6100 and the two bytes written are "Ma".
        uint32_t n = uint32_t(v[0]) << 18 | uint32_t(v[1]) << 12 | uint32_t(v[2]) << 6 | uint32_t(v[3]);
        out += char(n >> 16);
        if (pad < 2) out += char((n >> 8) & 0xff);
        if (pad < 1) out += char(n & 0xff);
    }
    return out;
}

std::string quotedPrintable(std::string_view in) {
    std::string out;
    out.reserve(in.size());
    for (size_t i = 0; i < in.size(); ++i) {
        char c = in[i];
        if (c != '=') {
            out += c;
            continue;
        }
        // A soft line break, possibly with white space before its line end.
        size_t j = i + 1;
        while (j < in.size() && (in[j] == ' ' || in[j] == '\t')) ++j;
        // A lone CR does not count as a line end here; it takes LF or CR LF.
        if (j < in.size() && (in[j] == '\n' || (in[j] == '\r' && j + 1 < in.size() && in[j + 1] == '\n'))) {
            // Leaves i on the last character of the line end, since the loop's own step then moves
            // past it.
            i = in[j] == '\r' ? j + 1 : j;
            continue;
        }
        if (j == in.size()) break;  // a soft break at the very end
        // Both digits must be present and valid: "=41" becomes 4 * 16 + 1 = 65, the letter A. In
        // "=G1" the '=' is copied below and "G1" follows as ordinary text.
        if (i + 2 < in.size() && hexValue(in[i + 1]) >= 0 && hexValue(in[i + 2]) >= 0) {
            out += char(hexValue(in[i + 1]) * 16 + hexValue(in[i + 2]));
            i += 2;
            continue;
        }
        out += c;  // not an escape: kept as written
    }
    return out;
}

// The media type of a part as the fallback reads it, for its skip line.
void logSkipped(std::string_view type, size_t bytes) {
    log::line(
        "[sync] parseEmailBodyManual: skipping non-text part {} ({} bytes) \u2014 attachments not recovered "
        "by fallback parser",
        quote(type), bytes);
}

// Fills out with what this part yields and leaves it untouched when there is nothing to recover.
// The depth counts the multiparts around the part, starting from 0 for the message itself.
void walkPart(std::string_view part, int depth, ManualBody& out) {
    SplitPart split = manualSplitPart(part);
    MediaType mt = parseMediaType(manualHeader(split.header, "Content-Type"));
    if (mt.type.starts_with("multipart/")) {
        // Without a boundary the parts cannot be told apart, so the whole body is kept as text,
        // with no transfer or charset decoding.
        if (mt.boundary.empty()) {
            out.text = std::string(trim(split.body));
            return;
        }
        // Bounds the recursion, since the nesting is dictated by the message.
        if (depth >= mime::kMaxPartDepth) return;
        ManualBody found;
        for (const std::string& sub : manualSplitMultipart(split.body, mt.boundary)) {
            if (trim(sub).empty()) continue;
            ManualBody one;
            walkPart(sub, depth + 1, one);
            // The first non-empty body of each kind wins. Parts holding text A, HTML H and text B
            // give A and H, and the walk stops before B.
            if (found.text.empty() && !one.text.empty()) found.text = std::move(one.text);
            if (found.html.empty() && !one.html.empty()) found.html = std::move(one.html);
            if (!found.text.empty() && !found.html.empty()) break;
        }
        out = std::move(found);
        return;
    }
    if (mt.type.starts_with("text/")) {
        std::string decoded = manualDecodeTransfer(split.body, manualHeader(split.header, "Content-Transfer-Encoding"));
        // The charset describes the bytes under the transfer encoding, so this must come second.
        if (!mt.charset.empty()) decoded = manualDecodeCharset(decoded, mt.charset);
        // Every text subtype other than html ends up in text.
        if (mt.type == "text/html") out.html = std::move(decoded);
        else out.text = std::move(decoded);
        return;
    }
    logSkipped(mt.type, split.body.size());
}

}  // namespace

// The result points into part and copies nothing, so the caller must keep those bytes alive. For
// "A: b", CR LF CR LF and "hi", the header is the first 4 characters and the body starts at 8.
SplitPart manualSplitPart(std::string_view part) {
    if (size_t p = part.find("\r\n\r\n"); p != std::string_view::npos) return {part.substr(0, p), part.substr(p + 4)};
    if (size_t p = part.find("\n\n"); p != std::string_view::npos) return {part.substr(0, p), part.substr(p + 2)};
    return {part, {}};
}

std::string manualHeader(std::string_view header, std::string_view name) {
    std::string out;
    bool matching = false;
    size_t pos = 0;
    // The bound includes header.size() because a final newline leaves pos there, giving one
    // harmless empty line; size + 1 marks the end.
    while (pos <= header.size()) {
        size_t nl = header.find('\n', pos);
        std::string_view line = header.substr(pos, nl == std::string_view::npos ? std::string_view::npos : nl - pos);
        pos = nl == std::string_view::npos ? header.size() + 1 : nl + 1;
        while (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        if (line.empty()) continue;
        // A continuation belongs to the header line before it, so it is added only while that one
        // matched.
        if (line.front() == ' ' || line.front() == '\t') {
            if (matching) {
                out += ' ';
                out += trim(line);
            }
            continue;
        }
        size_t colon = line.find(':');
        // A line that is no header also ends the current match, so continuation lines after it are
        // not added to the value.
        if (colon == std::string_view::npos || colon == 0) {
            matching = false;
            continue;
        }
        matching = equalsIgnoreCase(line.substr(0, colon), name);
        if (matching) out += trim(line.substr(colon + 1));
    }
    return out;
}

// Works line by line. With boundary "b", the lines "pre", "--b", "A", "--b--" give one part, "A"
// with its line end; "pre" is preamble.
std::vector<std::string> manualSplitMultipart(std::string_view body, std::string_view boundary) {
    const std::string delimiter = "--" + std::string(boundary);
    const std::string closing = delimiter + "--";
    std::vector<std::string> parts;
    std::optional<std::string> current;
    size_t pos = 0;
    while (pos < body.size()) {
        size_t nl = body.find('\n', pos);
        std::string_view line = body.substr(pos, nl == std::string_view::npos ? std::string_view::npos : nl - pos);
        pos = nl == std::string_view::npos ? body.size() : nl + 1;
        std::string_view bare = line;
        while (!bare.empty() && bare.back() == '\r') bare.remove_suffix(1);
        // The whole line must match, so an inner boundary "b1" is not taken for an outer "b".
        if (bare == delimiter) {
            if (current) parts.push_back(std::move(*current));
            current.emplace();
            continue;
        }
        if (!current) continue;  // the preamble
        // Only the start is compared, so text after the closing mark does no harm. Later lines are
        // not read.
        if (bare.starts_with(closing)) {
            parts.push_back(std::move(*current));
            return parts;
        }
        // Uses line, not bare, so a CR before the newline stays in the part.
        current->append(line);
        current->push_back('\n');
    }
    // A message cut off before its closing line still yields its last part.
    if (current && !current->empty()) parts.push_back(std::move(*current));
    return parts;
}

std::string manualDecodeTransfer(std::string_view body, std::string_view encoding) {
    const std::string enc = lowerAscii(trim(encoding));
    if (enc == "base64") {
        std::string compact;
        compact.reserve(body.size());
        // Encoded bodies are wrapped into lines, and strictBase64 refuses line ends.
        for (char c : body)
            if (!isSpace(c)) compact += c;
        // On failure the original body is returned, white space included, not the compacted copy.
        if (auto decoded = strictBase64(compact)) return std::move(*decoded);
        return std::string(body);
    }
    if (enc == "quoted-printable") return quotedPrintable(body);
    return std::string(body);
}

std::string manualDecodeCharset(std::string_view body, std::string_view charset) {
    if (auto converted = mime::toUtf8(body, charset)) return std::move(*converted);
    return std::string(body);
}

ManualBody parseEmailBodyManual(std::string_view raw) {
    ManualBody out;
    // The message is walked as if it were a part itself, at depth 0.
    walkPart(raw, 0, out);
    // The store keeps text as UTF-8, whatever the message held.
    out.text = mime::toValidUtf8(out.text);
    // Needed even after charset conversion, because a part with no charset or an unknown one
    // passes its bytes through unchanged.
    out.html = mime::toValidUtf8(out.html);
    return out;
}

}  // namespace quillmar::sync
