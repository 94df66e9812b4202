/*
 * Scans free-form location text word by word for a web address.
 */
#include "web/meeting_link.h"

#include "web/funcs_utf8.h"

namespace quillmar::web {

std::string meetingJoinURL(std::string_view location) {
    // A match is returned whole, so punctuation attached to its end stays.
    for (std::string_view word : utf8::fields(location))
        if (word.starts_with("http://") || word.starts_with("https://")) return std::string(word);
    return {};
}

}  // namespace quillmar::web
