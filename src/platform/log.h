// The one process log: local date and time to the second, then the message,
// which by convention begins with a bracketed component tag ("[db] ...").
#pragma once

#include <fmt/format.h>

#include <string_view>

namespace quillmar::log {

void write(std::string_view message);

template <class... Args>
void line(fmt::format_string<Args...> format, Args&&... args) {
    write(fmt::format(format, std::forward<Args>(args)...));
}

// Adds a file beside standard error; an empty path closes it. Returns false
// when the file cannot be opened (standard error keeps working).
bool openFile(const std::string& path);

// Tests capture the log to check its lines; an empty callback removes the tap.
using Tap = void (*)(std::string_view message, void* context);
void setTap(Tap tap, void* context);

}  // namespace quillmar::log
