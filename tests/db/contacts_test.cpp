/*
 * Exercises contacts and contact labels for two users, ann and bob, whose address books must stay
 * apart. Helpers create rows through the db functions, and the tests then search, page, link and
 * delete, checking both the returned lists and the row counts. Working on another user's id
 * reports success and changes nothing, so the counts are what prove a refusal. Duplicates, in
 * contrast, come back as errors.
 */
#include "db/contacts.h"
#include "store_fixture.h"

#include "platform/json.h"

#include <gtest/gtest.h>

namespace quillmar::test {
namespace {

// Fixture with two users, so that each test can set one owner's rows beside another's.
class Contacts : public StoreTest {
protected:
    void SetUp() override {
        StoreTest::SetUp();
        // Stops here if the base could not set up the store, because its fatal failure does not
        // end this function by itself.
        if (HasFatalFailure()) return;
        addUser(ann);
        addUser(bob);
    }

    // Creates a contact and returns its id, or 0 after a recorded failure. The fields are address,
    // name, company, phone and notes, the last two left empty.
    int64_t contact(const std::string& owner, const std::string& address, const std::string& name = "",
                    const std::string& company = "") {
        auto id = db::createContact(db(), owner, {address, name, company, "", ""});
        EXPECT_TRUE(id) << id.error().message;
        return id.value_or(0);
    }

    // The slug is what searches filter by and what has to be unique for an owner; the name is for
    // display.
    int64_t label(const std::string& owner, const std::string& name, const std::string& slug) {
        auto id = db::createContactLabel(db(), owner, name, slug, "#6366f1");
        EXPECT_TRUE(id) << id.error().message;
        return id.value_or(0);
    }

    // Keeps the order of the list, so comparing names also checks the sorting.
    std::vector<std::string> names(const std::vector<models::Contact>& list) {
        std::vector<std::string> out;
        for (const auto& c : list) out.push_back(c.contactName);
        return out;
    }

