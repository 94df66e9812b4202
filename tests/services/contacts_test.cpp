/*
 * Checks the contacts service against a real database: which input it accepts, how it keeps
 * accounts apart, and how labels and pages work. The fixture adds two users, ann and bob, and the
 * tests act through a service built on the fixture's database with a sink that drops events.
 * Results are then checked twice where it matters, by the returned error kind and message and by
 * the stored rows, read past the service. Slug making is tested on its own, without a database.
 */
#include "services/contacts.h"

#include "db/contacts.h"
#include "db/store_fixture.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <functional>

namespace quillmar::test {
namespace {

// Drops every event, so the tests judge the service by its results and rows alone.
struct NoEvents final : sync::EventSink {
    void publish(const std::string&, const std::string&, const nlohmann::json&) override {}
};

class ContactsService : public StoreTest {
protected:
    void SetUp() override {
        StoreTest::SetUp();
        // A failed ASSERT in the base SetUp returns only from that function; without this check
        // the users would be added to a database that may not be open.
        if (HasFatalFailure()) return;
        addUser(ann);
        addUser(bob);
    }

    // Builds a new service on each call, so what one call leaves for the next has to be in the
    // database.
    services::ContactsService service() { return services::ContactsService({db(), events_}); }

    // Creates a contact that the test needs and returns its id. EXPECT is used because ASSERT
    // cannot stand in a function that returns a value; after a failure the id is 0 and the test
    // goes on.
    int64_t contact(const std::string& owner, services::ContactInput in) {
        auto id = service().create(owner, in);
        EXPECT_TRUE(id) << id.error().message;
        return id.value_or(0);
    }

    int64_t label(const std::string& owner, const std::string& name) {
        auto id = service().createLabel(owner, name, "");
        EXPECT_TRUE(id) << id.error().message;
        return id.value_or(0);
    }

    // Reads the row through the database layer, so the check does not lean on the service under
    // test. The result has two levels: the query may fail, or it may succeed and find no row. Both
    // count as a failure here and give an empty contact.
    models::Contact stored(const std::string& owner, int64_t id) {
        auto c = db::getContact(db(), owner, id);
        EXPECT_TRUE(c && *c) << id;
        return c && *c ? **c : models::Contact{};
    }

