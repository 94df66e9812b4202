// The line level of iCalendar text: unfolding, content lines and text escapes.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace quillmar::ics {

// CR LF and lone CR read as LF; a line starting with a blank or a tab
// continues the previous one (that first character dropped).
std::vector<std::string> unfold(std::string_view text);

struct ContentLine {
    std::string name;                           // upper case
    std::map<std::string, std::string> params;  // upper-case names; later ones win
    std::string value;                          // everything after the colon, untrimmed
};

// Colons and semicolons inside double quotes belong to a parameter value.
ContentLine parseProperty(std::string_view line);

// \, \; \\ and \n (\N) undone; any other backslash stays.
std::string unescapeText(std::string_view text);

// The other direction, for values written into a calendar.
std::string escapeText(std::string_view text);

std::string_view trim(std::string_view s);
std::string upper(std::string_view s);

}  // namespace quillmar::ics
