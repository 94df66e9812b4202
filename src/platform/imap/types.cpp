/*
 * Turns IMAP number sets into text and back, and answers small questions about folders, flags,
 * addresses and dates held in plain structs. Set text is split at commas and colons, and each
 * piece goes through parseNumber, so one bad piece fails the whole set. Because 0 marks "*",
 * counting and printing test for it before they treat an end as a number. No state is kept outside
 * the structs.
 */
#include "platform/imap/types.h"

#include "platform/imap/text.h"
#include "platform/timeutil.h"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>

namespace quillmar::imap {
namespace {

using detail::equalsIgnoreCase;

// Yields 0 for "*", which is why a written 0 has to be an error: it would otherwise turn into "*"
// unnoticed.
Result<uint32_t> parseNumber(std::string_view text, std::string_view whole) {
    if (text == "*") return 0u;
    // Ten digits are enough for 4294967295, and the limit keeps strtoull from overflowing, so the
    // range check below sees the true value.
    if (text.empty() || text.size() > 10 ||
        !std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; }))
        return fail(fmt::format("invalid number \"{}\" in \"{}\"", text, whole));
    uint64_t v = std::strtoull(std::string(text).c_str(), nullptr, 10);
    if (v == 0) return fail(fmt::format("number 0 in \"{}\"", whole));
    if (v > UINT32_MAX) return fail(fmt::format("number {} out of range in \"{}\"", text, whole));
    return static_cast<uint32_t>(v);
}

}  // namespace

// Compares each number with the last range only: 5,6,7,6,9 gives 5:7,9, while 1,3,1 stays three
// ranges.
SequenceSet SequenceSet::of(std::span<const uint32_t> numbers) {
    SequenceSet set;
    for (uint32_t n : numbers) {
        if (!set.ranges.empty()) {
            auto& last = set.ranges.back();
            if (n >= last.first && n <= last.second) continue;
            // An end of 0 means "*", so a following 1 must not be joined to it.
            if (last.second != 0 && n == last.second + 1) {
                last.second = n;
                continue;
            }
        }
        set.ranges.emplace_back(n, n);
    }
    return set;
}

Result<SequenceSet> SequenceSet::parse(std::string_view text) {
    SequenceSet set;
    if (text.empty()) return fail("empty set");
    size_t pos = 0;
    // The <= gives a trailing comma one more, empty item, so "1," fails instead of passing as "1".
    while (pos <= text.size()) {
        size_t comma = text.find(',', pos);
        std::string_view item =
            text.substr(pos, comma == std::string_view::npos ? std::string_view::npos : comma - pos);
        size_t colon = item.find(':');
        QM_TRY_ASSIGN(auto first, parseNumber(item.substr(0, colon), text));
        uint32_t last = first;
        if (colon != std::string_view::npos) {
            // A second colon ends up in this part and fails as a non-digit, so "1:2:3" is refused.
            QM_TRY_ASSIGN(auto l, parseNumber(item.substr(colon + 1), text));
            last = l;
        }
        set.ranges.emplace_back(first, last);
        if (comma == std::string_view::npos) break;
        pos = comma + 1;
    }
    return set;
}

bool SequenceSet::hasStar() const {
    return std::any_of(ranges.begin(), ranges.end(), [](auto& r) { return r.first == 0 || r.second == 0; });
}

std::optional<uint64_t> SequenceSet::count() const {
    if (hasStar()) return std::nullopt;
    uint64_t n = 0;
    // A reversed range such as 7:5 counts as 3, and overlapping ranges are counted more than once.
    for (auto [a, b] : ranges) n += (a <= b ? b - a : a - b) + 1;
    return n;
}

std::string SequenceSet::toString() const {
    std::string out;
    auto num = [](uint32_t n) { return n == 0 ? std::string("*") : std::to_string(n); };
    for (auto [a, b] : ranges) {
        if (!out.empty()) out += ',';
        out += num(a);
        if (a != b) out += ':' + num(b);
    }
    return out;
}

bool MailboxInfo::hasAttribute(std::string_view attribute) const {
    return std::find(attributes.begin(), attributes.end(), attribute) != attributes.end();
}

bool MailboxInfo::hasAttributeIgnoreCase(std::string_view attribute) const {
    return std::any_of(attributes.begin(), attributes.end(),
                       [&](const std::string& a) { return equalsIgnoreCase(a, attribute); });
}

// The first matching attribute in list order wins, and the table's spelling is returned: "\sent"
// comes back as "\Sent".
std::string MailboxInfo::specialUse() const {
    static constexpr std::string_view kRoles[] = {"\\All",  "\\Archive", "\\Drafts", "\\Flagged",
                                                  "\\Junk", "\\Sent",    "\\Trash"};
    for (const auto& a : attributes)
        for (auto role : kRoles)
            if (equalsIgnoreCase(a, role)) return std::string(role);
    return {};
}

std::string InternalDate::rfc3339() const {
    // Shifting first makes the UTC conversion yield the local clock: 07:08:07 UTC with 120 minutes
    // prints as 09:08:07+02:00.
    auto local = time + std::chrono::minutes(offsetMinutes);
    auto c = timeutil::toUtcCivil(local);
    std::string out =
        fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", c.year, c.month, c.day, c.hour, c.minute, c.second);
    if (offsetMinutes == 0) return out + "Z";
    // The sign is printed apart from the digits, so -210 becomes -03:30.
    int m = std::abs(offsetMinutes);
    return out + fmt::format("{}{:02}:{:02}", offsetMinutes < 0 ? '-' : '+', m / 60, m % 60);
}

std::string Address::email() const {
    if (host.empty()) return mailbox;
    return mailbox + "@" + host;
}

bool FetchedMessage::hasFlag(std::string_view flag) const {
    return std::any_of(flags.begin(), flags.end(), [&](const std::string& f) { return equalsIgnoreCase(f, flag); });
}

}  // namespace quillmar::imap
