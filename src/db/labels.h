// Labels and their links to messages: the seven system labels every user
// has, the labels that mirror IMAP folders, and the labels users make.
#pragma once

#include "models/label.h"
#include "platform/result.h"
#include "platform/sql/pool.h"

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace quillmar::db {

struct SystemLabel {
    std::string_view name;
    std::string_view slug;
    std::string_view color;
    int sortOrder;
};

inline constexpr std::array<SystemLabel, 7> kSystemLabels{{
    {"Inbox", "inbox", "#03a9f4", 0},
    {"Starred", "starred", "#fbc02d", 1},
    {"Sent", "sent", "#4caf50", 2},
    {"Drafts", "drafts", "#9e9e9e", 3},
    {"All Mail", "all-mail", "#607d8b", 4},
    {"Spam", "spam", "#f44336", 5},
    {"Trash", "trash", "#795548", 6},
}};

inline constexpr std::string_view kFolderLabelColor = "#6366f1";
inline constexpr int kFolderLabelSortOrder = 100;
inline constexpr std::string_view kUserLabelColor = "#6b7280";

// The slug of a user label made from its name: lower-case a-z and 0-9, space
// and underscore as "-", everything else dropped; "label" when nothing is left.
std::string slugifyLabel(std::string_view name);

// Creates the system labels the user lacks; a label already holding a system
// slug is left as it is.
Result<void> ensureSystemLabels(sql::Queryable& q, const std::string& email);

// Ordered by sort order, then name.
Result<std::vector<models::Label>> getLabels(sql::Queryable& q, const std::string& email);

// None and no error when the user has no label with that slug.
Result<std::optional<models::Label>> getLabelBySlug(sql::Queryable& q, const std::string& email,
                                                    const std::string& slug);

// A parent must be one of the same user's labels, else the call fails and
// changes nothing.
Result<int64_t> createLabelForUser(sql::Queryable& q, const std::string& email, const std::string& name,
                                   const std::string& color, std::optional<int64_t> parentID);
Result<int64_t> createLabel(sql::Queryable& q, const std::string& email, const std::string& name,
                            const std::string& slug, const std::string& color, std::optional<int64_t> parentID);
// A system label or another user's label changes nothing and is no error.
Result<void> updateLabel(sql::Queryable& q, const std::string& email, int64_t labelID, const std::string& name,
                         const std::string& color, std::optional<int64_t> parentID);
// Child labels and every message link of them go with it.
Result<void> deleteLabel(sql::Queryable& q, const std::string& email, int64_t labelID);

// Makes sure the label of an IMAP folder exists and, once its parent folder's
// label exists, hangs under it.
Result<void> ensureMailboxLabel(sql::Queryable& q, const std::string& email, const std::string& folderPath,
                                const std::string& slug, const std::string& parentSlug);

// Both the message and the label must belong to the address; otherwise
// nothing changes and no error is reported.
Result<void> insertMessageLabel(sql::Queryable& q, const std::string& email, int64_t messageID, int64_t labelID);
Result<void> removeMessageLabel(sql::Queryable& q, const std::string& email, int64_t messageID, int64_t labelID);
Result<void> removeAllMessageLabels(sql::Queryable& q, const std::string& email, int64_t messageID);

// Whether the message carries the owner's label with that slug.
Result<bool> hasLabel(sql::Queryable& q, std::string_view email, int64_t messageID, std::string_view slug);

// Link writes on the caller's transaction that do not count themselves: the
// caller runs them inside a countedChange over the messages they touch (the
// sync's chunks do, once per chunk). The message and the label are known to
// be the owner's; an existing link is no error.
Result<void> attachLabel(sql::Tx& tx, std::string_view email, int64_t messageID, int64_t labelID);
// The same for several messages and one label.
Result<void> attachLabelRows(sql::Queryable& q, std::string_view email, std::span<const int64_t> messageIDs,
                             int64_t labelID);
Result<void> detachLabel(sql::Tx& tx, std::string_view email, int64_t messageID, int64_t labelID);
// On error the answer is false: callers read it with value_or(false).
Result<bool> hasMessageLabel(sql::Queryable& q, const std::string& email, int64_t messageID, int64_t labelID);

}  // namespace quillmar::db
