// The walk over a message's MIME tree: every entity that is not a multipart
// is handed over in document order, depth first, with what its headers say
// and a way to read its decoded content. The walk keeps its own stack and a
// depth limit, so a hostile nesting costs neither the call stack nor time
// beyond the limit.
#pragma once

#include "platform/result.h"

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quillmar::mime {

// Multiparts nested deeper than this are handed over whole, not walked.
inline constexpr int kMaxPartDepth = 64;

// The header block of a message may be at most this long.
inline constexpr size_t kMaxHeaderBlock = 1 << 20;

struct PartInfo {
    // "type/subtype" lower-case; "text/plain" when the part has no Content-Type
    // ("message/rfc822" inside a digest), and "text/plain" with charset
    // us-ascii when its Content-Type cannot be read.
    std::string mediaType;
    // The media type of the enclosing multipart; empty at the top.
    std::string parent;
    // Content-Type parameters, RFC 2231 and RFC 2047 decoded; none when absent.
    std::optional<std::string> charset, name, method;
    // The Content-Disposition type lower-case (empty when none) and its file name.
    std::string disposition;
    std::optional<std::string> filename;
    // The Content-ID header as written (trimmed); none when absent.
    std::optional<std::string> contentID;
    int depth = 0;
    // A multipart beyond the depth limit: its content is the entity whole.
    bool opaque = false;
    // An attached message (message/rfc822): its content is the message whole.
    bool message = false;
    // Its decoded Subject, for an attached message that has one.
    std::optional<std::string> subject;
    // A transfer encoding the reader does not know: the content is read as it
    // stands, neither decoded nor converted.
    bool undecoded = false;
};

// Reads the part's content: without its transfer encoding, and for text/*
// parts converted to UTF-8 (invalid bytes as U+FFFD). A charset that is not
// known leaves the text as it was, made valid UTF-8.
using ContentReader = std::function<std::string()>;

using PartVisitor = std::function<void(const PartInfo&, const ContentReader&)>;

// A part the walk left out, and why.
struct SkippedPart {
    std::string mediaType;
    std::string reason;
};

struct WalkReport {
    std::vector<SkippedPart> skipped;
    // Text parts whose charset is unknown, kept undecoded.
    std::vector<std::string> unknownCharsets;
    // Parts in a transfer encoding not known, handed over undecoded: the
    // media type and the encoding's name.
    std::vector<SkippedPart> undecoded;
};

// Walks the message. A message GMime cannot read, a header block over
// kMaxHeaderBlock, or a top-level part in a transfer encoding other than
// 7bit, 8bit, binary, base64 and quoted-printable is refused with an error;
// such a part deeper down is handed over undecoded and reported.
Result<WalkReport> walkMessage(std::string_view raw, const PartVisitor& visit);

}  // namespace quillmar::mime
