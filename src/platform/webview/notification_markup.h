// Notification daemons read a notification's body as a small markup language
// (bold, italic, links); a mail's sender and subject are plain text and must
// show as written, so the body is escaped before it reaches the daemon.
#pragma once

#include <string>
#include <string_view>

namespace quillmar::webview {

std::string notificationBodyMarkup(std::string_view text);

}  // namespace quillmar::webview
