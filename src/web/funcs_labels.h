// Label, spam-score and JSON helpers of the page templates.
#pragma once

#include "models/label.h"

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quillmar::web {

// The colour of a system label's slug; any other slug gets the inbox colour.
std::string labelColor(std::string_view slug);

bool hasParent(const models::Label& l);          // parent set and above 0
int64_t parentID(const models::Label& l);        // the parent as set, else 0
int64_t parentIDOrZero(const models::Label& l);  // the parent when above 0, else 0

std::vector<models::Label> userLabels(const std::vector<models::Label>& labels);
std::vector<models::Label> systemLabels(const std::vector<models::Label>& labels);

// Texts that stand unescaped inside a script element: "<", ">", "&", U+2028
// and U+2029 are written as \u escapes (in the labels also "'"). An absent
// list gives "null".
std::string jsonLabels(const std::optional<std::vector<models::Label>>& labels);
std::string jsonStr(std::string_view text);
std::string jsonBool(bool v);
std::string jsonEncode(const nlohmann::json& value);

// Spam scores are absent for unscored messages.
int64_t spamScoreVal(std::optional<int64_t> score);
bool spamScoreGE(std::optional<int64_t> score, int64_t threshold);
bool spamScoreLT(std::optional<int64_t> score, int64_t threshold);

}  // namespace quillmar::web
