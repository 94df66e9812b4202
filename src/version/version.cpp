#include "version/version.h"

#include <string_view>

namespace quillmar::version {
namespace {

// Kept as texts with a line end, as release tooling writes them; trimmed once.
constexpr std::string_view kVersionText = "1.2.6\n";
constexpr std::string_view kDateText = "2026-09-10\n";

std::string trimmed(std::string_view s) {
    const auto blank = " \t\r\n";
    auto b = s.find_first_not_of(blank);
    if (b == std::string_view::npos) return {};
    auto e = s.find_last_not_of(blank);
    return std::string(s.substr(b, e - b + 1));
}

}  // namespace

const std::string& number() {
    static const std::string v = trimmed(kVersionText);
    return v;
}

const std::string& buildDate() {
    static const std::string d = trimmed(kDateText);
    return d;
}

}  // namespace quillmar::version
