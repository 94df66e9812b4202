/*
 * Sorts the leaves of a MIME message into one plain body, one HTML body, inline images and files.
 * The walk hands its parts to takePart, which fills a shared ParsedBody; once the walk ends,
 * images the HTML does not refer to move from the inline list to the files.
 * parseEmailBodyWithMessage returns a failed walk as an error, while parseEmailBody answers that
 * error with the text and HTML of the manual parser.
 */
#include "sync/mime_body.h"

#include "platform/log.h"
#include "platform/mime/header_decode.h"
#include "platform/mime/parts.h"
#include "sync/mime_fallback.h"

#include <set>

namespace quillmar::sync {
namespace {

std::string_view trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
    return s;
}

std::string upperAscii(std::string_view s) {
    std::string out(s);
    for (char& c : out)
        if (c >= 'a' && c <= 'z') c = char(c - 'a' + 'A');
    return out;
}

std::string withoutAngles(std::string_view id) {
    while (!id.empty() && (id.front() == '<' || id.front() == '>')) id.remove_prefix(1);
    while (!id.empty() && (id.back() == '<' || id.back() == '>')) id.remove_suffix(1);
    return std::string(id);
}

// The disposition's file name, else the Content-Type's name, decoded.
std::string partFilename(const mime::PartInfo& p) {
    std::string name = p.filename ? decodeMIMEFilename(*p.filename) : std::string();
    if (name.empty() && p.name) name = decodeMIMEFilename(*p.name);
    return name;
}

// Characters that no file system takes in a name, and control characters.
bool badInFilename(unsigned char c) {
    // Bytes from 0x80 up pass, so UTF-8 names keep their characters; the parameter is unsigned
    // because such bytes, if negative, would count as control characters.
    return c < 0x20 || c == 0x7f || std::string_view("/\\:*?\"<>|").find(char(c)) != std::string_view::npos;
}

constexpr size_t kMaxDerivedName = 120;

// A name for an attached message without one: its subject, made safe to save.
std::string messageFilename(const mime::PartInfo& p) {
    const std::string subject = p.subject.value_or("");
    std::string stem;
    for (unsigned char c : trim(subject)) stem += badInFilename(c) ? '_' : char(c);
    if (stem.size() > kMaxDerivedName) {
        // With a three-byte character at bytes 119 to 121, stem[120] is a continuation byte, so
        // cut moves back to 119 and the whole character is dropped.
        size_t cut = kMaxDerivedName;
        // Never cut inside a UTF-8 sequence.
        while (cut > 0 && (static_cast<unsigned char>(stem[cut]) & 0xC0) == 0x80) --cut;
        stem.resize(cut);
    }
    // Trimmed again because the cut may leave a space at the end; a missing or blank subject ends
    // as message.eml.
    if (trim(stem).empty()) stem = "message";
    return std::string(trim(stem)) + ".eml";
}

// A part without data leaves no entry, so callers need not check for it.
void addFile(ParsedBody& out, const mime::PartInfo& p, std::string name, std::string data) {
    if (data.empty()) return;
    out.attachments.push_back({p.mediaType, std::move(name), "", std::move(data)});
}

// The leaf rules: the first that applies decides. Nothing the sender attached
// is dropped: what is neither a body nor an inline image is a file.
void takePart(ParsedBody& out, const mime::PartInfo& p, const mime::ContentReader& read) {
    if (p.opaque) {
        // Nesting this deep is not walked; what is below is kept whole.
        out.attachments.push_back({p.mediaType, partFilename(p), "", read()});
        return;
    }
    // Tested before the types below, so that bytes still in their transfer encoding never become a
    // body, an inline image or a calendar entry.
    if (p.undecoded) return addFile(out, p, partFilename(p), read());
    if (p.mediaType == "message/delivery-status") {
        std::string name = partFilename(p);
        return addFile(out, p, name.empty() ? "delivery-status.txt" : std::move(name), read());
    }
    if (p.message || p.mediaType == "message/rfc822") {
        std::string name = partFilename(p);
        return addFile(out, p, name.empty() ? messageFilename(p) : std::move(name), read());
    }
    if (p.mediaType == "text/calendar") {
        std::string data = read();
        if (data.empty()) return;
        std::string name = p.filename ? decodeMIMEFilename(*p.filename) : std::string();
        if (name.empty()) name = "invite.ics";
        // The Content-Type name replaces both a missing file name and a literal invite.ics: with
        // name=team.ics either case yields team.ics.
        if (name == "invite.ics" && p.name && !p.name->empty()) name = decodeMIMEFilename(*p.name);
        // Trimmed and upper-cased, so a parameter of " request" is stored as METHOD:REQUEST.
        std::string method = p.method ? upperAscii(trim(*p.method)) : std::string();
        out.attachments.push_back({p.mediaType, name, method.empty() ? "" : "METHOD:" + method, std::move(data)});
        return;
    }
    // Checked before the disposition, so an image with a content id goes here even when marked as
    // an attachment; unreferencedImagesToFiles moves it later if the HTML does not use it.
    if (p.contentID && p.mediaType.starts_with("image/")) {
        out.inlineImages.push_back({withoutAngles(*p.contentID), p.mediaType, partFilename(p), read()});
        return;
    }
    std::string name = partFilename(p);
    if (p.disposition == "attachment" || !name.empty()) return addFile(out, p, std::move(name), read());
    std::string* slot = p.mediaType == "text/html" ? &out.html : p.mediaType == "text/plain" ? &out.text : nullptr;
    // The first non-empty text of each kind becomes the body; a slot left empty by an empty part
    // stays open to the next one.
    if (slot && slot->empty()) {
        *slot = read();
        return;
    }
    // Another rendering of a body already held is not something attached.
    if (p.parent == "multipart/alternative" && p.mediaType.starts_with("text/")) return;
    // A further plain or HTML text outside multipart/alternative lands here too, as a file without
    // a name.
    addFile(out, p, "", read());
}

std::string percentDecoded(std::string_view s) {
    auto hex = [](char c) -> int {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        return -1;
    };
    std::string out;
    for (size_t i = 0; i < s.size(); ++i) {
        // A percent sign without two hex digits after it is kept as it is: a%40b gives a@b, while
        // 100% stays 100%.
        if (s[i] == '%' && i + 2 < s.size() && hex(s[i + 1]) >= 0 && hex(s[i + 2]) >= 0) {
            out += char(hex(s[i + 1]) * 16 + hex(s[i + 2]));
            i += 2;
        } else {
            out += s[i];
        }
    }
    return out;
}

// The content ids the HTML refers to with cid: URLs, as written and
// percent-decoded, the two forms the page's rewriting resolves.
std::set<std::string> referencedContentIDs(std::string_view html) {
    std::set<std::string> out;
    for (size_t at = 0; at + 4 <= html.size(); ++at) {
        const char* p = html.data() + at;
        // Setting bit 0x20 folds ASCII case, so CID: matches too.
        if ((p[0] | 0x20) != 'c' || (p[1] | 0x20) != 'i' || (p[2] | 0x20) != 'd' || p[3] != ':') continue;
        size_t end = at + 4;
        while (end < html.size() && std::string_view("\"'()<> \t\r\n").find(html[end]) == std::string_view::npos) ++end;
        std::string_view id = html.substr(at + 4, end - at - 4);
        if (!id.empty()) {
            out.emplace(id);
            out.insert(percentDecoded(id));
        }
        // The loop's increment then lands on the delimiter that ended the id, so the id itself is
        // not scanned again.
        at = end - 1;
    }
    return out;
}

// An image the HTML never shows would be seen nowhere: it is listed as a file.
void unreferencedImagesToFiles(ParsedBody& out) {
    const std::set<std::string> referenced = referencedContentIDs(out.html);
    std::vector<InlineImage> kept;
    for (auto& img : out.inlineImages) {
        if (referenced.contains(img.contentID)) {
            kept.push_back(std::move(img));
            continue;
        }
        if (!img.data.empty())
            out.attachments.push_back({img.contentType, std::move(img.filename), "", std::move(img.data)});
    }
    out.inlineImages = std::move(kept);
}

}  // namespace

