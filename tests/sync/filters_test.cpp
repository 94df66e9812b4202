/*
 * Checks mail filters from the pure rules up to their effect on stored messages. Filter JSON is
 * decoded into conditions and actions, the conditions are compared with a parsed message, and the
 * actions of a matching filter change labels and flags or queue jobs in imap_outbox. The first
 * tests need no database and cover matching, decoding, slugs, colours and address lists. The
 * FilterStore tests then run applyFilters on single messages and runFiltersOnInbox on a whole
 * inbox, and read the result back through small helpers. Their fixture creates the user and the
 * system labels first, since messages and filters are stored for that user and the helpers look
 * labels up by slug.
 */
#include "sync/filters.h"
#include "support/current_db.h"

#include "db/filters.h"
#include "db/labels.h"
#include "db/message_record.h"
#include "db/store_fixture.h"
#include "db/sync_import.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <cctype>

namespace {

using namespace quillmar;
using sync::FilterAction;
using sync::FilterCondition;
using sync::ParsedMessage;

// --- Matching ---------------------------------------------------------------

ParsedMessage sender(const std::string& address, const std::string& name = "") {
    // Only the From fields are filled; subject, addresses, bodies and the attachment mark keep
    // their defaults, and a caller adds what its case needs.
    ParsedMessage m;
    m.fromAddress = address;
    m.fromName = name;
    return m;
}

// A sender with a display name, two To addresses, both bodies, attachments.
const ParsedMessage kNamed = [] {
    auto m = sender("Alice@Example.com", "Alice \xc3\x84rger");  // "Alice Ärger": the capital umlaut lower-cases too
    m.toAddresses = {"Bob@X.org", "carol@y.org"};
    m.subject = "Quarterly REPORT for Q3";
    m.bodyText = "Please find the Invoice attached.";
    // Holds a word the text body lacks, so the "html ignored beside text" row can prove that the
    // HTML is not searched when there is text.
    m.bodyHTML = "<p>ignored html</p>";
    m.hasAttachments = true;
    return m;
}();

// A bare sender, no To, no subject, an HTML body only.
const ParsedMessage kBare = [] {
    auto m = sender("bob@example.com");
    m.bodyHTML = "<B>Only HTML</B>";
    return m;
}();

// What header ingest knows: the envelope alone.
const ParsedMessage kIngest = [] {
    // No body and no attachment mark are set, so body conditions compare with an empty text and
    // has_attachment counts as false, even if the full message would say otherwise.
    auto m = sender("news@shop.example", "Shop");
    m.toAddresses = {"me@x.org"};
    m.subject = "Sale";
    return m;
}();

// One row of the table below: what names the test, conditions is the JSON as it would be stored,
// and message points to one of the constants above, so rows share messages without copying them.
struct MatchCase {
    const char* what;
    const char* conditions;
    const ParsedMessage* message;
    bool matches;
};

class Matching : public ::testing::TestWithParam<MatchCase> {};

// Goes through decodeConditions rather than building conditions by hand, so each row covers both
// the stored JSON form and the match. The ASSERT stops a row that does not decode before the
// result is dereferenced.
TEST_P(Matching, ConditionsAgainstMessage) {
    const auto& c = GetParam();
    auto conditions = sync::decodeConditions(c.conditions);
    ASSERT_TRUE(conditions) << conditions.error().message;
    EXPECT_EQ(sync::matchesFilter(*conditions, *c.message), c.matches) << c.what << ": " << c.conditions;
}

// Glues string literals into one JSON object at compile time, so the arguments must be literals.
// Nothing is escaped: a quote or backslash in a value would have to be written already escaped for
// JSON.
#define C(field, op, value) "{\"field\":\"" field "\",\"operator\":\"" op "\",\"value\":\"" value "\"}"

INSTANTIATE_TEST_SUITE_P(
    Table, Matching,
    ::testing::Values(
        // No conditions at all.
        MatchCase{"empty array", "[]", &kNamed, true}, MatchCase{"null", "null", &kBare, true},
        MatchCase{"null at ingest", " null ", &kIngest, true},

        // from: "name <address>" when named, the bare address otherwise; both sides lower-cased.
        MatchCase{"from contains address", "[" C("from", "contains", "ALICE@example.COM") "]", &kNamed, true},
        MatchCase{"from starts_with address", "[" C("from", "starts_with", "alice@example.com") "]", &kNamed, false},
        MatchCase{"from ends_with address", "[" C("from", "ends_with", "alice@example.com") "]", &kNamed, false},
        MatchCase{"from ends_with bracket", "[" C("from", "ends_with", "alice@example.com>") "]", &kNamed, true},
        MatchCase{"from equals whole", "[" C("from", "equals", "alice \xc3\xa4rger <alice@example.com>") "]", &kNamed,
                  true},
        MatchCase{"from equals capitals", "[" C("from", "equals", "ALICE \xc3\x84RGER <ALICE@EXAMPLE.COM>") "]",
                  &kNamed, true},
        MatchCase{"from equals address alone", "[" C("from", "equals", "alice@example.com") "]", &kNamed, true},
        MatchCase{"bare from equals", "[" C("from", "equals", "BOB@example.com") "]", &kBare, true},
        MatchCase{"bare from starts_with", "[" C("from", "starts_with", "bob@") "]", &kBare, true},
        MatchCase{"from value not trimmed", "[" C("from", "equals", " bob@example.com") "]", &kBare, false},

        // to: addresses joined with ", ".
        MatchCase{"to equals first only", "[" C("to", "equals", "bob@x.org") "]", &kNamed, false},
        MatchCase{"to contains first", "[" C("to", "contains", "BOB@x.org") "]", &kNamed, true},
        MatchCase{"to equals joined", "[" C("to", "equals", "bob@x.org, carol@y.org") "]", &kNamed, true},
        MatchCase{"to starts_with second", "[" C("to", "starts_with", "carol") "]", &kNamed, false},
        MatchCase{"to ends_with second", "[" C("to", "ends_with", "carol@y.org") "]", &kNamed, true},
        MatchCase{"no To equals empty", "[" C("to", "equals", "") "]", &kBare, true},
        MatchCase{"no To contains text", "[" C("to", "contains", "@") "]", &kBare, false},

        // subject.
        MatchCase{"subject capitals vs lower", "[" C("subject", "contains", "report") "]", &kNamed, true},
        MatchCase{"subject value capitals", "[" C("subject", "contains", "QUARTERLY") "]", &kNamed, true},
        MatchCase{"subject starts_with", "[" C("subject", "starts_with", "quarterly") "]", &kNamed, true},
        MatchCase{"subject ends_with", "[" C("subject", "ends_with", "q3") "]", &kNamed, true},
        MatchCase{"subject not_contains present", "[" C("subject", "not_contains", "Report") "]", &kNamed, false},
        MatchCase{"subject not_contains absent", "[" C("subject", "not_contains", "invoice") "]", &kNamed, true},
        MatchCase{"empty subject equals empty", "[" C("subject", "equals", "") "]", &kBare, true},

        // Empty values: always contained, so not_contains "" never holds.
        MatchCase{"contains empty", "[" C("subject", "contains", "") "]", &kNamed, true},
        MatchCase{"not_contains empty", "[" C("subject", "not_contains", "") "]", &kNamed, false},
        MatchCase{"starts_with empty", "[" C("from", "starts_with", "") "]", &kNamed, true},
        MatchCase{"ends_with empty", "[" C("to", "ends_with", "") "]", &kBare, true},

        // body: the text body, the HTML body only when there is no text.
        MatchCase{"body text", "[" C("body", "contains", "INVOICE") "]", &kNamed, true},
        MatchCase{"html ignored beside text", "[" C("body", "contains", "ignored") "]", &kNamed, false},
        MatchCase{"html when no text", "[" C("body", "contains", "only html") "]", &kBare, true},
        MatchCase{"ingest body not_contains", "[" C("body", "not_contains", "sale") "]", &kIngest, true},
        MatchCase{"ingest body contains", "[" C("body", "contains", "sale") "]", &kIngest, false},
        MatchCase{"ingest body equals empty", "[" C("body", "equals", "") "]", &kIngest, true},

        // has_attachment: only equals compares, with "true" in any letter case.
        MatchCase{"attachment equals true", "[" C("has_attachment", "equals", "true") "]", &kNamed, true},
        MatchCase{"attachment equals TRUE", "[" C("has_attachment", "equals", "TRUE") "]", &kNamed, true},
        MatchCase{"attachment equals false", "[" C("has_attachment", "equals", "false") "]", &kNamed, false},
        MatchCase{"attachment value not trimmed", "[" C("has_attachment", "equals", "true ") "]", &kNamed, false},
        MatchCase{"ingest equals true", "[" C("has_attachment", "equals", "true") "]", &kIngest, false},
        MatchCase{"ingest equals false", "[" C("has_attachment", "equals", "false") "]", &kIngest, true},
        MatchCase{"ingest equals other word", "[" C("has_attachment", "equals", "yes") "]", &kIngest, true},
        MatchCase{"other word with attachments", "[" C("has_attachment", "equals", "yes") "]", &kNamed, false},
        MatchCase{"attachment contains", "[" C("has_attachment", "contains", "true") "]", &kBare, true},
        MatchCase{"attachment unknown operator", "[" C("has_attachment", "bogus", "true") "]", &kBare, true},

        // Unknown fields and operators never match; letter case of names counts.
        MatchCase{"unknown field", "[" C("cc", "contains", "") "]", &kNamed, false},
        MatchCase{"field in capitals", "[" C("Subject", "contains", "") "]", &kNamed, false},
        MatchCase{"operator in capitals", "[" C("subject", "CONTAINS", "") "]", &kNamed, false},
        // There is no pattern operator: a regular expression, valid or not, is just an unknown operator.
        MatchCase{"regex operator", "[" C("subject", "regex", "^quarterly.*") "]", &kNamed, false},
        MatchCase{"invalid regex", "[" C("subject", "matches", "([") "]", &kNamed, false},
        MatchCase{"pattern value is plain text", "[" C("subject", "contains", ".*") "]", &kNamed, false},
        MatchCase{"unknown operator rescued in its field",
                  "[" C("subject", "regex", "report") "," C("subject", "contains", "report") "]", &kNamed, true},
        MatchCase{"missing operator", "[{\"field\":\"subject\",\"value\":\"report\"}]", &kNamed, false},
        MatchCase{"null element", "[null]", &kNamed, false},
        MatchCase{"unknown keys ignored",
                  "[{\"field\":\"subject\",\"operator\":\"contains\",\"value\":\"report\",\"x\":[1]}]", &kNamed, true},
        MatchCase{"null value is empty", "[{\"field\":\"to\",\"operator\":\"equals\",\"value\":null}]", &kBare, true},

        // OR within a field, AND across fields.
        MatchCase{"second from and subject",
                  "[" C("from", "contains", "nobody") "," C("from", "contains", "alice") "," C("subject", "contains",
                                                                                               "report") "]",
                  &kNamed, true},
        MatchCase{"from holds, subject fails",
                  "[" C("from", "contains", "nobody") "," C("from", "contains", "alice") "," C("subject", "contains",
                                                                                               "invoice") "]",
                  &kNamed, false},
        MatchCase{"neither from",
                  "[" C("from", "contains", "nobody") "," C("from", "contains", "carol") "," C("subject", "contains",
                                                                                               "report") "]",
                  &kNamed, false},
        MatchCase{"field groups kept apart when interleaved",
                  "[" C("subject", "contains", "nope") "," C("from", "contains", "alice") "," C("subject", "contains",
                                                                                                "report") "]",
                  &kNamed, true},
        MatchCase{"unknown field group fails the filter",
                  "[" C("subject", "contains", "report") "," C("cc", "contains", "") "]", &kNamed, false}),
    [](const auto& info) {
        // The test name is made from the row's description. GoogleTest accepts only letters,
        // digits and underscores and needs unique names, so two descriptions that differ only in
        // punctuation would collide. The cast matters because isalnum is undefined for negative
        // char values.
        std::string name = info.param.what;
        for (char& ch : name)
            if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
        return name;
    });

#undef C

TEST(MatchOperator, ComparesBytesOfLowerCasedTexts) {
    // The caller lower-cases; the operator itself compares byte for byte.
    EXPECT_FALSE(sync::matchOperator("equals", "Abc", "abc"));
    EXPECT_TRUE(sync::matchOperator("equals", "", ""));
    // The arguments are operator, text, value. Here the value is longer than the text, which must
    // give a plain false for starts_with and, in the next line, for ends_with.
    EXPECT_FALSE(sync::matchOperator("starts_with", "ab", "abc"));
    EXPECT_FALSE(sync::matchOperator("ends_with", "bc", "abc"));
    EXPECT_TRUE(sync::matchOperator("not_contains", "", "x"));
    // An empty operator is an unknown one and fails, even though an empty value would satisfy
    // contains or starts_with.
    EXPECT_FALSE(sync::matchOperator("", "abc", ""));
}

TEST(MatchCondition, LowerCasesNonAsciiOnBothSides) {
    ParsedMessage m;
    // The literal is split because a hex escape takes in every hex digit that follows: "\x9cBE"
    // would be read as one oversized escape, since B and E are hex digits. The other split
    // literals in this file have the same reason.
    m.subject =
        "\xc3\x9c"
        "BER ALLES";  // "ÜBER ALLES"
    // The texts are prepared once per message and then passed to each condition, so both checks
    // below use the same object.
    sync::MatchTexts texts(m);
    EXPECT_TRUE(sync::matchCondition({"subject", "equals",
                                      "\xc3\xbc"
                                      "ber alles"},
                                     texts));
    EXPECT_TRUE(sync::matchCondition({"subject", "starts_with",
                                      "\xc3\x9c"
                                      "b"},
                                     texts));
}

// --- Decoding ---------------------------------------------------------------

TEST(DecodeConditions, RefusesWhatIsNotAListOfObjectsOfTexts) {
    // Each entry breaks one rule: no JSON at all, a single object or scalar where a list is
    // needed, list elements that are not objects, or a member that is not text. A bare null is not
    // among them, because it decodes to an empty list.
    for (const char* bad :
         {"", "   ", "[", "{\"field\":\"from\"}", "\"from\"", "42", "[1]", "[\"from\"]", "[[]]", "[{\"field\":5}]",
          "[{\"field\":\"from\",\"value\":true}]", "[{\"field\":\"from\",\"operator\":{}}]"}) {
        EXPECT_FALSE(sync::decodeConditions(bad)) << bad;
    }
    // The second object lacks field and operator. Decoding still succeeds and leaves them empty;
    // such a condition fails later, in matching, where an empty name is unknown.
    auto ok =
        sync::decodeConditions("[{\"field\":\"from\",\"operator\":\"equals\",\"value\":\"a@b\"},{\"value\":\"x\"}]");
    ASSERT_TRUE(ok) << ok.error().message;
    ASSERT_EQ(ok->size(), 2u);
    EXPECT_EQ((*ok)[0].op, "equals");
    EXPECT_EQ((*ok)[1].field, "");
    EXPECT_EQ((*ok)[1].value, "x");
}

// A missing value and a null value both end up as the empty string, so an action cannot tell them
// apart, and unknown keys such as "extra" are ignored.
TEST(DecodeActions, ReadsTypeAndOptionalValue) {
    auto ok = sync::decodeActions(
        "[{\"type\":\"label\",\"value\":\"Work\"},{\"type\":\"archive\"},{\"type\":\"mark_read\",\"value\":null,"
        "\"extra\":1}]");
    ASSERT_TRUE(ok) << ok.error().message;
    ASSERT_EQ(ok->size(), 3u);
    EXPECT_EQ((*ok)[0].value, "Work");
    EXPECT_EQ((*ok)[1].type, "archive");
    EXPECT_EQ((*ok)[2].value, "");
    EXPECT_TRUE(sync::decodeActions("null").value().empty());
    for (const char* bad : {"", "{\"type\":\"archive\"}", "[{\"type\":1}]", "[\"archive\"]"})
        EXPECT_FALSE(sync::decodeActions(bad)) << bad;
}

TEST(FilterJson, WritesTheStoredShapes) {
    // The shapes the spam and not-spam handlers store.
    nlohmann::json conditions = std::vector<FilterCondition>{{"from", "contains", "x@y"}, {"from", "equals", ""}};
    // An action without a value is written without the key, while a condition keeps an empty
    // value, as the two expected texts below show. The exact text can be compared because
    // nlohmann::json writes object keys in sorted order.
    nlohmann::json actions = std::vector<FilterAction>{{"label", "spam"}, {"archive", ""}};
    EXPECT_EQ(conditions.dump(), R"([{"field":"from","operator":"contains","value":"x@y"},)"
                                 R"({"field":"from","operator":"equals","value":""}])");
    EXPECT_EQ(actions.dump(), R"([{"type":"label","value":"spam"},{"type":"archive"}])");
    auto back = sync::decodeActions(actions.dump());
    ASSERT_TRUE(back);
    EXPECT_EQ((*back)[0].value, "spam");
}

// --- Label action helpers ---------------------------------------------------

TEST(SlugifyLabel, TheLabelActionRule) {
    // The rule in steps: lower-case, turn each run of other characters into one "-", trim "-" at
    // both ends. "  R & D  " becomes "-r-d-" and then "r-d", and "!!!" leaves nothing.
    // Lower-casing must come first, or the Kelvin sign would be replaced as non-ASCII instead of
    // becoming "k". A byte that is not valid UTF-8 separates like any other character.
    const std::pair<const char*, const char*> cases[] = {
        {"Work Projects", "work-projects"},
        {"  R & D  ", "r-d"},
        {"!!!", ""},
        {"", ""},
        {"a__b--c", "a-b-c"},
        {"Caf\xc3\xa9 Bar", "caf-bar"},  // "Café Bar": non-ASCII letters become "-"
        {"\xc3\x9c"
         "ber",
         "ber"},  // leading non-ASCII is trimmed away
        {"\xe2\x84\xaa"
         "elvin",
         "kelvin"},  // the Kelvin sign lower-cases to a plain k
        {"2024 Q1", "2024-q1"},
        {"Inbox", "inbox"},
        {"spam", "spam"},
        {"\tTabbed\n", "tabbed"},
        {"a\xff"
         "b",
         "a-b"},
    };
    for (auto [in, want] : cases) EXPECT_EQ(sync::slugifyLabel(in), want) << in;
}

// The index into the palette is the sum of the name's code points modulo its length. "Work" is 87
// + 111 + 114 + 107 = 419, so entry 14; an empty name sums to 0 and gets the first entry.
// Reordering or resizing the palette would change the colours given to new labels.
TEST(PickColor, SumOfCodePointsModuloFifteen) {
    EXPECT_EQ(sync::pickColor("Work"), "#d946ef");  // 419 % 15 = 14
    EXPECT_EQ(sync::pickColor(""), "#ef4444");
    EXPECT_EQ(sync::pickColor("a"), "#14b8a6");                                // 97 % 15 = 7
    EXPECT_EQ(sync::pickColor("\xc3\xa9"), "#06b6d4");                         // U+00E9 = 233, % 15 = 8
    EXPECT_EQ(sync::pickColor("\xff"), "#a855f7");                             // U+FFFD = 65533, % 15 = 13
    // A lower-case w is 32 above the capital, so the sum is 451 and the index 1, a different
    // colour from "Work".
    EXPECT_EQ(sync::pickColor("work"), sync::kColorPalette[(419 + 32) % 15]);  // the name as given, not lowered
}

// Only the address of each entry is kept. Input that cannot be read gives an empty list and no
// error, so a caller cannot tell it from a message without recipients.
TEST(AddressesFromJSON, StoredToLists) {
    using V = std::vector<std::string>;
    EXPECT_EQ(sync::addressesFromJSON(""), V{});
    EXPECT_EQ(sync::addressesFromJSON("[]"), V{});
    EXPECT_EQ(sync::addressesFromJSON("null"), V{});
    EXPECT_EQ(sync::addressesFromJSON(R"([{"name":"Bob","address":"bob@x.org"},{"address":"c@y.org"}])"),
              (V{"bob@x.org", "c@y.org"}));
    EXPECT_EQ(sync::addressesFromJSON("not json"), V{});
    EXPECT_EQ(sync::addressesFromJSON(R"({"address":"a@b"})"), V{});
    // One bad entry discards the whole list, including the good address before it.
    EXPECT_EQ(sync::addressesFromJSON(R"([{"address":"a@b"},{"address":5}])"), V{});
    EXPECT_EQ(sync::addressesFromJSON(R"(["a@b"])"), V{});
}

// --- Actions on stored messages, both engines --------------------------------

const std::string kUser = "owner@example.com";

// Holds one user with the system labels in place. The helpers add messages and filters for that
// user and read back labels, flags and queued jobs, so a test can state the full outcome as plain
// values.
class FilterStore : public test::StoreTest {
protected:
    void SetUp() override {
        StoreTest::SetUp();
        // An ASSERT that fails inside the base SetUp only returns from that function, so without
        // this check the setup would go on with a store that is not ready.
        if (HasFatalFailure()) return;
        addUser(kUser);
        auto r = db::ensureSystemLabels(quillmar::test::currentDb(), kUser);
        ASSERT_TRUE(r) << r.error().message;
    }