    const std::string ann = "ann@example.com";
    const std::string bob = "bob@example.com";
};

TEST_P(Contacts, SearchFindsCompanyOnThePageButNotInAutocompletion) {
    contact(ann, "zed@acme.test", "Zed", "Initech");
    contact(ann, "amy@other.test", "Amy", "Acme");
    contact(bob, "bob-only@acme.test", "Bob's", "Initech");

    // The last two arguments are the page, counted from 1, and the page size. The total is 1
    // because bob's contact at the same company is not in ann's book.
    auto page = db::getContacts(db(), ann, "initech", 1, 50);
    ASSERT_TRUE(page) << page.error().message;
    EXPECT_EQ(page->total, 1);
    EXPECT_EQ(names(page->contacts), (std::vector<std::string>{"Zed"}));

    auto suggest = db::getContactAutocomplete(db(), ann, "initech", 10);
    ASSERT_TRUE(suggest) << suggest.error().message;
    // Autocompletion looks at names and addresses but not at the company, so "initech" finds no
    // one.
    EXPECT_TRUE(suggest->empty());

    suggest = db::getContactAutocomplete(db(), ann, "acme", 10);
    ASSERT_TRUE(suggest) << suggest.error().message;
    EXPECT_EQ(names(*suggest), (std::vector<std::string>{"Zed"}));  // the address, not Amy's company
}

// Both characters are wildcards in SQL LIKE and have to be escaped in the search text. Each has a
// decoy contact that an unescaped pattern would find as well.
TEST_P(Contacts, PercentAndUnderscoreMatchThemselves) {
    contact(ann, "a_b@example.test", "Under Score");
    contact(ann, "axb@example.test", "Ex");
    contact(ann, "c@example.test", "100% sure");
    contact(ann, "d@example.test", "1000 sure");

    struct Case {
        std::string text;
        std::vector<std::string> expected;
    };
    // Unescaped, "a_b" would also match "axb" and "0%" would also match "1000 sure". No contact
    // contains "!", so that search must come back empty, without an error.
    for (const auto& c : std::vector<Case>{{"a_b", {"Under Score"}}, {"0%", {"100% sure"}}, {"!", {}}}) {
        auto page = db::getContacts(db(), ann, c.text, 1, 50);
        ASSERT_TRUE(page) << page.error().message;
        EXPECT_EQ(names(page->contacts), c.expected) << c.text;
        auto suggest = db::getContactAutocomplete(db(), ann, c.text, 10);
        ASSERT_TRUE(suggest) << suggest.error().message;
        EXPECT_EQ(names(*suggest), c.expected) << c.text;
    }
}

TEST_P(Contacts, PagesAndAutocompletionAreOrderedByNameAndBounded) {
    // The names run backwards from "l" for i = 0 to "a" for i = 11, so the order of insertion is
    // the reverse of the expected order.
    for (int i = 0; i < 12; ++i) contact(ann, "p" + std::to_string(i) + "@example.test", std::string(1, char('l' - i)));
    auto suggest = db::getContactAutocomplete(db(), ann, "example", 10);
    ASSERT_TRUE(suggest) << suggest.error().message;
    // All twelve addresses contain "example", and the limit cuts the list to ten.
    ASSERT_EQ(suggest->size(), 10u);
    EXPECT_EQ(suggest->front().contactName, "a");
    EXPECT_EQ(json::compact((*suggest)[0]).find("labels"), std::string::npos);

    auto second = db::getContacts(db(), ann, "", 2, 5);
    ASSERT_TRUE(second) << second.error().message;
    // The total counts all matches and not just the page. Page 2 of size 5 skips "a" to "e" and
    // holds "f" to "j".
    EXPECT_EQ(second->total, 12);
    EXPECT_EQ(names(second->contacts), (std::vector<std::string>{"f", "g", "h", "i", "j"}));
    auto beyond = db::getContacts(db(), ann, "", 0, 5);  // a page below 1 is the first
    ASSERT_TRUE(beyond) << beyond.error().message;
    EXPECT_EQ(beyond->contacts.front().contactName, "a");
}

TEST_P(Contacts, DuplicatesFailAndKeepTheFirst) {
    int64_t first = contact(ann, "x@example.test", "First");
    // The address is what clashes, since the name is different. The same address in bob's book is
    // accepted below, so uniqueness holds within one owner.
    auto again = db::createContact(db(), ann, {"x@example.test", "", "", "", ""});
    ASSERT_FALSE(again);
    EXPECT_TRUE(again.error().is(ErrorKind::DuplicateKey)) << again.error().message;
    EXPECT_TRUE(db::createContact(db(), bob, {"x@example.test", "", "", "", ""}));  // another owner's book

    label(ann, "Work", "work");
    // The slug "work" is the same as before, and neither a different spelling of the name nor
    // another colour helps.
    auto dup = db::createContactLabel(db(), ann, "WORK", "work", "#000000");
    ASSERT_FALSE(dup);
    EXPECT_TRUE(dup.error().is(ErrorKind::DuplicateKey)) << dup.error().message;
    auto page = db::getContacts(db(), ann, "", 1, 50);
    ASSERT_TRUE(page) << page.error().message;
    // The failed insert neither added a row nor overwrote the name of the first.
    ASSERT_EQ(page->contacts.size(), 1u);
    EXPECT_EQ(page->contacts[0].id, first);
    EXPECT_EQ(page->contacts[0].contactName, "First");
}

TEST_P(Contacts, LabelsLinkCountAndGoWithTheirContactOrLabel) {
    int64_t amy = contact(ann, "amy@example.test", "Amy");
    int64_t zed = contact(ann, "zed@example.test", "Zed");
    int64_t work = label(ann, "Work", "work");
    int64_t home = label(ann, "Home", "home");
    // The last pair repeats the third: linking twice succeeds but is stored once. That makes two
    // links for Work and one for Home.
    for (auto [c, l] : {std::pair{amy, work}, {amy, home}, {zed, work}, {zed, work}})
        ASSERT_TRUE(db::addLabelToContact(db(), ann, c, l));

    auto labels = db::getContactLabels(db(), ann);
    ASSERT_TRUE(labels) << labels.error().message;
    ASSERT_EQ(labels->size(), 2u);
    EXPECT_EQ((*labels)[0].name, "Home");
    EXPECT_EQ((*labels)[0].contactCount, 1);
    EXPECT_EQ((*labels)[1].contactCount, 2);

    auto page = db::getContacts(db(), ann, "", 1, 50);
    ASSERT_TRUE(page) << page.error().message;
    ASSERT_EQ(page->contacts[0].labels.size(), 2u);
    // The labels attached to a contact do not have their count filled in, so it is 0 here even
    // though both labels are in use. Only getContactLabels counts.
    EXPECT_EQ(page->contacts[0].labels[0].contactCount, 0);

    // Deleting Work removes two of the three links and leaves the one from Amy to Home. Deleting
    // Amy then removes that one, while the label Home stays with a count of 0.
    ASSERT_TRUE(db::deleteContactLabel(db(), ann, work));
    EXPECT_EQ(count("contact_label_map"), 1);
    ASSERT_TRUE(db::deleteContact(db(), ann, amy));
    EXPECT_EQ(count("contact_label_map"), 0);
    labels = db::getContactLabels(db(), ann);
    ASSERT_TRUE(labels) << labels.error().message;
    ASSERT_EQ(labels->size(), 1u);
    EXPECT_EQ((*labels)[0].contactCount, 0);
}

TEST_P(Contacts, AnotherUsersIdsChangeNothingAndReportSuccess) {
    int64_t mine = contact(ann, "amy@example.test", "Amy");
    int64_t mineLabel = label(ann, "Work", "work");
    int64_t theirs = contact(bob, "zed@example.test", "Zed");
    int64_t theirLabel = label(bob, "Work", "work");

    // Each call in this block made as ann names at least one id of bob's. All succeed, so a caller
    // cannot tell from the result that nothing was changed.
    EXPECT_TRUE(db::updateContact(db(), ann, theirs, {"evil@example.test", "Evil", "", "", ""}));
    EXPECT_TRUE(db::deleteContact(db(), ann, theirs));
    EXPECT_TRUE(db::deleteContactLabel(db(), ann, theirLabel));
    // Contact and label must both belong to the user: bob's contact with ann's label is ignored,
    // and so is ann's contact with bob's label below.
    EXPECT_TRUE(db::addLabelToContact(db(), ann, theirs, mineLabel));
    EXPECT_TRUE(db::addLabelToContact(db(), ann, mine, theirLabel));
    // The one valid link, between bob's own contact and label. It gives the removal attempted by
    // ann on the next line something that must survive.
    EXPECT_TRUE(db::addLabelToContact(db(), bob, theirs, theirLabel));
    EXPECT_TRUE(db::removeLabelFromContact(db(), ann, theirs, theirLabel));

    EXPECT_EQ(count("contacts", "id = ? AND contact_name = 'Zed'", {theirs}), 1);
    EXPECT_EQ(count("contact_labels"), 2);
    EXPECT_EQ(count("contact_label_map"), 1);
    auto other = db::getContactLabelsForContact(db(), ann, theirs);
    ASSERT_TRUE(other) << other.error().message;
    // The contact does have a label, but ann gets an empty list because the contact is not hers.
    EXPECT_TRUE(other->empty());
}

TEST_P(Contacts, ALabelSlugKeepsOnlyTheOwnersContactsCarryingIt) {
    int64_t amy = contact(ann, "amy@acme.test", "Amy");
    int64_t zed = contact(ann, "zed@acme.test", "Zed");
    contact(ann, "kim@acme.test", "Kim");
    int64_t bobs = contact(bob, "lee@acme.test", "Lee");
    int64_t work = label(ann, "Work", "work");
    // The same slug under another owner, so a filter that looked only at the slug would bring in
    // bob's contact.
    int64_t bobWork = label(bob, "Work", "work");
    ASSERT_TRUE(db::addLabelToContact(db(), ann, amy, work));
    ASSERT_TRUE(db::addLabelToContact(db(), ann, zed, work));
    ASSERT_TRUE(db::addLabelToContact(db(), bob, bobs, bobWork));

    struct Case {
        std::string search, slug;
        int64_t total;
        std::vector<std::string> names;
    };
    // Search text and slug must both match: "kim" finds a contact, but one without the label, so
    // the result is empty. An empty slug means no filter, and then the total is ann's three
    // contacts.
    for (const auto& c : std::vector<Case>{{"", "work", 2, {"Amy", "Zed"}},
                                           {"zed", "work", 1, {"Zed"}},
                                           {"kim", "work", 0, {}},
                                           {"", "home", 0, {}},  // no such label
                                           {"", "", 3, {"Amy", "Kim", "Zed"}}}) {
        auto page = db::getContacts(db(), ann, c.search, 1, 50, c.slug);
        ASSERT_TRUE(page) << page.error().message;
        EXPECT_EQ(page->total, c.total) << c.search << "/" << c.slug;
        EXPECT_EQ(names(page->contacts), c.names) << c.search << "/" << c.slug;
    }
    // Only its labels' links count: a contact keeps all its labels in the list.
    auto page = db::getContacts(db(), ann, "", 1, 50, "work");
    ASSERT_TRUE(page) << page.error().message;
    ASSERT_EQ(page->contacts[0].labels.size(), 1u);
    EXPECT_EQ(page->contacts[0].labels[0].slug, "work");
}

TEST_P(Contacts, OneContactOrLabelIsReadOnlyByItsOwner) {
    // Calls the function directly, and not through the helper, to fill in the phone and notes that
    // are checked below.
    int64_t amy = db::createContact(db(), ann, {"amy@example.test", "Amy", "Acme", "+1 2", "likes tea"}).value_or(0);
    int64_t work = db::createContactLabel(db(), ann, "Work", "work", "#22c55e").value_or(0);

    auto mine = db::getContact(db(), ann, amy);
    ASSERT_TRUE(mine) << mine.error().message;
    // The outer result tells whether the query worked, the inner one whether a contact was found.
    ASSERT_TRUE(mine->has_value());
    EXPECT_EQ((*mine)->contactEmail, "amy@example.test");
    EXPECT_EQ((*mine)->notes, "likes tea");
    EXPECT_EQ((*mine)->phone, "+1 2");
    auto myLabel = db::getContactLabel(db(), ann, work);
    ASSERT_TRUE(myLabel) << myLabel.error().message;
    ASSERT_TRUE(myLabel->has_value());
    EXPECT_EQ((*myLabel)->color, "#22c55e");

    // Another user's contact and an id that is not there give the same answer, a success with
    // nothing in it.
    for (int64_t id : {amy, amy + 100}) {
        auto theirs = db::getContact(db(), bob, id);
        ASSERT_TRUE(theirs) << theirs.error().message;
        EXPECT_FALSE(theirs->has_value()) << id;
    }
    auto theirLabel = db::getContactLabel(db(), bob, work);
    ASSERT_TRUE(theirLabel) << theirLabel.error().message;
    EXPECT_FALSE(theirLabel->has_value());
}

TEST(ContactJson, LabelsAreLeftOutWhenEmpty) {
    // The labels key is missing when the list is empty, while empty texts such as the company are
    // still written.
    models::Contact c{7, "ann@example.com", "x@example.test", "X", "", "", "", false, {}};
    EXPECT_EQ(json::compact(c), R"({"company":"","contact_email":"x@example.test","contact_name":"X",)"
                                R"("email":"ann@example.com","id":7,"is_user":false,"notes":"","phone":""})");
    c.labels.push_back({1, "ann@example.com", "Work", "work", "#6366f1", 0});
    // With one label the key appears. The label's own keys are sorted too, which is why color
    // comes first.
    EXPECT_NE(json::compact(c).find(R"("labels":[{"color":"#6366f1","contact_count":0)"), std::string::npos);
}

// Runs the TEST_P cases above with the fixture's engine parameter.
QM_ON_BOTH_ENGINES(Contacts);

}  // namespace
}  // namespace quillmar::test
