/*
 * Assembles a complete mail message from a send request. buildMessage moves images embedded in the
 * HTML out into attachments, writes the headers and then picks the shape: a single part for one
 * body without attachments, otherwise multipart/mixed, with a nested multipart/alternative when
 * there are both text and HTML. The header values and transfer encodings come from encode.h. A
 * header line that would be too long or an attachment that cannot be read ends the build with an
 * error, so the caller never gets a partial message.
 */
#include "smtp/message.h"

#include "smtp/encode.h"

#include <openssl/rand.h>
#include <re2/re2.h>

#include <fmt/format.h>

#include <chrono>
#include <ctime>

namespace quillmar::smtp {
namespace {

int64_t nowNanos() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// Compiled once and shared. Group 1 is the image type, group 2 the optional file name and group 3
// the payload, which may contain whitespace. The subtype takes letters and "+" only.
const RE2& dataURIRegex() {
    static const RE2 re(R"(data:(image/[a-zA-Z+]+)(?:;filename=([^;]+))?;base64,([A-Za-z0-9+/=\s]+))");
    return re;
}

// Leaves out spaces, "@" and angle brackets, so a domain taken from the sender cannot end the
// Message-ID early.
bool isDomainChar(unsigned char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
           c == '[' || c == ']' || c == ':' || c >= 0x80;
}

// Holds no blank line at its end; the code that uses it adds the CRLF that separates headers from
// body.
constexpr std::string_view kTextHeaders =
    "Content-Type: text/plain; charset=utf-8\r\nContent-Transfer-Encoding: quoted-printable\r\n";
constexpr std::string_view kHTMLHeaders =
    "Content-Type: text/html; charset=utf-8\r\nContent-Transfer-Encoding: quoted-printable\r\n";

// The body of a single-part message, ending in CRLF: the submission ends the
// data on a line of its own, so that is what the server stores, and the
// bytes answered must be the bytes submitted.
std::string encodedBody(std::string_view body) {
    std::string out = quotedPrintableEncode(normalizeCRLF(body));
    if (!out.empty() && !out.ends_with("\r\n")) out += "\r\n";
    return out;
}

// A body inside a multipart: the CRLF after it belongs to the delimiter.
std::string encodedPartBody(std::string_view body) { return quotedPrintableEncode(normalizeCRLF(body)) + "\r\n"; }

// "To: a, b": entries joined by ", ", folded between entries only where a
// line would pass the limit.
Result<std::string> addressLine(std::string_view name, const std::vector<std::string>& entries) {
    std::string out = std::string(name) + ": ";
    size_t lineStart = 0;
    for (size_t i = 0; i < entries.size(); ++i) {
        std::string value = recipientValue(entries[i]);
        // recipientValue may return a value that is already folded. Only the part before its first
        // CRLF lands on the current line, so only that part counts for the limit.
        size_t firstLine = value.find("\r\n");
        size_t head = firstLine == std::string::npos ? value.size() : firstLine;
        if (i > 0) {
            out += ",";
            // The comma is already in `out`; the 1 is for the space to come. With 990 octets on
            // the line and a head of 20 the sum is 1011, so the line is folded, and the space then
            // starts the continuation line.
            if (out.size() - lineStart + 1 + head > kMaxLineOctets) {
                out += "\r\n";
                lineStart = out.size();
            }
            out += " ";
        }
        out += value;
        size_t last = out.rfind("\r\n");
        // Moves the line start behind a fold inside the value. Without the comparison with
        // lineStart an older fold would also match.
        if (last != std::string::npos && last >= lineStart) lineStart = last + 2;
        if (out.size() - lineStart > kMaxLineOctets)
            return fail(fmt::format("{} address too long for a header line ({} octets)", name, value.size()));
    }
    out += "\r\n";
    return out;
}

Result<void> appendAttachment(std::string& out, std::string_view boundary, const Attachment& a) {
    std::string content;
    // An attachment without a reader is sent with an empty body. Reading comes first, so a failed
    // read adds nothing to `out`.
    if (a.content) {
        auto read = a.content();
        if (!read) return std::unexpected(read.error());
        content = std::move(*read);
    }
    out += "--";
    out += boundary;
    out += "\r\nContent-Type: ";
    out += a.contentType.empty() ? "application/octet-stream" : safeContentType(a.contentType);
    out += "\r\n";
    // A content id means the HTML refers to this part, so it is marked inline; the rest are
    // offered as attachments.
    if (!a.contentID.empty()) {
        out += "Content-Disposition: inline" + headerParam("filename", a.filename) + "\r\n";
        std::string id = oneLine(a.contentID);
        // 14 is the length of "Content-ID: <" plus the closing bracket.
        if (id.size() + 14 > kMaxLineOctets) return fail("content id too long for a header line");
        out += "Content-ID: <" + id + ">\r\n";
    } else {
        out += "Content-Disposition: attachment" + headerParam("filename", a.filename) + "\r\n";
    }
    out += "Content-Transfer-Encoding: base64\r\n\r\n";
    // The encoded lines end in CRLF, so the next boundary starts on a line of its own.
    out += base64Lines(content);
    return {};
}

// The inner boundary: the outer one cut before its last hyphen, a hyphen and
// the first counter for which neither boundary begins the other.
std::string innerBoundary(const std::string& outer) {
    // Readers may match a boundary line by its beginning, hence the test in both directions. For
    // quillmar-5-123 the candidate quillmar-5-1 is a prefix of the outer boundary and is skipped;
    // quillmar-5-2 is taken.
    std::string stem = outer.substr(0, outer.rfind('-'));
    for (int k = 1;; ++k) {
        std::string inner = stem + "-" + std::to_string(k);
        if (!outer.starts_with(inner) && !inner.starts_with(outer)) return inner;
    }
}

Result<std::string> buildMultipart(const SendRequest& req, const std::string& html,
                                   const std::vector<const Attachment*>& attachments, std::string headers) {
    // The last hyphen matters: innerBoundary replaces the part behind it.
    std::string boundary = fmt::format("quillmar-{}-{}", nowNanos(), nowNanos() % 1000);
    std::string out = std::move(headers);
    out += "Content-Type: multipart/mixed; boundary=\"" + boundary + "\"\r\n\r\n";
    if (!html.empty() || !req.textBody.empty()) {
        out += "--" + boundary + "\r\n";
        // Alternatives run from plainest to richest, since readers show the last one they support;
        // the HTML must therefore come second.
        if (!html.empty() && !req.textBody.empty()) {
            std::string inner = innerBoundary(boundary);
            out += "Content-Type: multipart/alternative; boundary=\"" + inner + "\"\r\n\r\n";
            out += "--" + inner + "\r\n";
            out += kTextHeaders;
            out += "\r\n" + encodedPartBody(req.textBody);
            out += "--" + inner + "\r\n";
            out += kHTMLHeaders;
            out += "\r\n" + encodedPartBody(html);
            out += "--" + inner + "--\r\n";
        } else if (!html.empty()) {
            out += kHTMLHeaders;
            out += "\r\n" + encodedPartBody(html);
        } else {
            out += kTextHeaders;
            out += "\r\n" + encodedPartBody(req.textBody);
        }
    }
    for (const Attachment* a : attachments)
        if (auto r = appendAttachment(out, boundary, *a); !r) return std::unexpected(r.error());
    out += "--" + boundary + "--\r\n";
    return out;
}

}  // namespace

ContentReader bytesContent(std::string bytes) {
    // The closure owns the bytes and returns a copy, so the content can be read more than once.
    return [b = std::move(bytes)]() -> Result<std::string> { return b; };
}

ExtractedImages extractDataURIs(std::string_view html) {
    ExtractedImages out;
    const RE2& re = dataURIRegex();
    re2::StringPiece input(html.data(), html.size());
    re2::StringPiece groups[4];
    size_t pos = 0, copied = 0;
    int counter = 0;
    while (pos <= html.size() && re.Match(input, pos, html.size(), RE2::UNANCHORED, groups, 4)) {
        // The groups point into `html`, so subtracting its start gives the offsets used for
        // copying.
        size_t start = static_cast<size_t>(groups[0].data() - html.data());
        size_t end = start + groups[0].size();
        pos = end > start ? end : end + 1;
        // Counts matches that fail to decode too, so the numbers in the ids may have gaps.
        ++counter;
        std::string payload;
        for (char c : std::string_view(groups[3].data(), groups[3].size()))
            if (c != ' ' && c != '\r' && c != '\n') payload.push_back(c);
        std::string id = fmt::format("quillmar-inline-{}-{}", counter, nowNanos());
        auto decoded = base64Decode(payload);
        // `copied` has not moved, so a URI that does not decode stays in the HTML and is copied
        // with the next stretch of text.
        if (!decoded) continue;
        Attachment a;
        std::string_view name(groups[2].data(), groups[2].size());
        a.filename = name.empty() ? id : std::string(name);
        a.contentType = std::string(groups[1].data(), groups[1].size());
        a.content = bytesContent(std::move(*decoded));
        a.contentID = id;
        // Copies the text between the previous image and this one. For <img src="data:... the
        // match starts at 10, so those 10 characters are kept and the cid reference follows. It
        // uses the same id as the attachment's contentID, which is how a reader links the two.
        out.html.append(html.substr(copied, start - copied));
        out.html += "cid:" + id;
        copied = end;
        out.images.push_back(std::move(a));
    }
    // Copies what follows the last image, or the whole HTML when nothing was extracted.
    out.html.append(html.substr(copied));
    return out;
}

std::string generateMessageID(std::string_view from) {
    unsigned char random[16];
    if (RAND_bytes(random, sizeof random) != 1) {
        // Without the random source the id still has to be unique: spread the clock instead.
        for (size_t i = 0; i < sizeof random; ++i) random[i] = static_cast<unsigned char>(nowNanos() >> (i % 8 * 8));
    }
    std::string hex;
    for (unsigned char c : random) hex += fmt::format("{:02x}", c);
    std::string domain = "localhost";
    size_t at = from.find('@');
    // The domain is used only when there is exactly one "@" and each character after it passes
    // isDomainChar; otherwise the id ends in localhost.
    if (at != std::string_view::npos && from.find('@', at + 1) == std::string_view::npos) {
        std::string_view d = from.substr(at + 1);
        bool ok = !d.empty() && d.size() <= 255;
        for (unsigned char c : d) ok = ok && isDomainChar(c);
        if (ok) domain = std::string(d);
    }
    return fmt::format("<{:x}.{}@{}>", nowNanos(), hex, domain);
}

std::string dateText() {
    // Fixed English names, as the mail date format requires, whatever the process locale is.
    static constexpr const char* days[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
    static constexpr const char* months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                             "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    std::time_t t = std::time(nullptr);
    std::tm tm{};
    localtime_r(&t, &tm);
    // tm_gmtoff is in seconds east of UTC. For -12600 this gives -210 minutes; the sign is taken
    // off first, so 210 prints as -0330.
    long off = tm.tm_gmtoff / 60;
    char sign = off < 0 ? '-' : '+';
    if (off < 0) off = -off;
    return fmt::format("{}, {:02} {} {} {:02}:{:02}:{:02} {}{:02}{:02}", days[tm.tm_wday], tm.tm_mday,
                       months[tm.tm_mon], tm.tm_year + 1900, tm.tm_hour, tm.tm_min, tm.tm_sec, sign, off / 60,
                       off % 60);
}

Result<std::string> buildMessage(const SendRequest& req) {
    std::string html = req.htmlBody;
    std::vector<Attachment> images;
    if (!html.empty()) {
        auto extracted = extractDataURIs(html);
        html = std::move(extracted.html);
        images = std::move(extracted.images);
    }
    // Holds pointers into `images` and the request, so neither may change before buildMultipart
    // returns. Extracted images come before the request's own attachments.
    std::vector<const Attachment*> all;
    for (const auto& a : images) all.push_back(&a);
    for (const auto& a : req.attachments) all.push_back(&a);

    std::string headers = "From: " + angleAddress(req.from) + "\r\n";
    // The 2 allows for the CRLF, which the limit does not count.
    if (headers.size() > kMaxLineOctets + 2) return fail("From address too long for a header line");
    auto to = addressLine("To", req.to);
    if (!to) return std::unexpected(to.error());
    headers += *to;
    if (!req.cc.empty()) {
        auto cc = addressLine("Cc", req.cc);
        if (!cc) return std::unexpected(cc.error());
        headers += *cc;
    }
    headers += "Subject: " + subjectValue(req.subject) + "\r\n";
    headers += "Date: " + dateText() + "\r\n";
    headers += "Message-ID: " + generateMessageID(req.from) + "\r\n";
    headers += "MIME-Version: 1.0\r\n";

    // A single part is possible only with one body and no attachments, extracted images included.
    // The headers end with the part's own type and encoding, then the blank line.
    if (all.empty() && !html.empty() && req.textBody.empty())
        return headers + std::string(kHTMLHeaders) + "\r\n" + encodedBody(html);
    if (all.empty() && html.empty() && !req.textBody.empty())
        return headers + std::string(kTextHeaders) + "\r\n" + encodedBody(req.textBody);
    return buildMultipart(req, html, all, std::move(headers));
}

}  // namespace quillmar::smtp
