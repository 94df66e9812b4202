/*
 * Checks, on plain strings alone, how a folder path becomes a label slug and what hangs on that
 * slug. mailboxSlug gives certain exact paths a system label's slug and puts other paths through
 * the slugify rule. parentMailboxSlug does the same with what stands before the last separator, so
 * "Sent Items/Old" belongs under "sent". filtersApplyToMailbox follows the slug as well, not the
 * spelling of the path.
 */
#include "sync/folder_names.h"

#include <gtest/gtest.h>

#include <string>

namespace quillmar::sync {
namespace {

TEST(MailboxSlug, MappedFoldersShareSystemLabels) {
    struct Case {
        const char* path;
        const char* slug;
    } cases[] = {
        {"INBOX", "inbox"},
        {"Sent", "sent"},
        {"Sent Messages", "sent"},
        {"Sent Items", "sent"},
        {"Drafts", "drafts"},
        {"Trash", "trash"},
        {"Deleted", "trash"},
        {"Spam", "spam"},
        {"Junk", "spam"},
        // Not in the map: the path must match exactly.
        {"INBOX.Sent", "inbox-sent"},
        {"sent items", "sent-items"},
        {"Deleted Items", "deleted-items"},
        {"junk", "junk"},
        {"Inbox", "inbox"},
        {"SENT", "sent"},
    };
    for (const auto& c : cases) EXPECT_EQ(mailboxSlug(c.path), c.slug) << c.path;
}

// The hyphen counts come from a single pass: each character outside a-z and 0-9 becomes a hyphen,
// then each pair of hyphens shrinks to one without a second look. Five hyphens give three (two
// pairs and one left over), four give two. Hyphens at the ends go, and an empty result becomes
// "folder".
TEST(Slugify, FollowsTheFolderSlugRule) {
    struct Case {
        std::string path;
        std::string slug;
    } cases[] = {
        {"Work/Projects 2024", "work-projects-2024"},
        {"[Archive]/Old Mail", "archive-old-mail"},
        {"a -- b", "a--b"},
        {"a---b", "a--b"},
        {"a----b", "a--b"},
        {"a-----b", "a---b"},
        {"a--b", "a-b"},
        {"Ünïcödé", "n-c-d"},
        {"Привет", "folder"},
        {"日本語", "folder"},
        {"", "folder"},
        {"---", "folder"},
        {"  Mixed  Case  ", "mixed-case"},
        {"\xE2\x84\xAA"
         "elvin",
         "kelvin"},  // KELVIN SIGN lower-cases to k
        {"\xC4\xB0"
         "tem",
         "item"},  // capital I with dot lower-cases to i
        {"a\xFF\xFE\xFD"
         "b",
         "a--b"},  // each invalid byte is one character
        {"a\xE2\x82\xFF"
         "b",
         "a--b"},  // a cut-short sequence too
    };
    for (const auto& c : cases) EXPECT_EQ(slugify(c.path), c.slug) << c.path;
}

// A slug is therefore no key for a folder, and the path cannot be recovered from it.
TEST(Slugify, DifferentPathsCanShareOneSlug) {
    EXPECT_EQ(mailboxSlug("A B"), mailboxSlug("A-B"));
    EXPECT_EQ(mailboxSlug("Work.Old"), mailboxSlug("Work/Old"));
}

// With nothing before the separator there is no parent: "/Archive" gives an empty string, not
// slugify's "folder".
TEST(ParentMailboxSlug, SplitsAtTheLastSlashElseTheLastDot) {
    struct Case {
        const char* path;
        const char* parent;
    } cases[] = {
        {"INBOX/Receipts", "inbox"},
        {"INBOX.Receipts", "inbox"},
        {"INBOX.Sent", "inbox"},
        {"Work/Projects 2024", "work"},
        {"Work/Projects/2024", "work-projects"},
        {"Work.Old/v1.2", "work-old"},  // a slash wins over later dots
        {"Sent Items/Old", "sent"},
        {"INBOX", ""},
        {"/Archive", ""},
        {".hidden", ""},
        {"", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(parentMailboxSlug(c.path), c.parent) << c.path;
}

TEST(FiltersApplyToMailbox, SkipsSentSpamTrashAndDrafts) {
    // "Spam!" is skipped because it slugifies to "spam".
    for (const char* path : {"Sent", "Sent Items", "Sent Messages", "Drafts", "Trash", "Deleted", "Spam", "Junk",
                             "sent", "Spam!", "drafts"}) {
        EXPECT_FALSE(filtersApplyToMailbox(path)) << path;
    }
    // "Work/Trash" becomes "work-trash", which is not the trash label's slug.
    for (const char* path : {"INBOX", "INBOX.Sent", "Archive", "Deleted Items", "Work/Trash"}) {
        EXPECT_TRUE(filtersApplyToMailbox(path)) << path;
    }
}

}  // namespace
}  // namespace quillmar::sync
