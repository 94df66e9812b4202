/*
 * Binds the names that templates call to the C++ helpers, turning template values into typed
 * arguments and results back into values. The wrappers fixed and zoned do the work most entries
 * share, checking the number of operands and reading a time, while lambdas convert the rest.
 * templateFuncsWithoutBodies makes the map of helpers that need no message body, and templateFuncs
 * adds the three that sanitise one, through the body cache when the current scope has one. Wrong
 * arity and a few bad operands are errors; unusable dates give an empty or zero result instead.
 */
#include "web/template_funcs.h"

#include "platform/json.h"
#include "platform/tmpl/builtins.h"
#include "web/embedded.h"
#include "web/funcs_dates.h"
#include "web/funcs_labels.h"
#include "web/funcs_text.h"
#include "web/funcs_values.h"
#include "web/sanitize.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <cstring>
#include <functional>
#include <span>

namespace quillmar::web {
namespace {

using tmpl::Kind;
using tmpl::Value;
using Args = std::span<const Value>;

// Exact match only: helpers that take any number of operands are registered without fixed and do
// not come here.
Result<void> want(Args a, size_t n) {
    if (a.size() != n) return fail(fmt::format("wrong number of args: want {} got {}", n, a.size()));
    return {};
}

// A helper of fixed arity.
template <class F>
tmpl::Func fixed(size_t n, F f) {
    // The count is checked before f runs, so a helper made with fixed(n, ...) may read a[0] to a[n
    // - 1] without a check of its own.
    return [n, f = std::move(f)](Args a) -> Result<Value> {
        QM_TRY(want(a, n));
        return f(a);
    };
}

// A calendar helper of one point in time; unusable values give `empty`.
template <class F>
tmpl::Func zoned(F f, Value empty) {
    // f sees only a time that could be read. The fallback is given by each helper, so that it has
    // the same type as the normal result.
    return fixed(1, [f = std::move(f), empty](Args a) -> Result<Value> {
        auto z = toZonedTime(a[0]);
        if (!z) return empty;
        return Value(f(*z));
    });
}

// Marks a result as script text and not a plain string; the json helpers return through it.
Value js(std::string text) { return Value::js(std::move(text)); }

// Gives a list of maps with Name and Address, whichever way the input came. Text is tried with
// plainAddrs first and goes to the full parser only if that declines; a list is parsed through its
// JSON form; other kinds, and a list that has no JSON form, give an empty list.
Value addressList(const Value& v) {
    if (v.isText()) {
        // Rows carry their recipients as the store wrote them: read in place.
        if (auto plain = plainAddrs(v.str())) {
            tmpl::List out;
            out.reserve(plain->size());
            for (const auto& e : *plain) out.push_back(Value::map({{"Name", e.name}, {"Address", e.address}}));
            return Value(std::move(out));
        }
    }
    std::vector<AddressEntry> entries;
    if (v.isText()) {
        entries = parseAddrs(std::string_view(v.str()));
    } else if (v.kind() == Kind::List) {
        if (auto j = toJson(v)) entries = parseAddrs(*j);
    }
    tmpl::List out;
    out.reserve(entries.size());
    for (auto& e : entries)
        out.push_back(Value::map({{"Name", Value(std::move(e.name))}, {"Address", Value(std::move(e.address))}}));
    return Value(std::move(out));
}

// truncateText as a value: a plain text that fits is the argument itself, and
// a cut one is made in one piece (rows call this for every snippet).
Value truncated(const Value& v, int64_t n) {
    TextArg arg(v);
    // The view is taken from arg, which is a named local so that it lasts until the text has been
    // used.
    std::string_view text = arg;
    size_t cut = truncatedLength(text, n);
    // npos means that nothing needs cutting. Another kind of value is turned into a plain one made
    // from its text.
    if (cut == std::string_view::npos) return v.kind() == Kind::String ? v : Value(text);
    char buf[256];
    // The dots need three bytes: a cut of 253 fills the buffer exactly, and one of 254 takes the
    // string path.
    if (cut + 3 > sizeof buf) return Value(std::string(text.substr(0, cut)) + "...");
    std::memcpy(buf, text.data(), cut);
    std::memcpy(buf + cut, "...", 3);
    return Value(std::string_view(buf, cut + 3));
}

// The parent helpers read a label's parent only; a node of the tree has
// many fields more.
models::Label parentOnly(const Value& v) {
    // The other fields keep their defaults, so the result is fit only for helpers that look at
    // parentID.
    models::Label l;
    l.parentID = toParentID(v);
    return l;
}

Value labelList(const std::vector<models::Label>& labels) {
    tmpl::List out;
    out.reserve(labels.size());
    for (const auto& l : labels) out.push_back(labelValue(l));
    return Value(std::move(out));
}

}  // namespace

// The entries hold no state from the caller, so the map can be made without an origin, an image
// reader or a cache. Helpers that depend on the present time ask machineClock at each call and not
// when the map is built.
tmpl::FuncMap templateFuncsWithoutBodies() {
    tmpl::FuncMap f;
    f["isDesktop"] = fixed(0, [](Args) -> Result<Value> { return Value(true); });
    f["asset"] = fixed(1, [](Args a) -> Result<Value> {
        // A failure of assetURL is returned to the template as the helper's error.
        QM_TRY_ASSIGN(auto url, assetURL(std::string_view(TextArg(a[0]))));
        return Value(std::move(url));
    });
    // Returns the first operand that holds a date, as it was given and not as the parsed date.
    // With no such operand, or none at all, the result is null.
    f["coalesceDate"] = [](Args a) -> Result<Value> {
        for (const Value& v : a)
            if (isSet(toDateValue(v))) return v;
        return Value();
    };
    f["formatDate"] =
        fixed(1, [](Args a) -> Result<Value> { return Value(formatDate(toDateValue(a[0]), machineClock())); });
    f["formatInviteTime"] = fixed(3, [](Args a) -> Result<Value> {
        return Value(formatInviteTime(toDateValue(a[0]), toDateValue(a[1]), a[2].truthy(), machineClock()));
    });
    f["iconMapHTML"] = fixed(1, [](Args a) -> Result<Value> { return Value::html(iconMapHTML(TextArg(a[0]))); });
    f["formatDateShort"] =
        fixed(1, [](Args a) -> Result<Value> { return Value(formatDateShort(toDateValue(a[0]), machineClock())); });
    f["formatSize"] = fixed(1, [](Args a) -> Result<Value> { return Value(formatSize(toInt(a[0]))); });
    f["truncate"] = fixed(2, [](Args a) -> Result<Value> { return truncated(a[0], toInt(a[1])); });
    f["initials"] = fixed(1, [](Args a) -> Result<Value> { return Value(initials(TextArg(a[0]))); });
    f["visibleDirectionControls"] =
        fixed(1, [](Args a) -> Result<Value> { return Value(visibleDirectionControls(TextArg(a[0]))); });
    f["dec"] = fixed(1, [](Args a) -> Result<Value> { return Value(toInt(a[0]) - 1); });
    f["parseAddrs"] = fixed(1, [](Args a) -> Result<Value> { return addressList(a[0]); });
    f["initialsOr"] = fixed(2, [](Args a) -> Result<Value> { return Value(initialsOr(TextArg(a[0]), TextArg(a[1]))); });
    f["labelColor"] = fixed(1, [](Args a) -> Result<Value> { return Value(labelColor(TextArg(a[0]))); });
    f["dict"] = [](Args a) -> Result<Value> {
        // Rows call this once each ({{block "message_row" (dict "LabelSlug" $.LabelSlug "Row" .)}}):
        // one allocation, text keys read where they are.
        tmpl::Map m;
        m.reserve(a.size() / 2);
        // Operands are taken in pairs, and a last one without a partner is left out: of three
        // operands only the first two make an entry. When a key comes twice, the later value
        // stays.
        for (size_t i = 0; i + 1 < a.size(); i += 2) {
            if (a[i].isText()) m.insert_or_assign(a[i].str(), a[i + 1]);
            else m.insert_or_assign(a[i].toString(), a[i + 1]);
        }
        return Value(std::move(m));
    };
    f["add"] = fixed(2, [](Args a) -> Result<Value> { return Value(toInt(a[0]) + toInt(a[1])); });
    f["sub"] = fixed(2, [](Args a) -> Result<Value> { return Value(toInt(a[0]) - toInt(a[1])); });
    // Several operands are printed together first, as the built-in does.
    f["urlquery"] = [](Args a) -> Result<Value> {
        // A single operand is read as text directly, without going through printArgs.
        std::string text;
        if (a.size() == 1) text = std::string_view(TextArg(a[0]));
        else tmpl::printArgs(text, a);
        return Value(urlQueryEscape(text));
    };
    f["seq"] = fixed(1, [](Args a) -> Result<Value> {
        tmpl::List out;
        for (int64_t i : seq(toInt(a[0]))) out.push_back(Value(i));
        return Value(std::move(out));
    });
    // This helper, parentID and parentIDOrZero take a whole label but look only at its parent,
    // hence parentOnly.
    f["hasParent"] = fixed(1, [](Args a) -> Result<Value> { return Value(hasParent(parentOnly(a[0]))); });
    f["parentID"] = fixed(1, [](Args a) -> Result<Value> { return Value(parentID(parentOnly(a[0]))); });
    f["buildLabelTree"] = fixed(1, [](Args a) -> Result<Value> { return labelTreeValue(a[0]); });
    f["userLabels"] = fixed(1, [](Args a) -> Result<Value> { return labelList(userLabels(toLabels(a[0]))); });
    f["systemLabels"] = fixed(1, [](Args a) -> Result<Value> { return labelList(systemLabels(toLabels(a[0]))); });
    f["jsonLabels"] = fixed(1, [](Args a) -> Result<Value> {
        // Null is passed on as no list at all, which jsonLabels can tell from an empty one.
        if (a[0].isNull()) return js(jsonLabels(std::nullopt));
        // The shell's labels are made by labelValue: written as they are,
        // they read the same as after a round trip through the label type.
        const auto& items = a[0].items();
        // all_of is true of an empty range, so the kind is tested too; otherwise a value without
        // items could pass as a list of labels. One item of another form sends the whole list
        // through toLabels.
        if (a[0].kind() == Kind::List && std::all_of(items.begin(), items.end(), isLabelForm)) {
            std::string out;
            // Only a first size, 1920 bytes for ten labels; longer output still grows the string.
            out.reserve(items.size() * 192);
            // If writing fails, the partial text is dropped and the labels go through toLabels
            // below.
            if (a[0].writeJson(out)) return js(std::move(out));
        }
        return js(jsonLabels(toLabels(a[0])));
    });
    f["jsonStr"] = fixed(1, [](Args a) -> Result<Value> { return js(jsonStr(TextArg(a[0]))); });
    f["jsonBool"] = fixed(1, [](Args a) -> Result<Value> { return js(jsonBool(a[0].truthy())); });
    f["parentIDOrZero"] = fixed(1, [](Args a) -> Result<Value> { return Value(parentIDOrZero(parentOnly(a[0]))); });
    f["darkModeClass"] = fixed(1, [](Args a) -> Result<Value> { return Value(darkModeClass(a[0].truthy())); });
    f["jsonEncode"] = fixed(1, [](Args a) -> Result<Value> {
        // A value that has no JSON form gives empty script text, not an error.
        auto j = toJson(a[0]);
        return js(j ? jsonEncode(*j) : std::string());
    });
    f["eventTimeStr"] = zoned(eventTimeStr, Value(""));
    f["eventDateStr"] = zoned(eventDateStr, Value(""));
    f["formatTimeRange"] = fixed(3, [](Args a) -> Result<Value> {
        // With the third operand set the times are not looked at, so the first two may be null or
        // unreadable.
        if (a[2].truthy()) return Value(formatTimeRange({}, {}, true));
        auto s = toZonedTime(a[0]), e = toZonedTime(a[1]);
        if (!s || !e) return Value("");
        return Value(formatTimeRange(*s, *e, false));
    });
    f["monthName"] = zoned(monthName, Value(""));
    // The fallback is the number 0, which is no day of a month, so templates get a number either
    // way.
    f["dayNum"] = zoned(dayNum, Value(0));
    f["isToday"] = fixed(1, [](Args a) -> Result<Value> {
        auto z = toZonedTime(a[0]);
        // The test for z comes first, so an unreadable time is false and is never dereferenced.
        return Value(z && isToday(*z, machineClock()));
    });
    f["weekdayShort"] = fixed(1, [](Args a) -> Result<Value> {
        int64_t n = toInt(a[0]);
        auto name = weekdayShort(n);
        // Unlike the date helpers this one fails on a bad operand: if weekdayShort has no name for
        // 9, the template gets "index out of range [9] with length 7".
        if (!name) return fail(fmt::format("index out of range [{}] with length 7", n));
        return Value(std::move(*name));
    });
    f["prevMonth"] = fixed(2, [](Args a) -> Result<Value> { return Value(prevMonth(toInt(a[0]), toInt(a[1]))); });
    f["nextMonth"] = fixed(2, [](Args a) -> Result<Value> { return Value(nextMonth(toInt(a[0]), toInt(a[1]))); });
    // A month number passes through; a time gives its month.
    f["monthNum"] = fixed(1, [](Args a) -> Result<Value> {
        // Numbers are returned without a range check; a value that is neither a number nor a
        // readable time gives 0.
        if (a[0].isNumber()) return Value(toInt(a[0]));
        auto z = toZonedTime(a[0]);
        return Value(z ? monthNum(*z) : 0);
    });
    f["weekRange"] = fixed(1, [](Args a) -> Result<Value> {
        // Only the ends of the list matter. Seven days from 1 to 7 March pass on the 1st and the
        // 7th, and a list of one day passes that day twice; the days between are not read.
        const tmpl::List& days = a[0].items();
        if (days.empty()) return Value("");
        auto first = toZonedTime(days.front()), last = toZonedTime(days.back());
        if (!first || !last) return Value("");
        std::vector<ZonedTime> ends{*first, *last};
        return Value(weekRange(ends));
    });
    f["dayStr"] = zoned(dayStr, Value(""));
    f["dateOnly"] = zoned(dateOnly, Value(""));
    // The score is passed as an optional, so that this helper and the two comparisons below can
    // tell no score from a score of 0.
    f["spamScoreVal"] = fixed(1, [](Args a) -> Result<Value> { return Value(spamScoreVal(toOptionalInt(a[0]))); });
    f["spamScoreGE"] =
        fixed(2, [](Args a) -> Result<Value> { return Value(spamScoreGE(toOptionalInt(a[0]), toInt(a[1]))); });
    f["spamScoreLT"] =
        fixed(2, [](Args a) -> Result<Value> { return Value(spamScoreLT(toOptionalInt(a[0]), toInt(a[1]))); });
    return f;
}

// The lambdas keep their own copies of the origin, the reader and the cache lookup, since they are
// called long after this function has returned.
tmpl::FuncMap templateFuncs(const OwnOrigin& own, InlineImageReader readImages, BodyCacheLookup bodies) {
    tmpl::FuncMap f = templateFuncsWithoutBodies();
    // Asked at each call, so one function map can serve views with different caches. An empty
    // std::function would throw when called, hence the test; the default scope has no cache.
    auto scope = [bodies] { return bodies ? bodies() : BodyCacheScope{}; };
    // This form is made afresh at each call and does not use the cache.
    f["safeHTML"] = fixed(1, [own](Args a) -> Result<Value> { return Value::html(safeHTML(TextArg(a[0]), own)); });
    // The third operand names the mailbox the message is shown from.
    f["safeHTMLWithCID"] = fixed(3, [readImages = std::move(readImages), own, scope](Args a) -> Result<Value> {
        // Operands are the message id, the body and the mailbox. Without a reader no inline image
        // can be resolved, so the id and mailbox are not needed.
        if (!readImages) return Value::html(safeHTML(TextArg(a[1]), own));
        // The mailbox comes from the third operand here and not from the scope, which supplies
        // only the cache. The call below without a cache passes the same operands.
        if (auto s = scope(); s.bodies)
            return Value::html(s.bodies->withCID(TextArg(a[2]), toInt(a[0]), TextArg(a[1]), readImages, own));
        return Value::html(safeHTMLWithCID(toInt(a[0]), TextArg(a[1]), readImages, own, TextArg(a[2])));
    });
    f["safeHTMLNoImages"] = fixed(1, [own, scope](Args a) -> Result<Value> {
        // This helper is given the body alone, so the mailbox in the cache key has to come from
        // the scope.
        if (auto s = scope(); s.bodies) return Value::html(s.bodies->noImages(s.mailbox, TextArg(a[0]), own));
        return Value::html(safeHTMLNoImages(TextArg(a[0]), own));
    });
    return f;
}

}  // namespace quillmar::web
