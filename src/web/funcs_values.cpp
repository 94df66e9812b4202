#include "web/funcs_values.h"

#include "platform/timeutil.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>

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
    auto next = [&](std::string_view key, Kind kind) {
        const auto& [k, x] = *it++;
        return x.kind() == kind && k.size() == key.size() && std::memcmp(k.data(), key.data(), key.size()) == 0;
    };
    // sort_order and unread_count are ints in the label, and labelValue
    // leaves a zero count out.
    auto small = [](const Value& x) { return x.asInt() >= INT32_MIN && x.asInt() <= INT32_MAX; };
    auto parent = [&](const Value& p) {
        const tmpl::Map& pm = p.entries();
        if (pm.size() != 2) return false;
        const auto& [k1, n] = *pm.begin();
        const auto& [k2, valid] = *(pm.begin() + 1);
        return k1 == std::string_view("Int64") && k2 == std::string_view("Valid") && n.kind() == Kind::Int &&
               valid.kind() == Kind::Bool && (valid.asBool() || n.asInt() == 0);
    };
    bool ok = next("color", Kind::String) && next("email", Kind::String) && next("id", Kind::Int) &&
              next("is_hidden", Kind::Bool) && next("is_system", Kind::Bool) && next("name", Kind::String) &&
              next("parent_id", Kind::Map) && parent((it - 1)->second) && next("slug", Kind::String) &&
              next("sort_order", Kind::Int) && small((it - 1)->second);
    if (!ok) return false;
    return it == m.end() ||
           (next("unread_count", Kind::Int) && small((it - 1)->second) && (it - 1)->second.asInt() != 0);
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
        const size_t n = labels.size();
        items_.reserve(n);
        for (const Value& v : labels) {
            Item item;
            item.form = isLabelForm(v) ? v : labelValue(toLabel(v));
            // The JSON form's fields stand in key order: id, name and parent_id
            // are the third, sixth and seventh.
            const auto fields = item.form.entries().begin();
            item.id = (fields + 2)->second.asInt();
            item.name = (fields + 5)->second.str();
            const tmpl::Map& parent = (fields + 6)->second.entries();
            if ((parent.begin() + 1)->second.asBool()) item.parent = parent.begin()->second.asInt();
            items_.push_back(std::move(item));
        }
        // The slots: the ids in order, each with the last label of it.
        slots_.reserve(n);
        for (size_t i = 0; i < n; ++i) slots_.push_back({items_[i].id, i});
        std::stable_sort(slots_.begin(), slots_.end(), [](const Slot& a, const Slot& b) { return a.id < b.id; });
        size_t kept = 0;
        for (size_t i = 0; i < n; ++i) {
            if (kept > 0 && slots_[kept - 1].id == slots_[i].id) slots_[kept - 1] = slots_[i];
            else slots_[kept++] = slots_[i];
        }
        slots_.resize(kept);
        for (Slot& slot : slots_) slot.shown = items_[slot.label].name;

        // Each label's place: a root, or a child of its parent's slot.
        std::vector<std::pair<size_t, size_t>> edges;  // (parent slot, child slot), in input order
        for (const Item& item : items_) {
            const size_t self = slotOf(item.id);
            const size_t p = item.parent && *item.parent > 0 ? slotOf(*item.parent) : kNone;
            if (p == kNone) {
                roots_.push_back(self);
                continue;
            }
            const std::string_view prefix = items_[slots_[p].label].name;
            std::string_view& shown = slots_[self].shown;
            if (shown.size() > prefix.size() && shown.starts_with(prefix) && shown[prefix.size()] == '/')
                shown.remove_prefix(prefix.size() + 1);
            edges.emplace_back(p, self);
            ++slots_[p].childCount;
        }
        // The children of each slot in input order, as one array.
        size_t at = 0;
        for (Slot& slot : slots_) {
            slot.firstChild = at;
            at += slot.childCount;
        }
        children_.resize(edges.size());
        for (Slot& slot : slots_) slot.childCount = 0;
        for (const auto& [p, child] : edges) children_[slots_[p].firstChild + slots_[p].childCount++] = child;
    }

    Value roots() {
        tmpl::List out;
        for (size_t s : roots_)
            if (!slots_[s].visited) out.push_back(node(s));
        return Value(std::move(out));
    }

private:
    static constexpr size_t kNone = SIZE_MAX;

    struct Item {
        Value form;  // the label in its JSON form
        int64_t id = 0;
        std::string_view name;
        std::optional<int64_t> parent;
    };
    struct Slot {
        int64_t id;
        size_t label;                 // the last item of the id
        std::string_view shown = {};  // the name the tree shows
        size_t firstChild = 0, childCount = 0;
        bool visited = false;
    };

    size_t slotOf(int64_t id) const {
        auto it = std::lower_bound(slots_.begin(), slots_.end(), id, [](const Slot& s, int64_t x) { return s.id < x; });
        return it != slots_.end() && it->id == id ? size_t(it - slots_.begin()) : kNone;
    }

    // Depth is bounded by the number of labels: a visited slot is never entered again.
    Value node(size_t s) {
        slots_[s].visited = true;
        tmpl::List children;
        for (size_t k = slots_[s].firstChild; k < slots_[s].firstChild + slots_[s].childCount; ++k)
            if (!slots_[children_[k]].visited) children.push_back(node(children_[k]));
        // The label's fields with the node's merged in where they sort, as
        // labelNodeValue writes them.
        const Value& form = items_[slots_[s].label].form;
        std::pair<std::string_view, Value> extra[] = {
            {"children", Value(std::move(children))}, {"display_name", Value(slots_[s].shown)}, {"label", form}};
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

    std::vector<Item> items_;       // the labels, in input order
    std::vector<Slot> slots_;       // by id
    std::vector<size_t> children_;  // slot s's children: children_[firstChild, firstChild + childCount)
    std::vector<size_t> roots_;     // slots, in input order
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
