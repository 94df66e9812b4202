/*
 * Gives the shared pieces from which records are written as JSON, with a fixed form for absent
 * values.
 */
#include "models/json_forms.h"

#include "platform/timeutil.h"

namespace quillmar::models {

std::string timeText(const std::optional<Time>& t) { return t ? timeutil::formatUtc(*t) : kZeroTime; }

Json nullableInt(const std::optional<int64_t>& v) { return Json{{"Int64", v.value_or(0)}, {"Valid", v.has_value()}}; }

Json nullableTime(const std::optional<Time>& v) { return Json{{"Time", timeText(v)}, {"Valid", v.has_value()}}; }

Json rawJson(const std::string& text) {
    if (text.empty()) return nullptr;
    // The false makes parse return a discarded value for bad text instead of throwing, and the
    // next line turns that into null.
    Json parsed = Json::parse(text, nullptr, false);
    return parsed.is_discarded() ? Json(nullptr) : parsed;
}

}  // namespace quillmar::models
