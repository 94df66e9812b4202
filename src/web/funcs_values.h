// Reading template values as the helpers' plain types, and writing results
// back. See template_funcs.h for the forms each reader accepts.
#pragma once

#include "models/label.h"
#include "platform/tmpl/value.h"
#include "web/funcs_dates.h"
#include "web/label_tree.h"

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quillmar::web {

// None when the value is no time at all; the zero time comes back as itself.
DateValue toDateValue(const tmpl::Value& v);
std::optional<ZonedTime> toZonedTime(const tmpl::Value& v);

// Int, a finite Double (truncated) or a valid nullable integer map; else none.
std::optional<int64_t> toOptionalInt(const tmpl::Value& v);
int64_t toInt(const tmpl::Value& v);

// Text kinds as their text, anything else in its printed form.
std::string toText(const tmpl::Value& v);

// The same text for a helper's argument, read in place for text kinds. It
// points into the value or into itself: keep it no longer than the value.
class TextArg {
public:
    explicit TextArg(const tmpl::Value& v) {
        if (v.isText()) {
            view_ = v.str();
        } else {
            own_ = v.toString();
            view_ = own_;
        }
    }
    TextArg(const TextArg&) = delete;
    TextArg& operator=(const TextArg&) = delete;
    operator std::string_view() const { return view_; }

private:
    std::string own_;
    std::string_view view_;
};

models::Label toLabel(const tmpl::Value& v);
// toLabel(v).parentID, reading nothing else.
std::optional<int64_t> toParentID(const tmpl::Value& v);
std::vector<models::Label> toLabels(const tmpl::Value& v);
tmpl::Value labelValue(const models::Label& l);
tmpl::Value labelNodeValue(const LabelNode& node);
// The roots of buildLabelTree(toLabels(labels)), each as labelNodeValue makes
// it, built from the values themselves: a label already in its JSON form
// (isLabelForm) is shared by its node instead of being read back into a label
// and made again.
tmpl::Value labelTreeValue(const tmpl::Value& labels);
// The values of one page's labels: the rows of a list carry the same few
// labels again and again, and equal labels share one value.
class LabelValues {
public:
    const tmpl::Value& of(const models::Label& l);

private:
    std::vector<std::pair<models::Label, tmpl::Value>> made_;
};

// Whether v is already what labelValue(toLabel(v)) makes: the same keys in
// the same order with values of the same kinds, so either writes the same.
bool isLabelForm(const tmpl::Value& v);

// Times as UTC RFC 3339 text, trusted kinds as their text; none when a number
// is not finite.
std::optional<nlohmann::json> toJson(const tmpl::Value& v);

}  // namespace quillmar::web
