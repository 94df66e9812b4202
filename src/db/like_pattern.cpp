/*
 * Wraps the text in "%" and puts "!" before special characters, so "50%" becomes "%50!%%".
 */
#include "db/like_pattern.h"

namespace quillmar::db {

std::string containsPattern(std::string_view text) {
    std::string out;
    out.reserve(text.size() + 8);
    out += '%';
    for (char ch : text) {
        if (ch == '!' || ch == '%' || ch == '_') out += '!';
        out += ch;
    }
    out += '%';
    return out;
}

}  // namespace quillmar::db
