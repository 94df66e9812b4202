// Where live events go (new_message, labels_changed, sync_progress,
// imap_auth_failed, ...): one sink interface for every publisher, the mail
// engine's tasks and the handlers alike; the application's event hub is the
// sink they reach. And the one form of the new_message event.
#pragma once

#include "models/message.h"
#include "platform/result.h"
#include "platform/sql/pool.h"

#include <nlohmann/json.hpp>

#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace quillmar::sync {

// Writes one event for the other nodes in the caller's transaction, so that
// it commits with the change it announces, or not at all.
using Parker = std::function<Result<void>(sql::Queryable& tx, const std::string& type, const nlohmann::json& data)>;

class EventSink {
public:
    virtual ~EventSink() = default;
    // Must be cheap and must never block on a slow reader: it is called
    // between two IMAP commands of the real-time loop and from request threads.
    virtual void publish(const std::string& email, const std::string& type, const nlohmann::json& data) = 0;
    // When `email`'s events would now be parked for another node's streams
    // rather than delivered in this process, the parker that does it in a
    // transaction: a node killed between a commit and its publish would
    // lose the event. None when they are delivered here (a reconnecting
    // stream catches up on what a dead process did not deliver).
    virtual std::optional<Parker> parkerFor(const std::string& email) {
        (void)email;
        return std::nullopt;
    }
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
