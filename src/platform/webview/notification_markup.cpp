/*
 * Replaces the five characters special to XML with entities and copies all other bytes unchanged.
 */
#include "platform/webview/notification_markup.h"

namespace quillmar::webview {

std::string notificationBodyMarkup(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        // Output is never rescanned, so ampersands added here stay single, but input that is
        // already escaped gets escaped again.
        switch (c) {
            case '&': out += "&amp;"; break;
            case '<': out += "&lt;"; break;
            case '>': out += "&gt;"; break;
            case '"': out += "&quot;"; break;
            case '\'': out += "&apos;"; break;
            default: out += c;
        }
    }
    return out;
}

}  // namespace quillmar::webview
