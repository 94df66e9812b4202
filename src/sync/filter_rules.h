// What a mail filter's conditions and actions texts hold, and how conditions
// are tested against a message. Pure functions: nothing here touches the
// database.
#pragma once

#include "platform/result.h"

#include <nlohmann/json_fwd.hpp>

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace quillmar::sync {

// The facts of one message that conditions test, filled by the caller. At
// ingest only the envelope is known: bodies empty, no attachments.
struct ParsedMessage {
    std::string fromAddress;
    std::string fromName;                  // empty when none
    std::vector<std::string> toAddresses;  // the To header's addresses in order, no names, no Cc/Bcc
    std::string subject;
    std::string bodyText;
    std::string bodyHTML;
    bool hasAttachments = false;
};

// Fields: from, to, subject, body, has_attachment. Operators: equals,
// contains, not_contains, starts_with, ends_with.
struct FilterCondition {
    std::string field;
    std::string op;  // JSON key "operator"
    std::string value;
};

// Types: label, archive, mark_read, mark_starred, move_to_trash,
// mark_important. `value` is the label name of `label` and unused otherwise.
struct FilterAction {
    std::string type;
    std::string value;
};

// All three keys are written.
void to_json(nlohmann::json& j, const FilterCondition& c);
// "value" is left out when empty.
void to_json(nlohmann::json& j, const FilterAction& a);

// A JSON array of objects; null and [] give no elements, unknown keys are
// ignored, a missing or null key reads as the empty text. Anything else
// fails with the reason.
Result<std::vector<FilterCondition>> decodeConditions(std::string_view text);
Result<std::vector<FilterAction>> decodeActions(std::string_view text);

// The lower-cased texts that conditions compare with, made on first use so
// that one message tested by many filters lower-cases its body once.
class MatchTexts {
public:
    explicit MatchTexts(const ParsedMessage& message) : message_(message) {}
    const ParsedMessage& message() const { return message_; }
    const std::string& from();
    const std::string& to();
    const std::string& subject();
    const std::string& body();

private:
    const ParsedMessage& message_;
    std::optional<std::string> from_, to_, subject_, body_;
};

// Conditions of one field are alternatives, different fields must all hold;
// no conditions match every message.
bool matchesFilter(std::span<const FilterCondition> conditions, MatchTexts& texts);
bool matchesFilter(std::span<const FilterCondition> conditions, const ParsedMessage& message);

bool matchCondition(const FilterCondition& condition, MatchTexts& texts);

// `value` is already lower-cased; an unknown operator never matches.
bool matchOperator(std::string_view op, std::string_view text, std::string_view value);

}  // namespace quillmar::sync
