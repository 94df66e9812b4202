/*
 * Writes an attachment record as JSON and tells images placed in a message from file attachments.
 */
#include "models/attachment.h"

#include <cctype>
#include <string_view>

namespace quillmar::models {

void to_json(Json& j, const Attachment& a) {
    j = Json{
        {"id", a.id},
        {"message_id", a.messageID},
        {"filename", a.filename},
        {"content_type", a.contentType},
        {"content_id", a.contentID},
        {"size", a.size},
        {"storage_path", a.storagePath},
    };
}

bool isInlineImage(const std::string& contentType, const std::string& contentID) {
    static constexpr std::string_view prefix = "image/";
    // The size check keeps the loop below inside the text: "IMAGE/PNG" goes on and matches, while
    // "image" with its 5 characters ends here.
    if (contentID.empty() || contentType.size() < prefix.size()) return false;
    for (size_t i = 0; i < prefix.size(); ++i)
        if (std::tolower(static_cast<unsigned char>(contentType[i])) != prefix[i]) return false;
    return true;
}

}  // namespace quillmar::models
