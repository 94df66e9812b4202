// A stored attachment or inline image as seen from one message.
#pragma once

#include "models/json_forms.h"

#include <cstdint>
#include <string>

namespace quillmar::models {

struct Attachment {
    int64_t id = 0;
    int64_t messageID = 0;  // the message that first brought the content
    std::string filename;
    std::string contentType;
    // Without angle brackets; in the lists it is the linking message's content id.
    std::string contentID;
    int64_t size = 0;
    std::string storagePath;  // only rows of the old file-based storage carry one
    std::string content;      // filled only by the reads that load content; never in JSON
};

void to_json(Json& j, const Attachment& a);

// An image that the message refers to by content id; everything else is a file attachment.
bool isInlineImage(const std::string& contentType, const std::string& contentID);

}  // namespace quillmar::models
