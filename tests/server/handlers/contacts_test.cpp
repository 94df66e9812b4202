#include "db/contacts.h"
#include "db/db_fixture.h"
#include "db/handle.h"
#include "server/handlers/contacts.h"
#include "server/middleware/context.h"
#include "support/support.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <fmt/format.h>
#include <fmt/ranges.h>

namespace quillmar::handlers {
namespace {

using nlohmann::json;

constexpr const char* kAnn = "ann@example.com";
constexpr const char* kBob = "bob@example.com";

class ContactsAutocomplete : public ::testing::Test {
protected:
    void SetUp() override {
        test::connectFresh({"sqlite"}, cfg_, dir_);
        for (auto who : {kAnn, kBob})
            ASSERT_TRUE(db::poolIfConnected()->exec("INSERT INTO users (email) VALUES (?)", {who}));
        // Twelve team members, so that the limit shows; names sort as numbered.
        for (int i = 1; i <= 12; ++i) add(kAnn, fmt::format("m{:02}@team.test", i), fmt::format("Member {:02}", i));
        add(kAnn, "boss@corp.test", "Mary Major");
        add(kAnn, "quill@other.test", "", "Acme");
        add(kBob, "bob-quill@other.test", "Mary Bob");
        add(kBob, "m99@team.test", "Member 00");
    }
    void TearDown() override {
        if (auto p = db::poolIfConnected()) p->close();
    }

    void add(const char* owner, const std::string& address, const std::string& name, const std::string& company = "") {
        auto id = db::createContact(*db::poolIfConnected(), owner, {address, name, company, "", ""});
        ASSERT_TRUE(id) << id.error().message;
    }

    http::Response suggest(const std::string& query) {
        http::Request req;
        req.method = "GET";
        req.path = req.rawPath = "/api/contacts/autocomplete";
        req.rawQuery = query;
        req.target = req.path + "?" + query;
        req.context.email = std::string(kAnn);
        http::Response res;
        handler_.autocomplete(req, res);
        return res;
    }

    static std::vector<std::string> addresses(const json& list) {
        std::vector<std::string> out;
        for (const auto& c : list) out.push_back(c.value("contact_email", ""));
        return out;
    }

    config::Config cfg_;
    test::TempDir dir_;
    ContactsHandler handler_;
};

TEST_F(ContactsAutocomplete, MatchesOwnContactsByNameOrAddress) {
    std::vector<std::string> team;
    for (int i = 1; i <= 10; ++i) team.push_back(fmt::format("m{:02}@team.test", i));
    struct Case {
        const char* query;
        std::vector<std::string> want;
    } cases[] = {
        {"q=Mary", {"boss@corp.test"}},      // by name; Bob's "Mary Bob" is not Ann's
        {"q=corp.te", {"boss@corp.test"}},   // by address
        {"q=MAJOR", {"boss@corp.test"}},     // regardless of case
        {"q=quill", {"quill@other.test"}},   // Bob's address holds it too
        {"q=team", team},                    // ten of twelve, by name
        {"q=%20Major", {"boss@corp.test"}},  // the text as given, blank included
    };
    for (const auto& c : cases) {
        auto res = suggest(c.query);
        EXPECT_EQ(res.status, 200) << c.query;
        EXPECT_EQ(std::string(res.headers.get("Content-Type")), "application/json") << c.query;
        auto list = json::parse(res.body(), nullptr, false);
        ASSERT_TRUE(list.is_array()) << c.query << ": " << res.body();
        EXPECT_EQ(addresses(list), c.want) << c.query;
        for (const auto& contact : list) {
            EXPECT_EQ(contact.value("email", ""), kAnn);
            EXPECT_FALSE(contact.contains("labels"));
        }
    }

    auto one = json::parse(suggest("q=Mary").body());
    EXPECT_EQ(one[0].value("contact_name", ""), "Mary Major");
    EXPECT_EQ(one[0].value("is_user", true), false);
}

TEST_F(ContactsAutocomplete, NothingToSuggest) {
    struct Case {
        const char* query;
        const char* body;
    } cases[] = {
        {"q=nobody", "null\n"}, {"q=Acme", "null\n"},  // the company is not searched
        {"q=Bob", "null\n"},                           // only another user's contact matches
        {"q=", "[]"},           {"", "[]"},
    };
    for (const auto& c : cases) {
        auto res = suggest(c.query);
        EXPECT_EQ(res.status, 200) << c.query;
        EXPECT_EQ(res.body(), c.body) << c.query;
    }
}

TEST_F(ContactsAutocomplete, AStoreFailureSuggestsNothingAndIsLogged) {
    test::LogCapture log;
    ASSERT_TRUE(db::poolIfConnected()->exec("DROP TABLE contact_label_map", {}));
    ASSERT_TRUE(db::poolIfConnected()->exec("DROP TABLE contacts", {}));
    auto res = suggest("q=Mary");
    EXPECT_EQ(res.status, 200);
    EXPECT_EQ(res.body(), "[]");
    EXPECT_TRUE(log.contains("[contacts] ann@example.com: autocomplete: "))
        << fmt::format("{}", fmt::join(log.lines(), "\n"));
}

}  // namespace
}  // namespace quillmar::handlers
