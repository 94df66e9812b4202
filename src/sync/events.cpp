/*
 * Delivers live events through two small sink adapters and translates list rows to and from the
 * new_message event. One adapter holds its target weakly and looks it up again on each call, while
 * the other passes events to a stored function. The payload writer and reader use the same keys,
 * so a change to a key or its type on one side has to be made on the other. The reader insists on
 * an integer id alone and fills whatever else is absent or of the wrong kind with defaults.
 */
#include "sync/events.h"

#include "platform/timeutil.h"

#include <type_traits>

namespace quillmar::sync {
namespace {

using nlohmann::json;

class WeakSink final : public EventSink {
public:
    explicit WeakSink(std::weak_ptr<EventSink> target) : target_(std::move(target)) {}
    void publish(const std::string& email, const std::string& type, const json& data) override {
        // The lock yields an owning pointer, so the target cannot be destroyed by another thread
        // halfway through the call; once it is gone, the event is dropped silently.
        if (auto live = target_.lock()) live->publish(email, type, data);
    }
    std::optional<Parker> parkerFor(const std::string& email) override {
        auto live = target_.lock();
        // A vanished target answers like a sink that delivers locally: there is no parker.
        return live ? live->parkerFor(email) : std::nullopt;
    }

private:
    std::weak_ptr<EventSink> target_;
};

class FunctionSink final : public EventSink {
public:
    explicit FunctionSink(PublishFunction fn) : fn_(std::move(fn)) {}
    void publish(const std::string& email, const std::string& type, const json& data) override {
        // Calling an empty std::function would throw, so a sink made from one swallows its events.
        if (fn_) fn_(email, type, data);
    }

private:
    PublishFunction fn_;
};

// Reads one key without ever throwing: a missing key or a value of another JSON kind gives the
// fallback, and nothing is converted. The text "1" does not become a number, nor does 1 become
// true.
template <class T>
T valueOr(const json& j, const char* key, T fallback) {
    auto it = j.find(key);
    if (it == j.end()) return fallback;
    if constexpr (std::is_same_v<T, bool>) {
        return it->is_boolean() ? it->get<bool>() : fallback;
    } else if constexpr (std::is_same_v<T, std::string>) {
        return it->is_string() ? it->get<std::string>() : fallback;
    } else {
        // A number written as 3.0 is a float to the JSON library and so gives the fallback too.
        return it->is_number_integer() ? it->get<T>() : fallback;
    }
}

}  // namespace

EventSinkRef weakSink(std::weak_ptr<EventSink> target) { return std::make_shared<WeakSink>(std::move(target)); }

EventSinkRef sinkOf(PublishFunction publish) { return std::make_shared<FunctionSink>(std::move(publish)); }

json newMessagePayload(const models::MessageListItem& row, const std::string& email) {
    json labels = json::array();
    for (const auto& l : row.labels)
        labels.push_back({{"id", l.id}, {"name", l.name}, {"slug", l.slug}, {"color", l.color}});
    // The arrival time wins over the Date header, and the event does not say which one was used.
    // Reading the event back therefore puts either into internalDate and leaves date unset.
    const auto& when = row.internalDate ? row.internalDate : row.date;
    return {
        {"id", row.id},
        {"subject", row.subject},
        {"from", row.fromAddress},
        {"fromName", row.fromName},
        {"email", email},
        {"internalDate", when ? timeutil::formatUtc(*when) : std::string()},
        {"isRead", row.isRead},
        {"isStarred", row.isStarred},
        {"isSpam", row.isSpam},
        {"isArchived", row.isArchived},
        {"hasAttachments", row.hasAttachments},
        {"labels", std::move(labels)},
        {"spamScore", row.spamScore ? json(*row.spamScore) : json(nullptr)},
    };
}

std::optional<models::MessageListItem> newMessageRow(const json& payload) {
    // The kind of the payload is tested first, because the lookups that follow need an object.
    if (!payload.is_object() || !payload.contains("id") || !payload["id"].is_number_integer()) return std::nullopt;
    models::MessageListItem row;
    row.id = payload["id"].get<int64_t>();
    row.email = valueOr<std::string>(payload, "email", "");
    row.subject = valueOr<std::string>(payload, "subject", "");
    row.fromAddress = valueOr<std::string>(payload, "from", "");
    row.fromName = valueOr<std::string>(payload, "fromName", "");
    if (auto when = timeutil::parseRfc3339(valueOr<std::string>(payload, "internalDate", ""))) row.internalDate = *when;
    row.isRead = valueOr(payload, "isRead", false);
    row.isStarred = valueOr(payload, "isStarred", false);
    row.isSpam = valueOr(payload, "isSpam", false);
    row.isArchived = valueOr(payload, "isArchived", false);
    row.hasAttachments = valueOr(payload, "hasAttachments", false);
    // The writer sends null for a message without a score; null is not an integer, so the score
    // stays unset instead of turning into 0.
    if (auto s = payload.find("spamScore"); s != payload.end() && s->is_number_integer()) row.spamScore = s->get<int>();
    if (auto ls = payload.find("labels"); ls != payload.end() && ls->is_array()) {
        for (const auto& l : *ls) {
            // One malformed label is skipped without losing the row or the other labels.
            if (!l.is_object()) continue;
            models::Label label;
            label.id = valueOr<int64_t>(l, "id", 0);
            label.name = valueOr<std::string>(l, "name", "");
            label.slug = valueOr<std::string>(l, "slug", "");
            label.color = valueOr<std::string>(l, "color", "");
            row.labels.push_back(std::move(label));
        }
    }
    return row;
}

}  // namespace quillmar::sync
