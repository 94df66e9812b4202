// The outgoing message: one SendRequest built into the complete RFC 5322
// text with its MIME structure, the very bytes that are submitted and kept
// as the Sent copy.
#pragma once

#include "platform/result.h"

#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace quillmar::smtp {

// Reads an attachment's content, once and whole, while the message is built.
using ContentReader = std::function<Result<std::string>()>;

// Content that is already in memory.
ContentReader bytesContent(std::string bytes);

struct Attachment {
    std::string filename;
    std::string contentType;  // empty: application/octet-stream
    ContentReader content;
    std::string contentID;  // set: an inline part the HTML names as "cid:" + contentID
};

struct SendRequest {
    std::string from;  // bare address
    std::vector<std::string> to;
    std::vector<std::string> cc;
    std::vector<std::string> bcc;  // envelope only, never written into the message
    std::string subject;
    std::string textBody;
    std::string htmlBody;
    std::vector<Attachment> attachments;
    std::string username;  // SMTP authentication only
    std::string password;
};

// The whole message with CRLF line ends and no line over 998 octets. Fails
// when an attachment cannot be read, or when an address entry is too long
// to be written on a header line.
Result<std::string> buildMessage(const SendRequest& req);

// The parts of the build, for their own checks.
struct ExtractedImages {
    std::string html;  // with each decoded data URI replaced by "cid:" and its id
    std::vector<Attachment> images;
};
ExtractedImages extractDataURIs(std::string_view html);
std::string generateMessageID(std::string_view from);
// "Tue, 05 Mar 2024 14:03:09 +0100" in local time.
std::string dateText();

}  // namespace quillmar::smtp