    int64_t labelID(const std::string& slug) {
        // The result has two layers: the outer one tells whether the query worked, the inner one
        // whether a label was found. Either miss is recorded as a failure and returns 0, so
        // nothing empty is dereferenced.
        auto l = db::getLabelBySlug(quillmar::test::currentDb(), kUser, slug);
        EXPECT_TRUE(l && *l) << slug;
        return l && *l ? (*l)->id : 0;
    }

    // A stored message of kUser with its flags row and the given labels.
    int64_t addMessage(std::initializer_list<std::string> slugs, const std::string& toAddress = "[]") {
        // The message row comes first because its id is needed for the flags row and for each
        // label link. Subject and bodies stay at their defaults; a test that needs a body sets it
        // afterwards.
        db::NewMessage m;
        m.fromAddress = "alice@example.com";
        m.toAddress = toAddress;
        auto id = db::insertMessage(quillmar::test::currentDb(), kUser, m);
        EXPECT_TRUE(id) << id.error().message;
        if (!id) return 0;
        // The empty braces mean default flags, so a new message starts unread, not starred and not
        // archived, and a test can put any flag that is set down to the filter run.
        auto f = db::insertMessageFlags(quillmar::test::currentDb(), kUser, *id, {});
        EXPECT_TRUE(f) << f.error().message;
        for (const auto& slug : slugs)
            EXPECT_TRUE(db::insertMessageLabel(quillmar::test::currentDb(), kUser, *id, labelID(slug)));
        return *id;
    }

