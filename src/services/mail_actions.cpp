/*
 * Applies changes to one mailbox's messages and labels through the db functions and publishes one
 * event for each call that succeeds. Star, read state, archive and trash hand the db function a
 * step that queues the matching IMAP operation; the spam and label calls pass no step from here.
 * Checks on the input come before the write, and a failure returns at once, so the event is the
 * last thing a method does. The mailbox address is fixed at construction, and no method keeps
 * anything for the next.
 */
#include "services/mail_actions.h"

#include "db/bulk.h"
#include "db/labels.h"
#include "db/message_record.h"
#include "db/outbox.h"
#include "db/spam_marking.h"

#include <nlohmann/json.hpp>

#include <cctype>
#include <vector>

namespace quillmar::services {
namespace {

// The IMAP change that follows the store's, queued in the store's transaction
// so that the server follows or the change fails whole.
db::TxStep queue(const std::string& email, std::string_view op, std::span<const int64_t> ids, bool flag) {
    // The step runs later, inside the db call, so it owns copies of everything: `op` and `ids`
    // arrive as views and may point at a caller's local array.
    return [=, op = std::string(op), ids = std::vector<int64_t>(ids.begin(), ids.end())](sql::Queryable& q) {
        return db::enqueueOutbox(q, email, op, ids, flag);
    };
}

// Folds the two levels of the lookup into one result, so the caller holds either a message or a
// failure.
Result<models::Message> existing(sql::Queryable& q, const std::string& email, int64_t id) {
    auto msg = db::getMessage(q, email, id);
    if (!msg) return std::unexpected(wrap("read message: ", msg.error()));
    if (!*msg) return fail("Message not found", ErrorKind::NotFound);
    return std::move(**msg);
}

// Walks from the proposed parent up to the root and refuses when it meets the label itself. With 1
// above 2 above 3, moving 1 under 3 visits 3, 2 and 1 and is refused; moving 3 under 1 visits only
// 1 and is allowed. A new label has `self` 0 and no descendants, so it is enough that the parent
// exists.
bool parentAllowed(const std::vector<models::Label>& labels, int64_t parent, int64_t self) {
    auto find = [&](int64_t id) -> const models::Label* {
        for (const auto& l : labels)
            if (l.id == id) return &l;
        return nullptr;
    };
    const models::Label* at = find(parent);
    if (!at) return false;
    if (self == 0) return true;
    // Bounded by the number of labels, so that a cycle already stored ends the walk.
    for (size_t steps = 0; at && steps <= labels.size(); ++steps) {
        if (at->id == self) return false;
        // A parent id that is not in the list ends the walk as a root does.
        at = at->parentID ? find(*at->parentID) : nullptr;
    }
    return true;
}

}  // namespace

bool isLabelColor(std::string_view color) {
    // The size is tested first, so color[0] exists even for an empty text.
    if (color.size() != 7 || color[0] != '#') return false;
    // isxdigit is undefined for negative values, which a plain char may hold; the cast keeps bytes
    // above 127 in range.
    for (char c : color.substr(1))
        if (!std::isxdigit(static_cast<unsigned char>(c))) return false;
    return true;
}

void publishLabelsChanged(sync::EventSink& events, const std::string& email, nlohmann::json data) {
    // `data` is this call's own copy and must be a JSON object; an "email" already in it is
    // overwritten.
    data["email"] = email;
    events.publish(email, "labels_changed", data);
}

// The ids go out as the caller gave them, not narrowed to the messages the store really changed.
void MailActions::announce(std::string_view action, std::span<const int64_t> ids) {
    publishLabelsChanged(c_.events, email_,
                         {{"action", action}, {"messageIds", std::vector<int64_t>(ids.begin(), ids.end())}});
}

Result<bool> MailActions::toggleStar(int64_t id) {
    const int64_t one[] = {id};
    // Read, flipped and queued in one transaction: two toggles that meet each
    // flip what the other left, and each queues the value it stored.
    auto starred = db::toggleMessageStarred(c_.db, email_, id, [&](sql::Queryable& q, bool now) {
        return db::enqueueOutbox(q, email_, "set_flagged", std::vector<int64_t>{id}, now);
    });
    // The outer result tells of a failed transaction, the inner one of a message that isn't there,
    // so both are tested before the value is read.
    if (!starred) return std::unexpected(starred.error());
    if (!*starred) return fail("Message not found", ErrorKind::NotFound);
    announce("star", one);
    return **starred;
}

Result<void> MailActions::markRead(int64_t id, bool read) {
    const int64_t one[] = {id};
    if (auto r = db::markMessageRead(c_.db, email_, id, read, queue(email_, "set_seen", one, read)); !r) return r;
    announce("mark_read", one);
    return {};
}

Result<void> MailActions::archive(int64_t id) {
    const int64_t one[] = {id};
    // The flag has a meaning for "set_seen" and "set_flagged"; the two moves pass a fixed false.
    if (auto r = db::archiveMessage(c_.db, email_, id, queue(email_, "move_to_archive", one, false)); !r) return r;
    announce("archive", one);
    return {};
}

// One action has different names on its way: the store deletes, the IMAP operation moves to trash,
// and the pages are told "delete".
Result<void> MailActions::trash(int64_t id) {
    const int64_t one[] = {id};
    if (auto r = db::deleteMessage(c_.db, email_, id, queue(email_, "move_to_trash", one, false)); !r) return r;
    announce("delete", one);
    return {};
}

// The message is read first because the marking needs its sender. A missing message or an empty
// sender address ends the call before any write.
Result<void> MailActions::markSpam(int64_t id) {
    auto msg = existing(c_.db, email_, id);
    if (!msg) return std::unexpected(msg.error());
    auto sender = db::senderAddress(msg->fromAddress);
    if (sender.empty()) return fail("Could not determine sender email", ErrorKind::Invalid);
    if (auto r = db::markMessageSpam(c_.db, email_, id, sender); !r) return r;
    const int64_t one[] = {id};
    announce("spam", one);
    return {};
}

Result<void> MailActions::archiveAll(std::span<const int64_t> ids) {
    // The same ids serve the store, the queued step and the event. An empty selection is not
    // singled out and takes the same path.
    if (auto r = db::bulkArchiveMessages(c_.db, email_, ids, queue(email_, "move_to_archive", ids, false)); !r)
        return r;
    announce("archive", ids);
    return {};
}

Result<void> MailActions::trashAll(std::span<const int64_t> ids) {
    if (auto r = db::bulkDeleteMessages(c_.db, email_, ids, queue(email_, "move_to_trash", ids, false)); !r) return r;
    announce("delete", ids);
    return {};
}

Result<void> MailActions::markReadAll(std::span<const int64_t> ids, bool read) {
    if (auto r = db::bulkMarkRead(c_.db, email_, ids, read, queue(email_, "set_seen", ids, read)); !r) return r;
    announce("mark_read", ids);
    return {};
}

Result<void> MailActions::addLabel(std::span<const int64_t> ids, int64_t labelID) {
    if (auto r = db::bulkAddLabel(c_.db, email_, ids, labelID); !r) return r;
    // The event carries the action and the message ids but not the label's id.
    announce("label_add", ids);
    return {};
}

Result<void> MailActions::removeLabel(std::span<const int64_t> ids, int64_t labelID) {
    if (auto r = db::bulkRemoveLabel(c_.db, email_, ids, labelID); !r) return r;
    announce("label_remove", ids);
    return {};
}

Result<void> MailActions::markNotSpam(std::span<const int64_t> ids) {
    std::vector<db::HamMessage> found;
    // All messages are read before anything is written, so a failed read leaves the store
    // unchanged. With ids 4, 5 and 6 and no message 5, the store gets 4 and 6, while the event
    // still lists all three.
    for (int64_t id : ids) {
        auto msg = db::getMessage(c_.db, email_, id);
        if (!msg) return std::unexpected(wrap("read message: ", msg.error()));
        // An empty sender address is passed on here, where markSpam would refuse it.
        if (*msg) found.push_back({id, db::senderAddress((*msg)->fromAddress)});
    }
    if (auto r = db::markMessagesHam(c_.db, email_, found); !r) return r;
    announce("ham", ids);
    return {};
}

Result<void> MailActions::checkColorAndParent(const LabelInput& label) {
    if (!isLabelColor(label.color)) return fail("Invalid color", ErrorKind::Invalid);
    // The labels are loaded only when there is a parent to check against them.
    if (!label.parentID) return {};
    auto labels = db::getLabels(c_.db, email_);
    if (!labels) return std::unexpected(wrap("load labels: ", labels.error()));
    if (!parentAllowed(*labels, *label.parentID, label.id)) return fail("Invalid parent label", ErrorKind::Invalid);
    return {};
}

Result<int64_t> MailActions::createLabel(LabelInput label) {
    // An id sent by the caller is dropped, as parentAllowed takes 0 for a new label and then skips
    // the walk.
    label.id = 0;
    if (label.name.empty()) return fail("Name is required", ErrorKind::Invalid);
    if (auto r = checkColorAndParent(label); !r) return std::unexpected(r.error());
    auto id = db::createLabelForUser(c_.db, email_, label.name, label.color, label.parentID);
    if (!id) return id;
    publishLabelsChanged(c_.events, email_, {{"action", "label_create"}, {"label", label.name}});
    return id;
}

Result<void> MailActions::updateLabel(const LabelInput& label) {
    // Id 0 must not get through: parentAllowed would take the label for a new one and miss a
    // cycle.
    if (label.id == 0 || label.name.empty()) return fail("ID and name are required", ErrorKind::Invalid);
    if (auto r = checkColorAndParent(label); !r) return r;
    if (auto r = db::updateLabel(c_.db, email_, label.id, label.name, label.color, label.parentID); !r) return r;
    publishLabelsChanged(c_.events, email_, {{"action", "label_update"}, {"labelId", label.id}});
    return {};
}

Result<void> MailActions::deleteLabel(int64_t id) {
    if (id == 0) return fail("Invalid label ID", ErrorKind::Invalid);
    if (auto r = db::deleteLabel(c_.db, email_, id); !r) return r;
    publishLabelsChanged(c_.events, email_, {{"action", "label_delete"}, {"labelId", id}});
    return {};
}

}  // namespace quillmar::services
