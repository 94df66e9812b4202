// Meeting invitations of messages: the loader the message views use, which
// probes a message once when its text suggests an invitation the import did
// not find, and the routes that answer an invitation's card: its lookup and
// the Accept / Tentative / Decline reply to the organizer.
#pragma once

#include "config/config.h"
#include "models/invite.h"
#include "models/message.h"
#include "platform/http/request.h"
#include "platform/http/response.h"
#include "platform/task_group.h"
#include "platform/tmpl/value.h"
#include "server/handlers/change_events.h"
#include "server/handlers/compose.h"
#include "services/context.h"
#include "smtp/sender.h"

#include <atomic>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace quillmar::handlers {

// Whether the subject or a body names an invitation or a meeting link.
bool mentionsInvitation(std::string_view subject, std::string_view html, std::string_view text);

// The message's invitation, or none; never fails (problems are logged). With
// `allowProbe` a message that mentions an invitation and was never probed is
// fetched from the mail server once. `loaded` is the message when the caller
// has read it already (its bodies can be megabytes).
std::optional<models::MessageInvite> loadInvite(const config::Config& cfg, const std::string& email, int64_t messageID,
                                                bool allowProbe, const models::Message* loaded = nullptr);

// The card's fields for the message template: "Method", "Summary", "StartAt",
// "EndAt", "AllDay", "Location", "OrganizerEmail", "OrganizerName", "RRule",
// "RSVPStatus", "RepliedAt", "MessageID".
tmpl::Value inviteValue(const models::MessageInvite& invite);

class InviteHandler {
public:
    // Sent copies of replies run in `tasks`; without one the handler keeps its own.
    InviteHandler(const config::Config& cfg, HubRef hub, SentCopy sentCopy, smtp::SenderOptions senderOptions = {},
                  services::Clock now = services::systemClock(), std::shared_ptr<TaskGroup> tasks = nullptr);

    void get(http::Request& req, http::Response& res);
    void rsvp(http::Request& req, http::Response& res);

    // Sent-folder appends still running, for tests that wait for them.
    int pendingSentCopies() const { return copies_->load(); }

private:
    const config::Config& cfg_;
    HubRef hub_;
    SentCopy sentCopy_;
    smtp::Sender sender_;
    services::Clock now_;
    std::shared_ptr<std::atomic<int>> copies_;
    std::shared_ptr<TaskGroup> tasks_;
};

}  // namespace quillmar::handlers
