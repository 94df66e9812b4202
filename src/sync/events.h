// Where live events go (new_message, labels_changed, sync_progress,
// imap_auth_failed, ...): one sink interface for every publisher, the mail
// engine's tasks and the handlers alike; the application's event hub is the
// sink they reach. And the one form of the new_message event.
#pragma once

#include "models/message.h"

#include <nlohmann/json.hpp>

#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace quillmar::sync {

class EventSink {
public:
    virtual ~EventSink() = default;
    // Must be cheap and must never block on a slow reader: it is called
    // between two IMAP commands of the real-time loop and from request threads.
    virtual void publish(const std::string& email, const std::string& type, const nlohmann::json& data) = 0;
};

// How a publisher holds its sink; none publishes nothing.
using EventSinkRef = std::shared_ptr<EventSink>;

// Publishes into the target while it lives and into nothing once it is gone:
// for producers on other threads that may outlive the sink while the process stops.
EventSinkRef weakSink(std::weak_ptr<EventSink> target);

// A sink over a function (adapters and tests).
using PublishFunction =
    std::function<void(const std::string& email, const std::string& type, const nlohmann::json& data)>;
EventSinkRef sinkOf(PublishFunction publish);

// The new_message event of a list row, for the live event and the stream's
// catch-up alike: {"id","subject","from","fromName","email","internalDate" (UTC
// text of the arrival, else of the Date header; "" for neither),"isRead",
// "isStarred","isSpam","isArchived","hasAttachments","labels","spamScore"}.
nlohmann::json newMessagePayload(const models::MessageListItem& row, const std::string& email);

// The row back from such an event; none when it is not one.
std::optional<models::MessageListItem> newMessageRow(const nlohmann::json& payload);

}  // namespace quillmar::sync
