// How much of a message's header texts is stored. Whoever sends a message
// writes them, and every list page, search answer and refresh carries them:
// a megabyte subject would make each of those pages megabytes. Every writer
// of these columns (synchronisation, imports, seeding) cuts them here, and
// every look-up by one of them cuts its key the same way, so that a message
// whose Message-ID or subject was cut is still found again.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace quillmar::db {

// Limits in bytes; a cut never splits a UTF-8 character. Each fits its
// MySQL/MariaDB column, whose width counts characters.
inline constexpr std::size_t kSubjectBytes = 1000;
inline constexpr std::size_t kNameBytes = 255;       // display names: from_name is VARCHAR(255)
inline constexpr std::size_t kMessageIDBytes = 512;  // message_id, thread_id, in_reply_to: VARCHAR(512)
inline constexpr std::size_t kAddressBytes = 512;    // from_address, reply_to: VARCHAR(512)

// The text cut to at most `maxBytes` bytes.
std::string_view boundedText(std::string_view text, std::size_t maxBytes);
inline void boundText(std::string& text, std::size_t maxBytes) {
    if (text.size() > maxBytes) text.resize(boundedText(text, maxBytes).size());
}

// A JSON address list ([{"name": ..., "address": ...}, ...]) with each name
// cut to kNameBytes and each address to kAddressBytes. A list with no text
// longer than those comes back as it is, without being parsed; so does text
// that is not such a list.
std::string boundedAddressList(std::string_view json);
// Whether boundedAddressList has nothing to cut in the list (it may say no
// for text that is not a list, which boundedAddressList leaves as it is).
bool addressListWithinBounds(std::string_view json);

}  // namespace quillmar::db
