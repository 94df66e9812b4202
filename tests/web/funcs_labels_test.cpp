/*
 * Covers the label and spam score helpers that templates call, and the JSON text they place inside
 * script elements. A small builder makes labels, which are then sorted into user and system lists,
 * asked for their parent or encoded. Encoded text is checked twice: for the escapes that keep it
 * from ending the script, and by parsing it back to the same value.
 */
#include "web/funcs_labels.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace quillmar::web {
namespace {

models::Label label(int64_t id, std::string slug, bool system, std::optional<int64_t> parent = std::nullopt) {
    models::Label l;
    l.id = id;
    l.slug = slug;
    // The slug doubles as the name, so an awkward slug tests the escaping of both fields.
    l.name = slug;
    l.isSystem = system;
    l.parentID = parent;
    return l;
}

// Slugs are matched exactly, case included: "Spam", "work" and the empty slug all get the inbox
// colour.
TEST(LabelColor, SystemSlugsAndInboxFallback) {
    struct Case {
        const char* slug;
        const char* want;
    } cases[] = {
        {"inbox", "#03a9f4"},    {"starred", "#fbc02d"}, {"sent", "#4caf50"},  {"drafts", "#9e9e9e"},
        {"all-mail", "#607d8b"}, {"spam", "#f44336"},    {"trash", "#795548"}, {"work", "#03a9f4"},
        {"", "#03a9f4"},         {"Spam", "#03a9f4"},
    };
    for (const auto& c : cases) EXPECT_EQ(labelColor(c.slug), c.want) << c.slug;
}

// Only a positive parent counts. For -2, hasParent is false and parentIDOrZero gives 0, while
// parentID still returns the raw -2.
TEST(LabelParents, SetZeroAndNegativeParents) {
    struct Case {
        std::optional<int64_t> parent;
        bool has;
        int64_t id, idOrZero;
    } cases[] = {
        {std::nullopt, false, 0, 0},
        {0, false, 0, 0},
        {7, true, 7, 7},
        {-2, false, -2, 0},
    };
    for (const auto& c : cases) {
        auto l = label(1, "x", false, c.parent);
        EXPECT_EQ(hasParent(l), c.has);
        EXPECT_EQ(parentID(l), c.id);
        EXPECT_EQ(parentIDOrZero(l), c.idOrZero);
    }
}

TEST(LabelLists, SplitBySystemFlagKeepingOrder) {
    // User and system labels alternate, and the ids are not ascending, so a result sorted by id
    // would fail.
    std::vector<models::Label> all{label(1, "inbox", true), label(9, "work", false), label(2, "sent", true),
                                   label(5, "home", false)};
    auto ids = [](const std::vector<models::Label>& ls) {
        std::vector<int64_t> out;
        for (const auto& l : ls) out.push_back(l.id);
        return out;
    };
    EXPECT_EQ(ids(userLabels(all)), (std::vector<int64_t>{9, 5}));
    EXPECT_EQ(ids(systemLabels(all)), (std::vector<int64_t>{1, 2}));
    EXPECT_TRUE(userLabels({}).empty());
}

TEST(JsonLabels, ScriptSafeFormOfTheList) {
    // An absent list and an empty one stay distinct in the output.
    EXPECT_EQ(jsonLabels(std::nullopt), "null");
    EXPECT_EQ(jsonLabels(std::vector<models::Label>{}), "[]");
    auto l = label(3, "</script>", false, 1);
    std::string text = jsonLabels(std::vector<models::Label>{l});
    EXPECT_EQ(text.find("</script>"), std::string::npos) << text;
    EXPECT_NE(text.find("\\u003c/script\\u003e"), std::string::npos) << text;
    // Escaping changes the spelling, not the value: parsing gives back the original label.
    EXPECT_EQ(nlohmann::json::parse(text), nlohmann::json(std::vector<models::Label>{l}));

    // Every field of the JSON form, in its order, with a parent and a count.
    auto child = label(4, "it's\u2028<work>", false, 3);
    child.email = "a@b.example";
    child.color = "#123456";
    child.sortOrder = -2;
    child.unreadCount = 7;
    std::vector<models::Label> both{l, child};
    std::string list = jsonLabels(both);
    EXPECT_EQ(nlohmann::json::parse(list), nlohmann::json(both));
    EXPECT_NE(list.find(R"({"color":"#123456","email":"a@b.example","id":4,"is_hidden":false,"is_system":false,)"
                        R"("name":"it\u0027s\u2028\u003cwork\u003e","parent_id":{"Int64":3,"Valid":true},)"
                        R"("slug":"it\u0027s\u2028\u003cwork\u003e","sort_order":-2,"unread_count":7})"),
              std::string::npos)
        << list;
}

// U+2028 and U+2029 are escaped because older JavaScript treats them as line ends inside a string
// literal. Other non-ASCII text, such as the accented letter in the last row, passes through as it
// is.
TEST(JsonStr, EscapesWhatWouldEndTheScript) {
    struct Case {
        const char* text;
        const char* want;
    } cases[] = {
        {"", R"("")"},
        {"</script><b>&", R"("\u003c/script\u003e\u003cb\u003e\u0026")"},
        {"a\u2028b\u2029c", R"("a\u2028b\u2029c")"},
        {"say \"hi\"\\\n", R"("say \"hi\"\\\n")"},
        {"caf\u00e9", "\"caf\u00e9\""},
    };
    for (const auto& c : cases) EXPECT_EQ(jsonStr(c.text), c.want) << c.text;
}

TEST(JsonValues, BoolAndEncode) {
    EXPECT_EQ(jsonBool(true), "true");
    EXPECT_EQ(jsonBool(false), "false");
    EXPECT_EQ(jsonEncode(nlohmann::json{{"b", "<x>"}, {"a", {1, 2}}}), R"({"a":[1,2],"b":"\u003cx\u003e"})");
    EXPECT_EQ(jsonEncode(nlohmann::json(nullptr)), "null");
}

// An absent score reads as 0 but is below any threshold tried here, even 0 and -5, so the
// comparisons must test for absence before using the value. A stored score equal to the threshold
// counts as reaching it: 40 against 40 is GE, 39 is LT.
TEST(SpamScore, AbsentScoresAndThresholds) {
    struct Case {
        std::optional<int64_t> score;
        int64_t threshold;
        int64_t val;
        bool ge, lt;
    } cases[] = {
        {std::nullopt, 1, 0, false, true},
        {std::nullopt, 0, 0, false, true},
        {std::nullopt, -5, 0, false, true},
        {0, 1, 0, false, true},
        {1, 1, 1, true, false},
        {39, 40, 39, false, true},
        {40, 40, 40, true, false},
        {80, 80, 80, true, false},
        {100, 80, 100, true, false},
        {-3, 0, -3, false, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.score ? std::to_string(*c.score) : "absent");
        EXPECT_EQ(spamScoreVal(c.score), c.val);
        EXPECT_EQ(spamScoreGE(c.score, c.threshold), c.ge);
        EXPECT_EQ(spamScoreLT(c.score, c.threshold), c.lt);
    }
}

}  // namespace
}  // namespace quillmar::web