    const std::string ann = "ann@example.com";
    const std::string bob = "bob@example.com";
    NoEvents events_;
};

// Drops the contact and keeps the error, so that a get fits the same Result<void> signature as the
// other calls in the table of refusals.
Result<void> found(const Result<models::Contact>& r) {
    if (!r) return std::unexpected(r.error());
    return {};
}

// Sets the address and leaves the other fields unset, which is not the same as empty: an update
// keeps an unset field and clears an empty one.
services::ContactInput address(std::string a) {
    services::ContactInput in;
    in.contactEmail = std::move(a);
    return in;
}

TEST_P(ContactsService, CreateTakesOneAddrSpecAndBoundedFields) {
    struct Case {
        const char* what;
        services::ContactInput in;
        std::string refusal;  // empty: created
    };
    // Starts from a valid address and changes one field, so a refusal can only be due to that
    // field.
    auto with = [](auto set) {
        auto in = address("amy@example.test");
        set(in);
        return in;
    };
    std::vector<Case> cases = {
        {"plain", address("amy@example.test"), ""},
        {"quoted local part", address("\"amy smith\"@example.test"), ""},
        {"left out", {}, "Email required"},
        {"empty", address(""), "Email required"},
        {"display form", address("Amy <amy@example.test>"), "Invalid email address"},
        {"two addresses", address("amy@example.test, zed@example.test"), "Invalid email address"},
        {"no domain", address("amy@"), "Invalid email address"},
        {"line break", address("amy@example.test\r\nBcc: x@y.test"), "Invalid email address"},
        {"blank around", address(" amy@example.test"), "Invalid email address"},
        {"long name", with([](auto& in) { in.name = std::string(256, 'n'); }),
         "Name is too long (at most 255 characters)"},
        {"255 letters of two bytes", with([](auto& in) {
             // The name is 255 characters but 510 bytes, and it is accepted: the limit counts
             // characters, not bytes.
             std::string s;
             for (int i = 0; i < 255; ++i) s += "\xC3\xA9";
             in.name = s;
         }),
         ""},
        {"long company", with([](auto& in) { in.company = std::string(256, 'c'); }),
         "Company is too long (at most 255 characters)"},
        {"long phone", with([](auto& in) { in.phone = std::string(51, '1'); }),
         "Phone is too long (at most 50 characters)"},
        {"long notes", with([](auto& in) { in.notes = std::string(65536, 'x'); }),
         "Notes are too long (at most 64 KiB)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // The cases share one address, so a row left from the case before would turn the next into
        // a duplicate. The empty table also makes the count of 0 below prove that a refusal stored
        // nothing.
        mustExec("DELETE FROM contacts");
        auto id = service().create(ann, c.in);
        if (c.refusal.empty()) {
            ASSERT_TRUE(id) << id.error().message;
            // Reading the address without a check is sound because each accepted case sets it. It
            // is stored as given, quotes included.
            EXPECT_EQ(stored(ann, *id).contactEmail, *c.in.contactEmail);
            // A name that was left out is stored as an empty string.
            EXPECT_EQ(stored(ann, *id).contactName, c.in.name.value_or(""));
        } else {
            ASSERT_FALSE(id);
            EXPECT_TRUE(id.error().is(ErrorKind::Invalid));
            EXPECT_EQ(id.error().message, c.refusal);
            EXPECT_EQ(count("contacts"), 0);
        }
    }
}

TEST_P(ContactsService, AnAddressIsOncePerAccount) {
    contact(ann, address("amy@example.test"));
    auto again = service().create(ann, address("amy@example.test"));
    ASSERT_FALSE(again);
    EXPECT_TRUE(again.error().is(ErrorKind::DuplicateKey));
    EXPECT_EQ(again.error().message, "Contact already exists");
    // The same address is free for another account, so uniqueness covers owner and address
    // together.
    EXPECT_TRUE(service().create(bob, address("amy@example.test")));
}

TEST_P(ContactsService, AnUpdateKeepsWhatItLeavesOut) {
    services::ContactInput full;
    full.contactEmail = "amy@example.test";
    full.name = "Amy";
    full.company = "Acme";
    full.phone = "+1 555";
    full.notes = "met at the fair";
    int64_t amy = contact(ann, full);
    // Takes the address that one of the refused updates below tries to move to.
    contact(ann, address("zed@example.test"));

    // Only the name is set; the other four fields must come through the update unchanged.
    services::ContactInput rename;
    rename.name = "Amy Pond";
    ASSERT_TRUE(service().update(ann, amy, rename));
    auto c = stored(ann, amy);
    EXPECT_EQ(c.contactName, "Amy Pond");
    EXPECT_EQ(c.contactEmail, "amy@example.test");
    EXPECT_EQ(c.company, "Acme");
    EXPECT_EQ(c.phone, "+1 555");
    EXPECT_EQ(c.notes, "met at the fair");

    services::ContactInput clear;
    // An empty string is a value and clears the field, while the unset name stays. The address is
    // the exception: an empty one is refused below, as it is on create.
    clear.notes = "";
    clear.company = "";
    ASSERT_TRUE(service().update(ann, amy, clear));
    c = stored(ann, amy);
    EXPECT_EQ(c.notes, "");
    EXPECT_EQ(c.company, "");
    EXPECT_EQ(c.contactName, "Amy Pond");

    // Refused changes leave the contact as it was.
    struct Case {
        services::ContactInput in;
        ErrorKind kind;
        const char* message;
    } refused[] = {
        {address(""), ErrorKind::Invalid, "Email required"},
        {address("not an address"), ErrorKind::Invalid, "Invalid email address"},
        {address("zed@example.test"), ErrorKind::DuplicateKey, "Contact already exists"},
    };
    for (const auto& r : refused) {
        auto u = service().update(ann, amy, r.in);
        ASSERT_FALSE(u) << r.message;
        EXPECT_TRUE(u.error().is(r.kind)) << u.error().message;
        EXPECT_EQ(u.error().message, r.message);
        // Read after each refusal, so a change that was written before the error came back would
        // show.
        EXPECT_EQ(stored(ann, amy).contactEmail, "amy@example.test");
    }
}

// Ann tries each operation on bob's ids. She gets the same NotFound as for an id that does not
// exist, so the answer does not tell the two apart.
TEST_P(ContactsService, AnotherAccountsRecordsAreNotFoundAndUntouched) {
    int64_t mine = contact(ann, address("amy@example.test"));
    int64_t myLabel = label(ann, "Work");
    services::ContactInput theirFields;
    theirFields.contactEmail = "zed@example.test";
    theirFields.notes = "private";
    int64_t theirs = contact(bob, theirFields);
    int64_t theirLabel = label(bob, "Work");
    // Gives bob a link for ann to try to remove, and the one row that the last count expects to
    // survive.
    ASSERT_TRUE(service().addLabel(bob, theirs, theirLabel));

    auto svc = service();
    struct Case {
        const char* what;
        // The lambdas hold svc and the ids by reference, so those must outlive the table.
        std::function<Result<void>()> call;
        const char* message;
    } cases[] = {
        {"get", [&] { return found(svc.get(ann, theirs)); }, "Contact not found"},
        {"get a missing id", [&] { return found(svc.get(ann, theirs + 1000)); }, "Contact not found"},
        {"update", [&] { return svc.update(ann, theirs, address("evil@example.test")); }, "Contact not found"},
        {"delete", [&] { return svc.remove(ann, theirs); }, "Contact not found"},
        {"delete label", [&] { return svc.deleteLabel(ann, theirLabel); }, "Label not found"},
        {"their contact, my label", [&] { return svc.addLabel(ann, theirs, myLabel); }, "Contact not found"},
        {"my contact, their label", [&] { return svc.addLabel(ann, mine, theirLabel); }, "Label not found"},
        {"remove their link", [&] { return svc.removeLabel(ann, theirs, theirLabel); }, "Contact not found"},
    };
    for (const auto& c : cases) {
        auto r = c.call();
        ASSERT_FALSE(r) << c.what;
        EXPECT_TRUE(r.error().is(ErrorKind::NotFound)) << c.what;
        EXPECT_EQ(r.error().message, c.message) << c.what;
    }
    // Checked after the whole table has run: bob's contact is unchanged, both labels remain, and
    // his link is still the only one, so ann's mixed attempts added none.
    auto z = stored(bob, theirs);
    EXPECT_EQ(z.contactEmail, "zed@example.test");
    EXPECT_EQ(z.notes, "private");
    EXPECT_EQ(count("contact_labels"), 2);
    EXPECT_EQ(count("contact_label_map"), 1);
}

TEST_P(ContactsService, LabelsCollideBySlugAndFilterTheList) {
    // Made with an empty color, which is replaced by the default checked further down.
    int64_t clients = label(ann, "Clients");
    struct Case {
        const char* name;
        const char* color;
        ErrorKind kind;
        const char* message;
    } refused[] = {
        {"clients", "", ErrorKind::DuplicateKey, "Label already exists"},
        {" Clients ", "", ErrorKind::DuplicateKey, "Label already exists"},
        {"", "", ErrorKind::Invalid, "Name required"},
        {"Red", "red", ErrorKind::Invalid, "Invalid color"},
        {"Long", "#6366f1; background: url(x)", ErrorKind::Invalid, "Invalid color"},
    };
    for (const auto& r : refused) {
        auto id = service().createLabel(ann, r.name, r.color);
        ASSERT_FALSE(id) << r.name;
        EXPECT_TRUE(id.error().is(r.kind)) << r.name;
        EXPECT_EQ(id.error().message, r.message) << r.name;
    }
    EXPECT_TRUE(service().createLabel(bob, "clients", ""));  // another account's slugs

    // A name of blanks is not empty, so it passes the check that refuses "" and its slug falls
    // back to "label". The three-digit color is accepted and stored as written.
    auto blank = service().createLabel(ann, "   ", "#0f0");
    ASSERT_TRUE(blank) << blank.error().message;
    auto labels = service().labels(ann);
    ASSERT_TRUE(labels) << labels.error().message;
    ASSERT_EQ(labels->size(), 2u);
    // The blank-named label comes first although it was made last, so the list is not in order of
    // creation.
    EXPECT_EQ((*labels)[0].slug, "label");
    EXPECT_EQ((*labels)[0].color, "#0f0");
    EXPECT_EQ((*labels)[1].color, "#6366f1");  // the default

    int64_t amy = contact(ann, address("amy@example.test"));
    // Has no label, so a total of 1 below shows that the filter works. The filter takes the slug,
    // not the name or id.
    contact(ann, address("zed@example.test"));
    ASSERT_TRUE(service().addLabel(ann, amy, clients));
    ASSERT_TRUE(service().addLabel(ann, amy, clients));  // again: no error, one link
    EXPECT_EQ(count("contact_label_map"), 1);
    auto shown = service().list(ann, "", "clients", 1);
    ASSERT_TRUE(shown) << shown.error().message;
    EXPECT_EQ(shown->total, 1);
    ASSERT_TRUE(service().removeLabel(ann, amy, clients));
    shown = service().list(ann, "", "clients", 1);
    ASSERT_TRUE(shown) << shown.error().message;
    EXPECT_EQ(shown->total, 0);

    // Links the two again, so that deleting the label has a link to take with it. The contact
    // itself must stay.
    ASSERT_TRUE(service().addLabel(ann, amy, clients));
    ASSERT_TRUE(service().deleteLabel(ann, clients));
    EXPECT_EQ(count("contact_label_map"), 0);
    EXPECT_EQ(stored(ann, amy).contactEmail, "amy@example.test");
}

TEST_P(ContactsService, PagesHoldFiftyAndCountFromOne) {
    // 51 is one more than a page holds, so page 1 has 50 contacts and page 2 has one. Numbering
    // from 100 makes the addresses equally long, p100 to p150.
    for (int i = 0; i < 51; ++i) contact(ann, address("p" + std::to_string(100 + i) + "@example.test"));
    // Zero and negative page numbers are not errors; they give a full page like page 1.
    for (int page : {0, -3, 1}) {
        auto p = service().list(ann, "", "", page);
        ASSERT_TRUE(p) << p.error().message;
        EXPECT_EQ(p->contacts.size(), 50u) << page;
        EXPECT_EQ(p->total, 51) << page;
    }
    auto last = service().list(ann, "", "", 2);
    ASSERT_TRUE(last) << last.error().message;
    EXPECT_EQ(last->contacts.size(), 1u);
    // A page past the end is empty but still succeeds, and the total remains 51.
    auto beyond = service().list(ann, "", "", 9);
    ASSERT_TRUE(beyond) << beyond.error().message;
    EXPECT_TRUE(beyond->contacts.empty());
    EXPECT_EQ(beyond->total, 51);
}

// Outer blanks are trimmed first, so " Work " gets no hyphens. Inside, each space or underscore
// becomes one hyphen, without merging: "a  b" gives "a--b". Hyphens in the name, tabs and letters
// still outside ASCII after lower-casing are dropped, and if nothing is left the slug is "label".
// Some literals are split in two because a hex escape takes in every hex digit that follows, so
// the c of "code" would otherwise join the escape.
TEST(ContactSlugify, NamesToSlugs) {
    struct Case {
        const char* name;
        const char* slug;
    } cases[] = {
        {"Work Stuff", "work-stuff"},
        {"a  b", "a--b"},
        {"x-y", "xy"},
        {"my_label", "my-label"},
        {"\xC3\x9Cn\xC3\xAF"
         "code",
         "ncode"},  // Ünïcode
        {"!!!", "label"},
        {"   ", "label"},
        {"", "label"},
        {" Work ", "work"},
        {"a\tb", "ab"},
        {"\xC2\xA0 Work\xE3\x80\x80", "work"},  // blanks outside ASCII are trimmed too
        {"\xE2\x84\xAA"
         "elvin",
         "kelvin"},  // KELVIN SIGN lower-cases to k
        {"Q3 2025", "q3-2025"},
        {"\xFF\xFE"
         "ab",
         "ab"},  // broken UTF-8 is dropped, not a crash
    };
    for (const auto& c : cases) EXPECT_EQ(services::contactSlugify(c.name), c.slug) << c.name;
}

// The parameterized tests above need this to run; ContactSlugify is a plain TEST and runs without
// it.
QM_ON_BOTH_ENGINES(ContactsService);

}  // namespace
}  // namespace quillmar::test