    // Filters share the name "f", so tests tell them apart by the returned id or by their effects.
    int64_t addFilter(const std::string& conditions, const std::string& actions, int sortOrder = 0,
                      bool active = true) {
        auto id = db::createFilter(quillmar::test::currentDb(), kUser, "f", active, conditions, actions, sortOrder);
        EXPECT_TRUE(id) << id.error().message;
        return id.value_or(0);
    }

    // Runs applyFilters with an envelope from alice and expects no error.
    void apply(int64_t messageID, const ParsedMessage& parsed = sender("alice@example.com")) {
        // The default record knows only the sender, so a condition on the subject or body sees an
        // empty text. A failing ASSERT here ends this helper but not the calling test.
        auto r = sync::applyFilters(quillmar::test::currentDb(), kUser, messageID, parsed);
        ASSERT_TRUE(r) << r.error().message;
    }

    std::vector<std::string> labelsOf(int64_t messageID) {
        // Sorted by slug, so the expected lists are alphabetical and do not depend on the order in
        // which labels were attached. An empty slug comes first.
        auto rows = db().select<std::string>(
            "SELECT l.slug FROM message_labels ml JOIN labels l ON l.id = ml.label_id WHERE ml.message_id = ? "
            "ORDER BY l.slug",
            {messageID});
        EXPECT_TRUE(rows) << rows.error().message;
        std::vector<std::string> out;
        if (rows)
            for (auto& [slug] : *rows) out.push_back(slug);
        return out;
    }

