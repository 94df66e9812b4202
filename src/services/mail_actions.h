// The user's changes to the messages and labels of one mailbox: star, read,
// archive, trash, spam and not spam, on one message or a selection, and the
// making, changing and deleting of labels. Each change is written to the
// store together with the IMAP change that mirrors it, in one transaction,
// and then announced to the mailbox's open pages as `labels_changed`; a
// change that fails announces nothing.
#pragma once

#include "platform/result.h"
#include "services/context.h"

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace quillmar::services {

// A colour a label may be stored with: "#" and six hex digits.
bool isLabelColor(std::string_view color);

// Tells every open page of the mailbox that its messages or labels changed;
// `data` gains the "email" key.
void publishLabelsChanged(sync::EventSink& events, const std::string& email, nlohmann::json data);

struct LabelInput {
    int64_t id = 0;  // 0 for a new label
    std::string name;
    std::string color;
    std::optional<int64_t> parentID;
};

class MailActions {
public:
    // `email` is the mailbox acted on (the delegator's when acting for another user).
    MailActions(Context c, std::string email) : c_(std::move(c)), email_(std::move(email)) {}

    // One message; NotFound when the mailbox has no such message.
    Result<bool> toggleStar(int64_t id);  // the new state
    Result<void> markRead(int64_t id, bool read);
    Result<void> archive(int64_t id);
    Result<void> trash(int64_t id);
    // Invalid when the sender's address cannot be told.
    Result<void> markSpam(int64_t id);

    // A selection: one transaction, one queued IMAP change and one event
    // whatever its size. Ids the mailbox lacks change nothing.
    Result<void> archiveAll(std::span<const int64_t> ids);
    Result<void> trashAll(std::span<const int64_t> ids);
    Result<void> markReadAll(std::span<const int64_t> ids, bool read);
    Result<void> addLabel(std::span<const int64_t> ids, int64_t labelID);
    Result<void> removeLabel(std::span<const int64_t> ids, int64_t labelID);
    Result<void> markNotSpam(std::span<const int64_t> ids);

    // Labels; Invalid for a colour or parent the label may not have (a parent
    // must be one of the mailbox's labels, and never the label itself or one
    // of its descendants).
    Result<int64_t> createLabel(LabelInput label);
    Result<void> updateLabel(const LabelInput& label);
    Result<void> deleteLabel(int64_t id);

private:
    void announce(std::string_view action, std::span<const int64_t> ids);
    Result<void> checkColorAndParent(const LabelInput& label);

    Context c_;
    std::string email_;
};

}  // namespace quillmar::services