std::string decodeMIMEFilename(std::string_view name) {
    if (name.find("=?") == std::string_view::npos) return std::string(name);
    std::string decoded = mime::decodeHeader(name);
    // A name that decodes to nothing keeps its raw form rather than becoming empty.
    return decoded.empty() ? std::string(name) : decoded;
}

Result<ParsedBody> parseEmailBodyWithMessage(std::string_view raw) {
    ParsedBody out;
    auto report = mime::walkMessage(
        raw, [&](const mime::PartInfo& p, const mime::ContentReader& read) { takePart(out, p, read); });
    // Whatever the walk had already put into out is discarded here, so a failed walk yields no
    // half-read body.
    if (!report) return std::unexpected(report.error());
    // Has to wait for the whole walk, because an image part can come before the HTML that refers
    // to it.
    unreferencedImagesToFiles(out);
    for (const auto& s : report->skipped)
        log::line("[sync] parseEmailBody: skipped a {} part ({})", s.mediaType, s.reason);
    for (const auto& u : report->undecoded)
        log::line("[sync] parseEmailBody: a {} part in unknown transfer encoding \"{}\" kept undecoded", u.mediaType,
                  u.reason);
    for (const auto& c : report->unknownCharsets)
        log::line("[sync] parseEmailBody: unknown charset \"{}\", text kept undecoded", c);
    return out;
}

ParsedBody parseEmailBody(std::string_view raw) {
    auto walked = parseEmailBodyWithMessage(raw);
    if (walked) return std::move(*walked);
    log::line("[sync] parseEmailBody: MIME reader failed ({}), using manual fallback", walked.error().message);
    ManualBody manual = parseEmailBodyManual(raw);
    ParsedBody out;
    out.text = std::move(manual.text);
    out.html = std::move(manual.html);
    return out;
}

}  // namespace quillmar::sync
