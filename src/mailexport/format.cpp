/*
 * Rewrites an address for a file name: "a.b@c" becomes "a-b-at-c". Different addresses can meet:
 * "a.b" and "a-b" both give "a-b".
 */
#include "mailexport/format.h"

namespace quillmar::mailexport {

std::string sanitizeFilename(std::string_view address) {
    std::string out;
    out.reserve(address.size() + 4);
    for (char c : address) {
        if (c == '@') out += "-at-";
        else if (c == '.' || c == '/' || c == ':') out += '-';
        else out += c;
    }
    return out;
}

}  // namespace quillmar::mailexport
