/*
 * Computes what page templates need from labels and spam scores: filtered lists, a colour, a
 * parent id, comparisons and JSON text. A label list is turned entry by entry into template values
 * by labelValue and appended to one string, while the other JSON values go through json::compact.
 * No call depends on an earlier one.
 */
#include "web/funcs_labels.h"

#include "platform/json.h"
#include "web/funcs_values.h"

#include <nlohmann/json.hpp>

#include <array>
#include <utility>

namespace quillmar::web {
namespace {

// The first entry is also labelColor's fallback, so moving "inbox" from index 0 changes the colour
// of unknown slugs.
constexpr std::array<std::pair<std::string_view, std::string_view>, 7> kSystemColors{{
    {"inbox", "#03a9f4"},
    {"starred", "#fbc02d"},
    {"sent", "#4caf50"},
    {"drafts", "#9e9e9e"},
    {"all-mail", "#607d8b"},
    {"spam", "#f44336"},
    {"trash", "#795548"},
}};

std::vector<models::Label> pick(const std::vector<models::Label>& labels, bool system) {
    std::vector<models::Label> out;
    for (const auto& l : labels)
        if (l.isSystem == system) out.push_back(l);
    return out;
}

}  // namespace

std::string labelColor(std::string_view slug) {
    for (auto [s, color] : kSystemColors)
        if (s == slug) return std::string(color);
    return std::string(kSystemColors[0].second);
}

// With a stored parent of -3, hasParent is false, parentID gives -3 and parentIDOrZero gives 0.
bool hasParent(const models::Label& l) { return l.parentID && *l.parentID > 0; }
int64_t parentID(const models::Label& l) { return l.parentID.value_or(0); }
int64_t parentIDOrZero(const models::Label& l) { return hasParent(l) ? *l.parentID : 0; }

std::vector<models::Label> userLabels(const std::vector<models::Label>& labels) { return pick(labels, false); }
std::vector<models::Label> systemLabels(const std::vector<models::Label>& labels) { return pick(labels, true); }

// The labels' JSON form written by the template engine's script-safe JSON
// writer: every full page carries the list, and a JSON document of it costs
// many times more.
std::string jsonLabels(const std::optional<std::vector<models::Label>>& labels) {
    if (!labels) return "null";
    std::string out;
    out.reserve(labels->size() * 192);
    out.push_back('[');
    for (size_t i = 0; i < labels->size(); ++i) {
        if (i) out.push_back(',');
        // A label that cannot be written discards the text so far and gives an empty string,
        // unlike "null" for an absent list and "[]" for an empty one.
        if (!labelValue((*labels)[i]).writeJson(out)) return {};
    }
    out.push_back(']');
    return out;
}

std::string jsonStr(std::string_view text) { return json::compact(nlohmann::json(std::string(text))); }
std::string jsonBool(bool v) { return v ? "true" : "false"; }
std::string jsonEncode(const nlohmann::json& value) { return json::compact(value); }

int64_t spamScoreVal(std::optional<int64_t> score) { return score.value_or(0); }
// An absent score is below any threshold, so exactly one of this and spamScoreLT holds: for
// threshold 5, absent and 4 are LT, 5 is GE.
bool spamScoreGE(std::optional<int64_t> score, int64_t threshold) { return score && *score >= threshold; }
bool spamScoreLT(std::optional<int64_t> score, int64_t threshold) { return !score || *score < threshold; }

}  // namespace quillmar::web
