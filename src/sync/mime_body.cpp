#include "sync/mime_body.h"

#include "platform/log.h"
#include "platform/mime/header_decode.h"
#include "platform/mime/parts.h"
#include "sync/mime_fallback.h"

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

// The leaf rules: the first that applies decides.
void takePart(ParsedBody& out, const mime::PartInfo& p, const mime::ContentReader& read) {
    if (p.opaque) {
        // Nesting this deep is not walked; what is below is kept whole.
        out.attachments.push_back({p.mediaType, partFilename(p), "", read()});
        return;
    }
    if (p.mediaType == "text/html") {
        if (out.html.empty()) out.html = read();
        return;
    }
    if (p.mediaType == "text/plain") {
        if (out.text.empty()) out.text = read();
        return;
    }
    if (p.mediaType == "text/calendar") {
        std::string data = read();
        if (data.empty()) return;
        std::string name = p.filename ? decodeMIMEFilename(*p.filename) : std::string();
        if (name.empty()) name = "invite.ics";
        if (name == "invite.ics" && p.name && !p.name->empty()) name = decodeMIMEFilename(*p.name);
        std::string method = p.method ? upperAscii(trim(*p.method)) : std::string();
        out.attachments.push_back({p.mediaType, name, method.empty() ? "" : "METHOD:" + method, std::move(data)});
        return;
    }
    if (p.contentID && p.mediaType.starts_with("image/")) {
        out.inlineImages.push_back({withoutAngles(*p.contentID), p.mediaType, partFilename(p), read()});
        return;
    }
    if (p.disposition == "attachment") {
        std::string data = read();
        if (!data.empty()) out.attachments.push_back({p.mediaType, partFilename(p), "", std::move(data)});
    }
}

}  // namespace

std::string decodeMIMEFilename(std::string_view name) {
    if (name.find("=?") == std::string_view::npos) return std::string(name);
    std::string decoded = mime::decodeHeader(name);
    return decoded.empty() ? std::string(name) : decoded;
}

Result<ParsedBody> parseEmailBodyWithMessage(std::string_view raw) {
    ParsedBody out;
    auto report = mime::walkMessage(
        raw, [&](const mime::PartInfo& p, const mime::ContentReader& read) { takePart(out, p, read); });
    if (!report) return std::unexpected(report.error());
    for (const auto& s : report->skipped)
        log::line("[sync] parseEmailBody: skipped a {} part ({})", s.mediaType, s.reason);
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