    struct Flags {
        bool read, starred, archived;
    };
    Flags flags(int64_t messageID) {
        auto m = db::getMessage(quillmar::test::currentDb(), kUser, messageID);
        EXPECT_TRUE(m && *m);
        // A message that cannot be read gives all flags false; the failure has already been
        // recorded above, so such a false is not mistaken for a pass.
        if (!m || !*m) return {};
        return {(*m)->isRead, (*m)->isStarred, (*m)->isArchived};
    }

    // The queued jobs as "op [ids] flagValue", oldest first.
    std::vector<std::string> jobs() {
        // The ids are parsed and written out again so that the spacing of the stored JSON does not
        // matter in the comparison. The user's address is put in front, which also checks whose
        // job it is.
        auto rows = db().select<std::string, std::string, std::string, bool>(
            "SELECT email, op, message_ids, bool_val FROM imap_outbox ORDER BY id");
        EXPECT_TRUE(rows) << rows.error().message;
        std::vector<std::string> out;
        if (rows)
            for (auto& [email, op, ids, flag] : *rows)
                out.push_back(email + " " + op + " " + nlohmann::json::parse(ids).dump() + (flag ? " true" : " false"));
        return out;
    }

    // The expected text of a job for a single message with its flag unset, in the form jobs()
    // produces.
    std::string job(const char* op, int64_t id) { return kUser + " " + op + " [" + std::to_string(id) + "] false"; }
};

TEST_P(FilterStore, LabelActionFindsOrCreatesTheLabel) {
    auto existing = db::createLabelForUser(quillmar::test::currentDb(), kUser, "Work", "#123456", std::nullopt);
    ASSERT_TRUE(existing) << existing.error().message;
    // Counted after "Work" has been created, so the growth checked below covers only the labels
    // made by the filter.
    const int64_t labelsBefore = count("labels", "email = ?", {kUser});
    addFilter("[]",
              R"([{"type":"label","value":"Client Projects"},{"type":"label","value":"  R & D  "},)"
              R"({"type":"label","value":"WORK"},{"type":"label","value":"spam"},{"type":"label","value":"!!!"}])");
    const int64_t id = addMessage({"inbox"});
    apply(id);
    apply(id);  // the second run finds every label and adds nothing twice

    // The five actions and the inbox label give six entries. "WORK" finds the existing label
    // through its slug "work", "spam" finds the system label, and "!!!" slugs to nothing, which
    // creates a label with an empty slug; that is the first entry.
    EXPECT_EQ(labelsOf(id), (std::vector<std::string>{"", "client-projects", "inbox", "r-d", "spam", "work"}));
    EXPECT_EQ(count("labels", "email = ?", {kUser}), labelsBefore + 3) << "client-projects, r-d and the empty slug";
    EXPECT_EQ(count("message_labels", "message_id = ?", {id}), 6);

    auto created = db::getLabelBySlug(quillmar::test::currentDb(), kUser, "client-projects");
    ASSERT_TRUE(created && *created);
    EXPECT_EQ((*created)->name, "Client Projects");
    // The colour is derived from the name as typed, not from the slug, so "Client Projects" with
    // capitals decides it.
    EXPECT_EQ((*created)->color, sync::pickColor("Client Projects"));
    EXPECT_FALSE((*created)->isSystem);
    EXPECT_EQ((*created)->sortOrder, 0);
    EXPECT_FALSE((*created)->parentID);
    auto spaced = db::getLabelBySlug(quillmar::test::currentDb(), kUser, "r-d");
    ASSERT_TRUE(spaced && *spaced);
    EXPECT_EQ((*spaced)->name, "  R & D  ") << "the name is kept as given";
    auto spam = db::getLabelBySlug(quillmar::test::currentDb(), kUser, "spam");
    EXPECT_TRUE(spam && *spam && (*spam)->isSystem) << "\"spam\" finds the system label";
    // Attaching labels is a local change: no job is queued for the server.
    EXPECT_TRUE(jobs().empty());
}

TEST_P(FilterStore, ArchiveLeavesTheInboxAndQueuesTheMove) {
    addFilter("[]", R"([{"type":"archive"}])");
    // Three cases of the same action: an ordinary inbox message, one outside the inbox, and one
    // that is in the inbox and also spam. The filter has no conditions, so it matches each of
    // them.
    const int64_t plain = addMessage({"inbox", "starred"});
    const int64_t notInInbox = addMessage({"starred"});
    const int64_t spam = addMessage({"inbox", "spam"});
    apply(plain);
    apply(notInInbox);
    apply(spam);

    // For the ordinary message the action removes the inbox label, keeps the others, and sets both
    // read and archived.
    EXPECT_EQ(labelsOf(plain), (std::vector<std::string>{"starred"}));
    auto f = flags(plain);
    EXPECT_TRUE(f.read);
    EXPECT_TRUE(f.archived);

    EXPECT_EQ(labelsOf(notInInbox), (std::vector<std::string>{"starred"}));
    f = flags(notInInbox);
    EXPECT_FALSE(f.read) << "a message outside the inbox is left alone";
    EXPECT_FALSE(f.archived);

    EXPECT_EQ(labelsOf(spam), (std::vector<std::string>{"spam"}));
    f = flags(spam);
    EXPECT_TRUE(f.read);
    EXPECT_FALSE(f.archived) << "spam keeps out of the archive";

    // Only the ordinary message is moved on the server. The spam message left the inbox and was
    // marked read, but no move to the archive may be queued for it.
    EXPECT_EQ(jobs(), (std::vector<std::string>{job("move_to_archive", plain)}));
}

TEST_P(FilterStore, MoveToTrashLeavesOnlyTheTrashLabel) {
    auto user = db::createLabelForUser(quillmar::test::currentDb(), kUser, "Travel", "#123456", std::nullopt);
    ASSERT_TRUE(user);
    addFilter("[]", R"([{"type":"move_to_trash"}])");
    const int64_t id = addMessage({"inbox", "starred", "travel"});
    // Read is set beforehand so that the check below would notice if moving to trash reset the
    // flags.
    ASSERT_TRUE(db::markMessageRead(quillmar::test::currentDb(), kUser, id, true));
    apply(id);

    // Every earlier label is gone, the user's own "travel" as well as the system ones, and trash
    // takes their place.
    EXPECT_EQ(labelsOf(id), (std::vector<std::string>{"trash"}));
    auto f = flags(id);
    EXPECT_TRUE(f.read) << "flags are untouched";
    EXPECT_FALSE(f.archived);
    EXPECT_EQ(jobs(), (std::vector<std::string>{job("move_to_trash", id)}));
}

TEST_P(FilterStore, FlagActionsStayInTheDatabase) {
    addFilter("[]", R"([{"type":"mark_read"},{"type":"mark_starred"}])");
    const int64_t id = addMessage({"inbox"});
    apply(id);
    apply(id);  // mark_starred sets, it does not toggle
    auto f = flags(id);
    EXPECT_TRUE(f.read);
    EXPECT_TRUE(f.starred);
    // mark_starred sets the flag without attaching the starred label; mark_important, further
    // down, does the reverse.
    EXPECT_EQ(labelsOf(id), (std::vector<std::string>{"inbox"}));

    // The first filter matches everything, so it has to go before the second message is tested, or
    // it would set that message's read and starred flags too.
    ASSERT_TRUE(db::deleteFilterForUser(quillmar::test::currentDb(), kUser,
                                        db::getFilters(quillmar::test::currentDb(), kUser).value().at(0).id));
    addFilter("[]", R"([{"type":"mark_important"}])");
    const int64_t other = addMessage({"inbox"});
    apply(other);
    EXPECT_EQ(labelsOf(other), (std::vector<std::string>{"inbox", "starred"}));
    f = flags(other);
    EXPECT_FALSE(f.starred) << "important adds the label, not the flag";
    EXPECT_FALSE(f.read);
    EXPECT_TRUE(jobs().empty());
}

TEST_P(FilterStore, FailuresAreLoggedAndTheRunGoesOn) {
    // Must exist before apply runs, since the log lines checked below are written during that
    // call.
    test::LogCapture log;
    // Shapes a JSON column accepts on both engines but that do not decode.
    const int64_t badConditions = addFilter(R"({"field":"from"})", R"([{"type":"mark_read"}])", 1);
    const int64_t badActions = addFilter("[]", R"([{"type":7}])", 2);
    // The unknown action stands first, so the star can only appear if the run continues after a
    // failed action. Being third in order, this filter also shows that the two broken ones before
    // it did not stop the run.
    addFilter("[]", R"([{"type":"explode"},{"type":"mark_starred"}])", 3);
    const int64_t id = addMessage({"inbox"});
    apply(id);

    // The expected text stops after the colon because the rest is the parser's own wording.
    EXPECT_TRUE(log.contains("[filters] " + kUser + ": failed to parse conditions for filter " +
                             std::to_string(badConditions) + ": "));
    EXPECT_TRUE(log.contains("[filters] " + kUser + ": failed to parse actions for filter " +
                             std::to_string(badActions) + ": "));
    EXPECT_TRUE(log.contains("[filters] " + kUser + ": action explode failed for message " + std::to_string(id) +
                             ": unknown action type: explode"));
    auto f = flags(id);
    EXPECT_FALSE(f.read) << "the filter whose conditions failed did not run";
    EXPECT_TRUE(f.starred) << "the action after the unknown one ran";
}

TEST_P(FilterStore, EveryMatchingActiveFilterRunsInSortOrder) {
    // Inserted out of order: the sort order decides, and there is no stop rule.
    addFilter("[]", R"([{"type":"label","value":"After Trash"}])", 2);
    // Runs before the label filter above although it was added later. Moving to trash clears the
    // labels, so "after-trash" survives only because it is attached afterwards, at sort order 2;
    // in the reverse order it would be lost.
    addFilter(R"([{"field":"from","operator":"contains","value":"ALICE"}])", R"([{"type":"move_to_trash"}])", 1);
    addFilter("[]", R"([{"type":"label","value":"Inactive"}])", 0, false);
    addFilter(R"([{"field":"subject","operator":"contains","value":"nothing"}])",
              R"([{"type":"label","value":"Unmatched"}])", 0);
    const int64_t id = addMessage({"inbox"});
    apply(id);

    EXPECT_EQ(labelsOf(id), (std::vector<std::string>{"after-trash", "trash"}));
    // A label is created when its action runs, so a filter that is inactive or does not match must
    // not leave one behind.
    EXPECT_EQ(count("labels", "slug IN ('inactive', 'unmatched')"), 0);
    EXPECT_EQ(jobs(), (std::vector<std::string>{job("move_to_trash", id)}));
}

TEST_P(FilterStore, ConditionsSeeTheParsedRecordNotTheDatabase) {
    // The stored message says nothing about Bob; the parsed record does.
    addFilter(R"([{"field":"from","operator":"equals","value":"bob@x.org"}])", R"([{"type":"mark_read"}])");
    const int64_t id = addMessage({"inbox"});
    apply(id, sender("Bob@X.org"));
    EXPECT_TRUE(flags(id).read);
}

TEST_P(FilterStore, ApplyFailsOnlyWhenTheFiltersCannotBeRead) {
    const int64_t id = addMessage({"inbox"});
    // Removes the table so that loading itself fails. Unlike a broken filter, which is logged and
    // skipped, this reaches the caller as an error with the "load filters: " prefix.
    mustExec("DROP TABLE filters");
    auto r = sync::applyFilters(quillmar::test::currentDb(), kUser, id, {});
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().message.starts_with("load filters: ")) << r.error().message;
}

