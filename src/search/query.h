// The search query language: one line of free words, quoted phrases and
// key:value filters, parsed into a plain record. Parsing never fails; what it
// cannot read becomes a free word or is dropped.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace quillmar::search {

using Time = std::chrono::sys_seconds;

struct ParsedQuery {
    std::string fulltext;  // the free words joined with single spaces
    std::string from;      // in the sender's address or name
    std::string to;        // in the stored recipient list
    std::string subject;
    std::string label;      // a slug; "all-mail" means no label condition
    bool isUnread = false;  // unread and not archived
    bool isRead = false;    // read and not archived
    bool isStarred = false;
    bool hasAttachment = false;
    std::optional<Time> after;   // Date header at or after
    std::optional<Time> before;  // Date header at or before

    bool operator==(const ParsedQuery&) const = default;
};

ParsedQuery parse(std::string_view text);

// False for a query that would match the whole mailbox by saying nothing.
bool hasFilters(const ParsedQuery& q);

}  // namespace quillmar::search
