/*
 * Runs a user's active filters on one message, either at the caller's request or for each message
 * in the inbox. Each filter passes through decoding its conditions, matching, decoding its actions
 * and running them. A filter that cannot be decoded is logged and skipped, so it does not hold up
 * the rest. The inbox run rebuilds the facts to match from the stored message and gives every
 * message its own transaction, so an error in one does not end the run.
 */
#include "sync/filters.h"

#include "db/bulk.h"
#include "db/filters.h"
#include "db/message_record.h"
#include "db/transaction.h"
#include "platform/log.h"

#include <nlohmann/json.hpp>

namespace quillmar::sync {

// Keeps only success or failure, for callers that do not need to know whether a filter matched.
// Just a failure to load the filters is reported as an error.
Result<void> applyFilters(sql::Queryable& q, const std::string& email, int64_t dbMessageID,
                          const ParsedMessage& parsed) {
    auto ran = applyMatchingFilters(q, email, dbMessageID, parsed);
    if (!ran) return std::unexpected(ran.error());
    return {};
}

Result<bool> applyMatchingFilters(sql::Queryable& q, const std::string& email, int64_t dbMessageID,
                                  const ParsedMessage& parsed) {
    auto filters = db::getFilters(q, email);
    if (!filters) return failWith("load filters: ", filters.error());

    bool matched = false;
    // Shared by all filters of this message. It reads the facts passed in, not the database, so a
    // later filter still sees the message as it was before earlier filters acted on it.
    MatchTexts texts(parsed);
    for (const auto& filter : *filters) {
        if (!filter.isActive) continue;
        auto conditions = decodeConditions(filter.conditions);
        if (!conditions) {
            log::line("[filters] {}: failed to parse conditions for filter {}: {}", email, filter.id,
                      conditions.error().message);
            continue;
        }
        if (!matchesFilter(*conditions, texts)) continue;
        // Decoded only after a match, so broken actions are logged only for messages that the
        // filter would have applied to.
        auto actions = decodeActions(filter.actions);
        if (!actions) {
            log::line("[filters] {}: failed to parse actions for filter {}: {}", email, filter.id,
                      actions.error().message);
            continue;
        }
        executeFilterActions(q, email, dbMessageID, *actions);
        // Means that a filter matched and its actions were attempted: failed actions are only
        // logged, and an empty action list counts as well.
        matched = true;
    }
    return matched;
}

Result<InboxFilterRun> runFiltersOnInbox(sql::Queryable& q, const std::string& email) {
    // The ids are collected up front, so actions that take messages out of the inbox do not
    // disturb the loop.
    auto ids = db::getAllMessageIDsByLabel(q, email, "inbox");
    if (!ids) return failWith("get inbox message ids: ", ids.error());

    InboxFilterRun run;
    // Counts every message found in the inbox, including those that fail to load or to be filtered
    // below.
    run.processed = static_cast<int64_t>(ids->size());
    for (int64_t id : *ids) {
        auto message = db::getMessage(q, email, id);
        // A message can be gone by the time its turn comes; that is logged like a load error and
        // the run goes on.
        if (!message || !*message) {
            log::line("[filters] {}: error loading message {} for filter run: {}", email, id,
                      message ? std::string("not found") : message.error().message);
            continue;
        }
        // The message's changes and their queued IMAP moves land together.
        auto ran = db::inTransaction(
            q, [&](sql::Queryable& tx) { return applyMatchingFilters(tx, email, id, parsedFromMessage(**message)); });
        if (!ran) {
            log::line("[filters] {}: error applying filters to message {}: {}", email, id, ran.error().message);
            continue;
        }
        if (*ran) ++run.matched;
    }
    return run;
}

// Here the bodies and the attachment flag come from the stored message, so conditions on them can
// match in an inbox run.
ParsedMessage parsedFromMessage(const models::Message& message) {
    ParsedMessage p;
    p.fromAddress = message.fromAddress;
    p.fromName = message.fromName;
    p.toAddresses = addressesFromJSON(message.toAddress);
    p.subject = message.subject;
    p.bodyText = message.bodyText;
    p.bodyHTML = message.bodyHTML;
    p.hasAttachments = message.hasAttachments;
    return p;
}

// Takes the addresses out of a stored JSON list, all or nothing: one element of the wrong kind
// gives an empty list, even if earlier ones were readable. A null element, or one without an
// address, keeps its place as an empty text, so a list of one address and one null gives two
// entries.
std::vector<std::string> addressesFromJSON(std::string_view text) {
    if (text.empty() || text == "[]") return {};
    const auto parsed = nlohmann::json::parse(text, nullptr, false);
    // Null is let through because looping over it yields no elements, which gives the empty list.
    if (parsed.is_discarded() || !(parsed.is_array() || parsed.is_null())) return {};
    std::vector<std::string> out;
    for (const auto& element : parsed) {
        if (element.is_null()) {
            out.emplace_back();
            continue;
        }
        if (!element.is_object()) return {};
        auto it = element.find("address");
        if (it == element.end() || it->is_null()) {
            out.emplace_back();
        } else if (it->is_string()) {
            out.push_back(it->get<std::string>());
        } else {
            return {};
        }
        // A name of the wrong kind spoils the whole list just as an address would.
        if (auto name = element.find("name"); name != element.end() && !name->is_null() && !name->is_string())
            return {};
    }
    return out;
}

}  // namespace quillmar::sync
