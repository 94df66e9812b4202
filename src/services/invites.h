// The account's answer to a meeting invitation: stored on the invitation and
// mirrored into the account's "Invites" calendar, where an accepted or
// tentative invitation is an event and a declined one is none.
#pragma once

#include "models/invite.h"
#include "platform/result.h"
#include "services/context.h"

#include <chrono>
#include <string>
#include <string_view>

namespace quillmar::services {

// "accepted", "declined" or "tentative" for the page's actions (any case,
// spaces around); empty for anything else.
std::string statusFromAction(std::string_view action);

// The attendees ("Attendees:", "- name <address>" lines and an empty line),
// then the invitation's description.
std::string inviteEventDescription(const models::MessageInvite& invite);

class InviteService {
public:
    explicit InviteService(Context ctx) : ctx_(ctx) {}

    // Both the answer and the calendar change land, or neither.
    Result<void> recordAnswer(const std::string& account, const models::MessageInvite& invite,
                              const std::string& status, std::chrono::sys_seconds repliedAt);

private:
    Context ctx_;
};

}  // namespace quillmar::services
