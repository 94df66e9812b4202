// Text tests shared by the spam rules.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace quillmar::spam {

std::string_view trimSpace(std::string_view text);
bool contains(std::string_view text, std::string_view part);

// Whether the text, lower-cased, holds `key` followed by optional spaces, "=",
// optional spaces and then something beginning with `value`: "spf=fail",
// "spf = fail" and "spf=failed" hold spf/fail, "spf=softfail" does not.
// `key` and `value` are lower case.
bool containsWord(std::string_view text, std::string_view key, std::string_view value);

// The lower-case domain of an address, bare or in "Name <addr>" form; empty
// when there is no at sign.
std::string extractDomain(std::string_view address);

// The last two labels of a domain ("mail.example.com" -> "example.com").
std::string tld(std::string_view domain);

// A decimal number at the start of the text (leading spaces skipped, trailing
// text ignored), or none when no number starts there.
std::optional<double> readLeadingNumber(std::string_view text);

}  // namespace quillmar::spam
