// The program's version and build date, as built in.
#pragma once

#include <string>

namespace quillmar::version {

const std::string& number();     // "1.2.6"
const std::string& buildDate();  // "2026-09-10"

}  // namespace quillmar::version
