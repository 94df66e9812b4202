/*
 * Carries out filter actions by changing labels and flags through the connection it is given. The
 * dispatcher picks a handler by the action's type; archive and move to trash queue a server move
 * only after their database writes have succeeded. Failures travel back as results naming the step
 * that failed, and the list runner turns them into log lines. Since each handler works on the same
 * connection, an action sees what earlier actions in the list have already changed.
 */
#include "sync/filter_actions.h"

#include "platform/best_effort.h"

#include "db/labels.h"
#include "db/message_record.h"
#include "db/outbox.h"
#include "models/outbox.h"
#include "platform/log.h"
#include "platform/mime/utf8.h"

#include <fmt/format.h>

#include <optional>
#include <vector>

namespace quillmar::sync {

namespace {

using models::Label;

// Queueing is best effort: the database change stands when the queue write
// fails, and the server is simply not told.
void queueMove(sql::Queryable& q, const std::string& email, std::string_view op, int64_t messageID) {
    logIfFailed(db::enqueueOutbox(q, email, op, std::vector<int64_t>{messageID}, false),
                fmt::format("[filters] {}: queue {} of message {}", email, op, messageID));
}

Result<void> addLabel(sql::Queryable& q, const std::string& email, int64_t messageID, const std::string& value) {
    // The slug is the label's identity here, so "Work" and "work!" both give "work" and share one
    // label, which keeps the name and colour it was first created with.
    const std::string slug = slugifyLabel(value);
    auto found = db::getLabelBySlug(q, email, slug);
    // A failed query and an absent label are different outcomes: the outer result holds the error,
    // the inner optional tells whether a row exists.
    if (!found) return failWith(fmt::format("lookup label {}: ", slug), found.error());
    if (!*found) {
        auto created = db::createLabel(q, email, value, slug, pickColor(value), std::nullopt);
        // A duplicate means another run made the same label a moment ago:
        // the look-up below finds it.
        if (!created && !created.error().is(ErrorKind::DuplicateKey))
            return failWith(fmt::format("create label {}: ", slug), created.error());
        // This second look-up runs after a successful create as well, so both paths take the id
        // from the stored row.
        found = db::getLabelBySlug(q, email, slug);
        if (!found) return failWith(fmt::format("label {} not found after create: ", slug), found.error());
        if (!*found) return fail(fmt::format("label {} not found after create", slug));
    }
    return db::insertMessageLabel(q, email, messageID, (*found)->id);
}

// A failed look-up counts as "not spam", so the caller then goes on with an ordinary archive.
bool carriesSpamLabel(sql::Queryable& q, const std::string& email, int64_t messageID) {
    auto spam = db::getLabelBySlug(q, email, "spam");
    if (!spam || !*spam) return false;
    auto has = db::hasMessageLabel(q, email, messageID, (*spam)->id);
    return has && *has;
}

// Having no inbox label, or a message that is not in the inbox, counts as success with nothing
// changed. Running the action again on a message already archived this way therefore queues no
// second move.
Result<void> archive(sql::Queryable& q, const std::string& email, int64_t messageID) {
    auto inbox = db::getLabelBySlug(q, email, "inbox");
    if (!inbox) return failWith("lookup inbox label: ", inbox.error());
    if (!*inbox) return {};
    auto inInbox = db::hasMessageLabel(q, email, messageID, (*inbox)->id);
    if (!inInbox) return failWith("check inbox label: ", inInbox.error());
    if (!*inInbox) return {};
    if (auto r = db::removeMessageLabel(q, email, messageID, (*inbox)->id); !r)
        return failWith("remove inbox label: ", r.error());

    // Spam leaves the inbox but stays in the spam view: no archived flag, no move.
    if (carriesSpamLabel(q, email, messageID)) return db::markMessageRead(q, email, messageID, true);

    if (auto r = db::markMessageRead(q, email, messageID, true); !r) return failWith("mark read: ", r.error());
    if (auto r = db::setMessageArchived(q, email, messageID, true); !r) return failWith("set archived: ", r.error());
    // Queued last, so that a failed write above returns before the server is told of a move.
    queueMove(q, email, models::kOpMoveToArchive, messageID);
    return {};
}

// Removes every label before adding trash; in the other order the removal would take the new trash
// label away again.
Result<void> moveToTrash(sql::Queryable& q, const std::string& email, int64_t messageID) {
    if (auto r = db::removeAllMessageLabels(q, email, messageID); !r) return failWith("remove labels: ", r.error());
    auto trash = db::getLabelBySlug(q, email, "trash");
    if (!trash) return failWith("lookup trash label: ", trash.error());
    if (!*trash) return fail("trash label not found");
    if (auto r = db::insertMessageLabel(q, email, messageID, (*trash)->id); !r)
        return failWith("insert trash label: ", r.error());
    queueMove(q, email, models::kOpMoveToTrash, messageID);
    return {};
}

// Adds the "starred" label, whereas the mark_starred action goes through setMessageStarred. Unlike
// a missing inbox label in archive, a missing label here is an error.
Result<void> markImportant(sql::Queryable& q, const std::string& email, int64_t messageID) {
    auto starred = db::getLabelBySlug(q, email, "starred");
    if (!starred) return failWith("lookup starred label: ", starred.error());
    if (!*starred) return fail("starred label not found");
    return db::insertMessageLabel(q, email, messageID, (*starred)->id);
}

}  // namespace

// Builds the slug in one pass and trims it afterwards. "Café 2024!" is lower-cased, "é" and the
// space after it share one "-", and "!" adds another, giving "caf-2024-", which is trimmed to
// "caf-2024".
std::string slugifyLabel(std::string_view name) {
    // Trimming white space first would change nothing: white space at either
    // end becomes "-" and "-" is trimmed at the end.
    const std::string lower = mime::lowerUtf8(name);
    std::string slug;
    // Each character adds at most one byte, so the lower-cased length is always enough.
    slug.reserve(lower.size());
    for (size_t pos = 0; pos < lower.size();) {
        const mime::Utf8Char c = mime::readUtf8(lower, pos);
        pos += c.length;
        // The ranges are tested on the decoded code point, so only ASCII gets through and the
        // narrowing to char below loses nothing.
        const bool keep = c.valid && ((c.code >= 'a' && c.code <= 'z') || (c.code >= '0' && c.code <= '9'));
        if (keep) {
            slug += static_cast<char>(c.code);
        } else if (slug.empty() || slug.back() != '-') {
            slug += '-';
        }
    }
    const size_t first = slug.find_first_not_of('-');
    // Reached for an empty name and for one without a usable character: "!!!" collapses to a
    // single "-", which leaves nothing after trimming.
    if (first == std::string::npos) return {};
    const size_t last = slug.find_last_not_of('-');
    return slug.substr(first, last - first + 1);
}

// The same name always gets the same colour. For "Work" the sum is 87 + 111 + 114 + 107 = 419, and
// 419 modulo 15 is 14, the last palette entry. Case counts, since the name is not lower-cased
// first. Reordering or resizing the palette changes the colours that later labels get.
std::string pickColor(std::string_view name) {
    uint64_t sum = 0;
    for (size_t pos = 0; pos < name.size();) {
        const mime::Utf8Char c = mime::readUtf8(name, pos);
        sum += c.valid ? c.code : 0xFFFD;
        pos += c.length;
    }
    return std::string(kColorPalette[sum % kColorPalette.size()]);
}

// Types are compared exactly, including case. Only the label action receives the value; for the
// others it is ignored.
Result<void> executeAction(sql::Queryable& q, const std::string& email, int64_t messageID, const FilterAction& action) {
    const std::string_view type = action.type;
    if (type == "label") return addLabel(q, email, messageID, action.value);
    if (type == "archive") return archive(q, email, messageID);
    if (type == "mark_read") return db::markMessageRead(q, email, messageID, true);
    if (type == "mark_starred") return db::setMessageStarred(q, email, messageID, true);
    if (type == "move_to_trash") return moveToTrash(q, email, messageID);
    if (type == "mark_important") return markImportant(q, email, messageID);
    return fail(fmt::format("unknown action type: {}", action.type));
}

void executeFilterActions(sql::Queryable& q, const std::string& email, int64_t messageID,
                          std::span<const FilterAction> actions) {
    // Order matters: a label added before move_to_trash is removed by it, while one added after it
    // stays.
    for (const auto& action : actions) {
        if (auto r = executeAction(q, email, messageID, action); !r)
            log::line("[filters] {}: action {} failed for message {}: {}", email, action.type, messageID,
                      r.error().message);
    }
}

}  // namespace quillmar::sync
