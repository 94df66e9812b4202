// What the store keeps of a message's content, taken from its raw source:
// the text body, the HTML body, the inline images the HTML refers to by
// content id, and the file attachments (a calendar invitation is one). Pure
// functions of the source; safe on any thread.
#pragma once

#include "platform/result.h"

#include <string>
#include <string_view>
#include <vector>

namespace quillmar::sync {

struct FileAttachment {
    std::string contentType;  // lower-case, without parameters
    std::string filename;     // decoded; may be empty
    std::string contentID;    // empty, or "METHOD:<METHOD>" for a calendar part
    std::string data;         // transfer encoding removed; text types as UTF-8

    bool operator==(const FileAttachment&) const = default;
};

struct InlineImage {
    std::string contentID;  // without angle brackets
    std::string contentType;
    std::string filename;
    std::string data;

    bool operator==(const InlineImage&) const = default;
};

struct ParsedBody {
    std::string text;
    std::string html;
    std::vector<InlineImage> inlineImages;
    std::vector<FileAttachment> attachments;
};

// The MIME walk; when GMime refuses the message, the fallback parser's text
// and HTML with no attachments (and a log line). Never fails.
ParsedBody parseEmailBody(std::string_view raw);

// The MIME walk alone: an error when the message cannot be read at all.
// A part in a transfer encoding it does not know is kept undecoded as a file
// and logged; the rest is read.
Result<ParsedBody> parseEmailBodyWithMessage(std::string_view raw);

// The file name with RFC 2047 encoded words decoded, when it has any that decode.
std::string decodeMIMEFilename(std::string_view name);

}  // namespace quillmar::sync
