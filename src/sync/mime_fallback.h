// The hand-written parser that recovers the text and HTML bodies of a message
// GMime refuses. It works on raw bytes, never fails and gives up attachments.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace quillmar::sync {

struct ManualBody {
    std::string text;
    std::string html;
};

// Both bodies valid UTF-8. Nesting deeper than the MIME walk's limit is not followed.
ManualBody parseEmailBodyManual(std::string_view raw);

struct SplitPart {
    std::string_view header;
    std::string_view body;
};
// The header block ends at the first CR LF CR LF, else the first LF LF; with
// neither, all of it is header.
SplitPart manualSplitPart(std::string_view part);

// Every occurrence of the header (name without regard to case), values
// trimmed, continuation lines joined with one space, occurrences joined with nothing.
std::string manualHeader(std::string_view header, std::string_view name);

// The parts between "--boundary" lines, up to the "--boundary--" line.
std::vector<std::string> manualSplitMultipart(std::string_view body, std::string_view boundary);

// base64 (strict; undecoded on error) and quoted-printable (malformed escapes
// kept as written); anything else unchanged.
std::string manualDecodeTransfer(std::string_view body, std::string_view encoding);

// To UTF-8 through the same charsets as the MIME walk; an unknown charset
// leaves the bytes as they were.
std::string manualDecodeCharset(std::string_view body, std::string_view charset);

}  // namespace quillmar::sync
