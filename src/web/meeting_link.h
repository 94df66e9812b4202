// The join link of an online meeting, read out of an invitation's location.
#pragma once

#include <string>
#include <string_view>

namespace quillmar::web {

// The first white-space-separated word that begins with "http://" or
// "https://" (lower case only); empty when there is none.
std::string meetingJoinURL(std::string_view location);

}  // namespace quillmar::web
