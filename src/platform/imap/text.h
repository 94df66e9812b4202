// Small text helpers of the IMAP client: protocol words compare without case.
#pragma once

#include <algorithm>
#include <cctype>
#include <string_view>

namespace quillmar::imap::detail {

inline bool equalsIgnoreCase(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::toupper(static_cast<unsigned char>(x)) == std::toupper(static_cast<unsigned char>(y));
           });
}

}  // namespace quillmar::imap::detail
