// IMAP folder paths as labels: the slug of a folder's label, the slug of its
// parent's label, and which folders run new mail through the user's filters.
// Paths are the decoded names LIST reports, the inbox always as "INBOX".
#pragma once

#include <array>
#include <string>
#include <string_view>
#include <utility>

namespace quillmar::sync {

// Folders that share a system label; the path must match exactly, case included.
inline constexpr std::array<std::pair<std::string_view, std::string_view>, 9> imapFolderMap = {{
    {"INBOX", "inbox"},
    {"Sent", "sent"},
    {"Sent Messages", "sent"},
    {"Sent Items", "sent"},
    {"Drafts", "drafts"},
    {"Trash", "trash"},
    {"Deleted", "trash"},
    {"Spam", "spam"},
    {"Junk", "spam"},
}};

// The folder's label slug: its system label when mapped, else slugify(path).
std::string mailboxSlug(std::string_view path);

// Lower-cases, keeps a-z and 0-9, writes "-" for every other character,
// halves runs of dashes once, trims dashes; "folder" when nothing is left.
std::string slugify(std::string_view path);

// The slug of the parent folder's label, split at the last "/" or else the
// last "."; empty when there is no parent.
std::string parentMailboxSlug(std::string_view path);

// Whether new mail in the folder runs through the filters: not in sent, spam,
// trash or drafts.
bool filtersApplyToMailbox(std::string_view path);

}  // namespace quillmar::sync