TEST_P(FilterStore, RunOnInboxCountsAndSkipsWhatCannotBeLoaded) {
    test::LogCapture log;
    // This filter has no conditions, so each message that loads counts as matched. The other three
    // each single out messages by body, recipients or attachment, using what is rebuilt from the
    // database.
    addFilter("[]", R"([{"type":"label","value":"Seen"}])", 0);
    addFilter(R"([{"field":"body","operator":"contains","value":"INVOICE"}])",
              R"([{"type":"label","value":"Invoices"}])", 1);
    addFilter(R"([{"field":"to","operator":"equals","value":"bob@x.org, carol@y.org"}])",
              R"([{"type":"mark_starred"}])", 2);
    addFilter(R"([{"field":"has_attachment","operator":"equals","value":"true"}])", R"([{"type":"mark_read"}])", 3);

    std::vector<int64_t> inbox;
    const int64_t textBody = addMessage({"inbox"});
    // The word is in the text body here and only in the HTML body of the next message, so both
    // must receive "Invoices" for the fallback from text to HTML to hold.
    ASSERT_TRUE(db::setMessageBody(quillmar::test::currentDb(), kUser, textBody, "Your invoice", "<p>ignored</p>"));
    const int64_t htmlBody = addMessage({"inbox"});
    ASSERT_TRUE(db::setMessageBody(quillmar::test::currentDb(), kUser, htmlBody, "", "<b>Invoice</b>"));
    const int64_t twoTo =
        addMessage({"inbox"}, R"([{"name":"Bob","address":"Bob@x.org"},{"name":"","address":"carol@y.org"}])");
    // Valid JSON, as a JSON column insists, but no list of addresses.
    const int64_t badTo = addMessage({"inbox"}, R"([{"address":5}])");
    const int64_t withFile = addMessage({"inbox"});
    mustExec("UPDATE messages SET has_attachments = TRUE WHERE id = ?", {withFile});
    const int64_t archived = addMessage({"inbox"});
    // Sets the archived flag but leaves the inbox label, and the message is still expected in the
    // run: what counts as the inbox is decided by the label, not by the flag.
    ASSERT_TRUE(db::setMessageArchived(quillmar::test::currentDb(), kUser, archived, true));
    inbox = {textBody, htmlBody, twoTo, badTo, withFile, archived};
    for (int i = 0; i < 3; ++i) inbox.push_back(addMessage({"inbox"}));
    const int64_t outside = addMessage({"starred"});

    // Listed under the owner's inbox but stored for someone else: it cannot be loaded.
    addUser("other@example.com");
    db::NewMessage strayMessage;
    strayMessage.toAddress = "[]";
    auto stray = db::insertMessage(quillmar::test::currentDb(), "other@example.com", strayMessage);
    ASSERT_TRUE(stray);
    // The flags and label rows name kUser while the message itself belongs to the other user. The
    // listing therefore returns its id, but loading it for kUser fails.
    mustExec("INSERT INTO message_flags (email, message_id) VALUES (?, ?)", {kUser, *stray});
    mustExec("INSERT INTO message_labels (email, message_id, label_id) VALUES (?, ?, ?)",
             {kUser, *stray, labelID("inbox")});

    auto run = sync::runFiltersOnInbox(quillmar::test::currentDb(), kUser);
    ASSERT_TRUE(run) << run.error().message;
    // Six messages set up one by one, three plain ones and the stray make ten processed. The stray
    // is counted although it does not load, but it cannot match, which leaves nine. The message
    // outside the inbox is in neither number.
    EXPECT_EQ(run->processed, 10);
    EXPECT_EQ(run->matched, 9);
    EXPECT_TRUE(
        log.contains("[filters] " + kUser + ": error loading message " + std::to_string(*stray) + " for filter run: "));

    // Each listed message must carry "seen", even the one with unreadable recipients and the
    // archived one. Invoices, star and read are checked both ways, so a filter that matches too
    // much fails as well as one that matches too little.
    for (int64_t id : inbox) {
        auto labels = labelsOf(id);
        EXPECT_TRUE(std::ranges::count(labels, "seen")) << "message " << id;
        const bool invoice = id == textBody || id == htmlBody;
        EXPECT_EQ(std::ranges::count(labels, "invoices"), invoice ? 1 : 0) << "message " << id;
        EXPECT_EQ(flags(id).starred, id == twoTo) << "message " << id;
        EXPECT_EQ(flags(id).read, id == withFile) << "message " << id;
    }
    EXPECT_EQ(labelsOf(outside), (std::vector<std::string>{"starred"}));
}

TEST_P(FilterStore, RunOnInboxFailsWhenTheInboxCannotBeListed) {
    addMessage({"inbox"});
    // Without this table the inbox cannot be listed at all, so the run returns an error instead of
    // a count of zero. A single message that fails to load is only logged.
    mustExec("DROP TABLE message_labels");
    auto run = sync::runFiltersOnInbox(quillmar::test::currentDb(), kUser);
    ASSERT_FALSE(run);
    EXPECT_TRUE(run.error().message.starts_with("get inbox message ids: ")) << run.error().message;
}

// GoogleTest runs TEST_P bodies only through an instantiation, so without this line none of the
// FilterStore tests would run.
QM_ON_BOTH_ENGINES(FilterStore);

}  // namespace
