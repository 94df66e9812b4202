#include "web/funcs_values.h"

#include "platform/timeutil.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cmath>
#include <cstdint>

namespace quillmar::web {
namespace {

using tmpl::Kind;
using tmpl::Value;

// The JSON-form key, or the field name when the map lacks it.
const Value* field(const Value& m, std::string_view key, std::string_view fieldName) {
    if (const Value* v = m.find(key)) return v;
    return m.find(fieldName);
}

// A Time or an RFC 3339 text.
std::optional<Seconds> instant(const Value& v) {
    if (v.kind() == Kind::Time) return v.time();
    if (v.kind() == Kind::String) return timeutil::parseRfc3339(v.str());
    return std::nullopt;
}

bool validFlag(const Value& m) {
    const Value* valid = field(m, "Valid", "valid");
    return !valid || valid->truthy();
}

bool toBoolField(const Value* v) { return v && v->truthy(); }

}  // namespace

DateValue toDateValue(const Value& v) {
    if (v.kind() != Kind::Map) return instant(v);
    const Value* t = field(v, "Time", "time");
    const Value* valid = field(v, "Valid", "valid");
    // A nullable time needs its flag; a bare {"Time"} map is not one.
    if (!t || !valid || !valid->truthy()) return std::nullopt;
    return instant(*t);
}

std::optional<ZonedTime> toZonedTime(const Value& v) {
    if (v.kind() == Kind::Time) return ZonedTime{v.time(), {}};
    if (v.kind() == Kind::String) return parseZoned(v.str());
    if (v.kind() != Kind::Map || !validFlag(v)) return std::nullopt;
    const Value* t = field(v, "Time", "time");
    if (!t) return std::nullopt;
    std::optional<ZonedTime> z = t->kind() == Kind::String ? parseZoned(t->str()) : std::nullopt;
    if (t->kind() == Kind::Time) z = ZonedTime{t->time(), {}};
    if (!z) return std::nullopt;
    if (const Value* zone = field(v, "Zone", "zone"); zone && !zone->str().empty()) z->zone = zone->str();
    return z;
}

std::optional<int64_t> toOptionalInt(const Value& v) {
    switch (v.kind()) {
        case Kind::Int: return v.asInt();
        case Kind::Double:
            if (!std::isfinite(v.asDouble())) return std::nullopt;
            return v.asInt();
        case Kind::Map: {
            const Value* n = field(v, "Int64", "int64");
            const Value* valid = field(v, "Valid", "valid");
            if (!n || !valid || !valid->truthy()) return std::nullopt;
            return toOptionalInt(*n);
        }
        default: return std::nullopt;
    }
}

int64_t toInt(const Value& v) { return toOptionalInt(v).value_or(0); }

std::string toText(const Value& v) { return v.isText() ? std::string(v.str()) : v.toString(); }

std::optional<int64_t> toParentID(const Value& v) {
    const Value* x = field(v, "parent_id", "ParentID");
    return x ? toOptionalInt(*x) : std::nullopt;
}

models::Label toLabel(const Value& v) {
    models::Label l;
    if (const Value* x = field(v, "id", "ID")) l.id = toInt(*x);
    if (const Value* x = field(v, "email", "Email")) l.email = toText(*x);
    if (const Value* x = field(v, "name", "Name")) l.name = toText(*x);
    if (const Value* x = field(v, "slug", "Slug")) l.slug = toText(*x);
    if (const Value* x = field(v, "color", "Color")) l.color = toText(*x);
    l.isSystem = toBoolField(field(v, "is_system", "IsSystem"));
    l.isHidden = toBoolField(field(v, "is_hidden", "IsHidden"));
    if (const Value* x = field(v, "sort_order", "SortOrder")) l.sortOrder = int(toInt(*x));
    l.parentID = toParentID(v);
    if (const Value* x = field(v, "unread_count", "UnreadCount")) l.unreadCount = int(toInt(*x));
    return l;
}

std::vector<models::Label> toLabels(const Value& v) {
    std::vector<models::Label> out;
    out.reserve(v.items().size());
    for (const Value& item : v.items()) out.push_back(toLabel(item));
    return out;
}

namespace {

// The nullable parent of a label without one, the same for every such label:
// made once and shared (values are immutable).
const Value& noParent() {
    static const Value v(tmpl::Map{{"Int64", Value(0)}, {"Valid", Value(false)}});
    return v;
}

// The label's JSON form in key order, the node's keys merged in where they
// sort; appending in order keeps the map from moving entries.
void addLabelFields(tmpl::Map& m, const models::Label& l, const LabelNode* node) {
    if (node) {
        tmpl::List children;
        children.reserve(node->children.size());
        for (const LabelNode& c : node->children) children.push_back(labelNodeValue(c));
        m.emplace("children", Value(std::move(children)));
    }
    m.emplace("color", Value(l.color));
    if (node) m.emplace("display_name", Value(node->displayName));
    m.emplace("email", Value(l.email));
    m.emplace("id", Value(l.id));
    m.emplace("is_hidden", Value(l.isHidden));
    m.emplace("is_system", Value(l.isSystem));
    if (node) m.emplace("label", labelValue(l));
    m.emplace("name", Value(l.name));
    m.emplace("parent_id",
              l.parentID ? Value(tmpl::Map{{"Int64", Value(*l.parentID)}, {"Valid", Value(true)}}) : noParent());
    m.emplace("slug", Value(l.slug));
    m.emplace("sort_order", Value(l.sortOrder));
    if (l.unreadCount != 0) m.emplace("unread_count", Value(l.unreadCount));
}

}  // namespace

// Pages make one per label and row.
Value labelValue(const models::Label& l) {
    tmpl::Map m;
    m.reserve(10);
    addLabelFields(m, l, nullptr);
    return Value(std::move(m));
}

const Value& LabelValues::of(const models::Label& l) {
    for (const auto& [made, v] : made_)
        if (made.id == l.id && made.name == l.name && made.slug == l.slug && made.color == l.color &&
            made.email == l.email && made.isSystem == l.isSystem && made.isHidden == l.isHidden &&
            made.sortOrder == l.sortOrder && made.parentID == l.parentID && made.unreadCount == l.unreadCount)
            return v;
    return made_.emplace_back(l, labelValue(l)).second;
}

bool isLabelForm(const Value& v) {
    const tmpl::Map& m = v.entries();
    if (v.kind() != Kind::Map || m.size() < 9 || m.size() > 10) return false;
    auto it = m.begin();
    auto next = [&](std::string_view key, auto&& ok) {
        bool good = it->first == key && ok(it->second);
        ++it;
        return good;
    };
    auto text = [](const Value& x) { return x.kind() == Kind::String; };
    auto integer = [](const Value& x) { return x.kind() == Kind::Int; };
    auto flag = [](const Value& x) { return x.kind() == Kind::Bool; };
    // sort_order and unread_count are ints in the label, and labelValue
    // leaves a zero count out.
    auto small = [](const Value& x) {
        return x.kind() == Kind::Int && x.asInt() >= INT32_MIN && x.asInt() <= INT32_MAX;
    };
    auto parent = [&](const Value& p) {
        const tmpl::Map& pm = p.entries();
        if (p.kind() != Kind::Map || pm.size() != 2) return false;
        const auto& [k1, n] = *pm.begin();
        const auto& [k2, valid] = *(pm.begin() + 1);
        return k1 == "Int64" && k2 == "Valid" && n.kind() == Kind::Int && valid.kind() == Kind::Bool &&
               (valid.asBool() || n.asInt() == 0);
    };
    bool ok = next("color", text) && next("email", text) && next("id", integer) && next("is_hidden", flag) &&
              next("is_system", flag) && next("name", text) && next("parent_id", parent) && next("slug", text) &&
              next("sort_order", small);
    if (!ok) return false;
    return it == m.end() || next("unread_count", [&](const Value& x) { return small(x) && x.asInt() != 0; });
}

Value labelNodeValue(const LabelNode& node) {
    tmpl::Map m;
    m.reserve(13);
    addLabelFields(m, node.label(), &node);
    return Value(std::move(m));
}

namespace {

// The tree of buildLabelTree over label values in their JSON form, with its
// rules: the last label of an id stands for it, a label hangs from a parent
// above 0 that is in the list (its shown name less the parent's name and
// "/"), and each id is entered once, from the roots in order.
class LabelTreeBuilder {
public:
    explicit LabelTreeBuilder(const tmpl::List& labels) {
        forms_.reserve(labels.size());
        for (const Value& v : labels) forms_.push_back(isLabelForm(v) ? v : labelValue(toLabel(v)));
        const size_t n = forms_.size();
        ids_.reserve(n);
        for (size_t i = 0; i < n; ++i) ids_.push_back({forms_[i].find("id")->asInt(), i});
        // Sorted by id, the last label of each id kept.
        std::stable_sort(ids_.begin(), ids_.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
        size_t kept = 0;
        for (size_t i = 0; i < n; ++i) {
            if (kept > 0 && ids_[kept - 1].first == ids_[i].first) ids_[kept - 1] = ids_[i];
            else ids_[kept++] = ids_[i];
        }
        ids_.resize(kept);
        shown_.resize(kept);
        for (size_t s = 0; s < kept; ++s) shown_[s] = nameOf(ids_[s].second);
        visited_.assign(kept, false);

        // Each label's place: a root, or a child of its parent's slot.
        std::vector<std::pair<size_t, size_t>> edges;  // (parent slot, child slot), in input order
        for (size_t i = 0; i < n; ++i) {
            const size_t self = slotOf(forms_[i].find("id")->asInt());
            auto parent = toParentID(forms_[i]);
            const size_t p = parent && *parent > 0 ? slotOf(*parent) : kNone;
            if (p == kNone) {
                roots_.push_back(self);
                continue;
            }
            const std::string_view prefix = nameOf(ids_[p].second);
            std::string_view& shown = shown_[self];
            if (shown.size() > prefix.size() && shown.starts_with(prefix) && shown[prefix.size()] == '/')
                shown.remove_prefix(prefix.size() + 1);
            edges.emplace_back(p, self);
        }
        // The children of each slot in input order, as one array.
        first_.assign(kept + 1, 0);
        for (const auto& e : edges) ++first_[e.first + 1];
        for (size_t s = 0; s < kept; ++s) first_[s + 1] += first_[s];
        children_.resize(edges.size());
        std::vector<size_t> next(first_.begin(), first_.end() - 1);
        for (const auto& e : edges) children_[next[e.first]++] = e.second;
    }

    Value roots() {
        tmpl::List out;
        for (size_t s : roots_)
            if (!visited_[s]) out.push_back(node(s));
        return Value(std::move(out));
    }

private:
    static constexpr size_t kNone = SIZE_MAX;

    std::string_view nameOf(size_t i) const { return forms_[i].find("name")->str(); }

    size_t slotOf(int64_t id) const {
        auto it = std::lower_bound(ids_.begin(), ids_.end(), id,
                                   [](const auto& entry, int64_t x) { return entry.first < x; });
        return it != ids_.end() && it->first == id ? size_t(it - ids_.begin()) : kNone;
    }

    // Depth is bounded by the number of labels: a visited slot is never entered again.
    Value node(size_t s) {
        visited_[s] = true;
        tmpl::List children;
        for (size_t k = first_[s]; k < first_[s + 1]; ++k)
            if (!visited_[children_[k]]) children.push_back(node(children_[k]));
        // The label's fields with the node's merged in where they sort, as
        // labelNodeValue writes them.
        const Value& form = forms_[ids_[s].second];
        std::pair<std::string_view, Value> extra[] = {
            {"children", Value(std::move(children))}, {"display_name", Value(shown_[s])}, {"label", form}};
        tmpl::Map m;
        m.reserve(form.entries().size() + std::size(extra));
        size_t e = 0;
        for (const auto& [key, value] : form.entries()) {
            for (; e < std::size(extra) && tmpl::Map::compareKeys(extra[e].first, key) < 0; ++e)
                m.emplace(extra[e].first, std::move(extra[e].second));
            m.emplace(key, value);
        }
        for (; e < std::size(extra); ++e) m.emplace(extra[e].first, std::move(extra[e].second));
        return Value(std::move(m));
    }

    std::vector<Value> forms_;                     // the labels in their JSON form
    std::vector<std::pair<int64_t, size_t>> ids_;  // slot: an id and its last label
    std::vector<std::string_view> shown_;          // slot: the name the tree shows
    std::vector<bool> visited_;                    // slot
    std::vector<size_t> first_, children_;         // slot s's children: children_[first_[s], first_[s + 1])
    std::vector<size_t> roots_;                    // slots, in input order
};

}  // namespace

Value labelTreeValue(const Value& labels) { return LabelTreeBuilder(labels.items()).roots(); }

std::optional<nlohmann::json> toJson(const Value& v) {
    switch (v.kind()) {
        case Kind::Null: return nlohmann::json(nullptr);
        case Kind::Bool: return nlohmann::json(v.asBool());
        case Kind::Int: return nlohmann::json(v.asInt());
        case Kind::Double:
            if (!std::isfinite(v.asDouble())) return std::nullopt;
            return nlohmann::json(v.asDouble());
        case Kind::Time: return nlohmann::json(timeutil::formatUtc(v.time()));
        case Kind::List: {
            auto arr = nlohmann::json::array();
            for (const Value& item : v.items()) {
                auto j = toJson(item);
                if (!j) return std::nullopt;
                arr.push_back(std::move(*j));
            }
            return arr;
        }
        case Kind::Map: {
            auto obj = nlohmann::json::object();
            for (const auto& [k, item] : v.entries()) {
                auto j = toJson(item);
                if (!j) return std::nullopt;
                obj[k] = std::move(*j);
            }
            return obj;
        }
        default: return nlohmann::json(std::string(v.str()));
    }
}

}  // namespace quillmar::web
