/*
 * Decodes the JSON texts of a filter into conditions and actions, and tests conditions against a
 * message. Decoding is strict about kinds: one bad element fails the whole list, so a filter is
 * never applied in part. Matching groups the conditions by field and compares lower-cased text on
 * both sides, so case does not count. The message's texts come from a cache object that can be
 * passed from filter to filter, while each condition's value is lower-cased whenever it is tested.
 */
#include "sync/filter_rules.h"

#include "platform/mime/utf8.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <utility>

namespace quillmar::sync {

namespace {

using nlohmann::json;

// A text key of one array element: absent and null read as empty, any other
// kind of value is a decoding failure.
Result<std::string> textKey(const json& object, const char* key, std::string_view shape) {
    auto it = object.find(key);
    if (it == object.end() || it->is_null()) return std::string();
    if (!it->is_string())
        return fail(fmt::format("{}: cannot decode {} into the text field \"{}\"", shape, it->type_name(), key));
    return it->get<std::string>();
}

// Walks a JSON array of objects, handing each object (or null) to `read`.
template <class T, class Read>
Result<std::vector<T>> decodeArray(std::string_view text, std::string_view shape, Read read) {
    // With exceptions switched off, bad input comes back as a discarded value. Empty text is not
    // valid JSON and fails here as well, unlike the text null, which gives an empty list.
    json parsed = json::parse(text, nullptr, false);
    if (parsed.is_discarded()) return fail(std::string(shape) + ": invalid JSON");
    std::vector<T> out;
    if (parsed.is_null()) return out;
    if (!parsed.is_array()) return fail(fmt::format("{}: cannot decode {} into a list", shape, parsed.type_name()));
    out.reserve(parsed.size());
    for (const auto& element : parsed) {
        if (element.is_null()) {
            // A null element keeps its place as an item with all fields empty. As a condition it
            // has an unknown field and so keeps its filter from ever matching; as an action it
            // fails later as an unknown type.
            out.emplace_back();
            continue;
        }
        if (!element.is_object())
            return fail(fmt::format("{}: cannot decode {} into an element", shape, element.type_name()));
        QM_TRY_ASSIGN(auto item, read(element));
        out.push_back(std::move(item));
    }
    return out;
}

}  // namespace

void to_json(nlohmann::json& j, const FilterCondition& c) {
    j = nlohmann::json{{"field", c.field}, {"operator", c.op}, {"value", c.value}};
}

void to_json(nlohmann::json& j, const FilterAction& a) {
    j = nlohmann::json{{"type", a.type}};
    if (!a.value.empty()) j["value"] = a.value;
}

Result<std::vector<FilterCondition>> decodeConditions(std::string_view text) {
    return decodeArray<FilterCondition>(text, "conditions", [](const json& o) -> Result<FilterCondition> {
        FilterCondition c;
        // Pairs each JSON key with the member it fills; the first key that cannot be decoded ends
        // the whole decoding through the macro.
        for (auto [key, out] : {std::pair{"field", &c.field}, {"operator", &c.op}, {"value", &c.value}}) {
            QM_TRY_ASSIGN(auto v, textKey(o, key, "conditions"));
            *out = std::move(v);
        }
        return c;
    });
}

Result<std::vector<FilterAction>> decodeActions(std::string_view text) {
    return decodeArray<FilterAction>(text, "actions", [](const json& o) -> Result<FilterAction> {
        FilterAction a;
        for (auto [key, out] : {std::pair{"type", &a.type}, {"value", &a.value}}) {
            QM_TRY_ASSIGN(auto v, textKey(o, key, "actions"));
            *out = std::move(v);
        }
        return a;
    });
}

// Gives the bare address, or "name <address>" when there is a name. With a name, starts_with
// therefore tests the name, and ends_with has to allow for the closing ">". The returned reference
// points into the cache and lives as long as this object.
const std::string& MatchTexts::from() {
    if (!from_) {
        const std::string address = mime::lowerUtf8(message_.fromAddress);
        from_ = message_.fromName.empty() ? address : mime::lowerUtf8(message_.fromName) + " <" + address + ">";
    }
    return *from_;
}

// Joins all recipients into one text. With two of them, contains can find either, but equals holds
// only for the whole list, including the ", " between them.
const std::string& MatchTexts::to() {
    if (!to_) {
        std::string joined;
        for (size_t i = 0; i < message_.toAddresses.size(); ++i) {
            if (i > 0) joined += ", ";
            joined += mime::lowerUtf8(message_.toAddresses[i]);
        }
        to_ = std::move(joined);
    }
    return *to_;
}

const std::string& MatchTexts::subject() {
    if (!subject_) subject_ = mime::lowerUtf8(message_.subject);
    return *subject_;
}

const std::string& MatchTexts::body() {
    // The HTML is used only when there is no plain text, and it is searched as it stands, tags
    // included.
    if (!body_) body_ = mime::lowerUtf8(message_.bodyText.empty() ? message_.bodyHTML : message_.bodyText);
    return *body_;
}

// An empty value is found in every text, so contains, starts_with and ends_with then always hold
// and not_contains never does. Equals with an empty value holds only for an empty text.
bool matchOperator(std::string_view op, std::string_view text, std::string_view value) {
    if (op == "equals") return text == value;
    if (op == "contains") return text.find(value) != std::string_view::npos;
    if (op == "not_contains") return text.find(value) == std::string_view::npos;
    if (op == "starts_with") return text.starts_with(value);
    if (op == "ends_with") return text.ends_with(value);
    return false;
}

bool matchCondition(const FilterCondition& condition, MatchTexts& texts) {
    const std::string value = mime::lowerUtf8(condition.value);
    const std::string_view field = condition.field;
    if (field == "has_attachment") {
        // The attachment flag is compared by equals alone; a condition with any other operator
        // holds for every message.
        if (condition.op != "equals") return true;
        // Any value but "true", in whatever case, asks for a message without attachments, and that
        // includes an empty value.
        return texts.message().hasAttachments == (value == "true");
    }
    if (field == "from") {
        // The sender filters the spam marking writes name the bare address: a
        // sender with a display name must still match them.
        if (condition.op == "equals" && mime::lowerUtf8(texts.message().fromAddress) == value) return true;
        return matchOperator(condition.op, texts.from(), value);
    }
    if (field == "to") return matchOperator(condition.op, texts.to(), value);
    if (field == "subject") return matchOperator(condition.op, texts.subject(), value);
    if (field == "body") return matchOperator(condition.op, texts.body(), value);
    // An unknown field never holds, and because every field must hold, it stops the whole filter
    // from matching.
    return false;
}

bool matchesFilter(std::span<const FilterCondition> conditions, MatchTexts& texts) {
    // Fields in order of first occurrence; filters hold a handful of
    // conditions, so a linear scan per field beats building a map.
    std::vector<std::string_view> fields;
    // The collected names are views into the conditions, which the caller keeps alive during the
    // call.
    for (const auto& c : conditions) {
        bool seen = false;
        for (auto f : fields) seen = seen || f == c.field;
        if (!seen) fields.push_back(c.field);
    }
    // Two "from" conditions A and B and one "subject" condition C read as (A or B) and C. The same
    // goes for negative operators: two not_contains conditions on one field fail only when the
    // text contains both values.
    for (auto field : fields) {
        bool any = false;
        for (const auto& c : conditions) {
            if (c.field == field && matchCondition(c, texts)) {
                any = true;
                break;
            }
        }
        if (!any) return false;
    }
    return true;
}

// For a single test; callers with many filters should share one MatchTexts, as each call here
// builds its texts anew.
bool matchesFilter(std::span<const FilterCondition> conditions, const ParsedMessage& message) {
    MatchTexts texts(message);
    return matchesFilter(conditions, texts);
}

}  // namespace quillmar::sync
