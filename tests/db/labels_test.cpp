/*
 * Checks labels from the name a user types to the links between labels and messages. Labels come
 * from three sources: the fixed system set, the user's own, and mail folders; they share one
 * table, where a slug is unique per address. Writes are guarded by owner: a foreign parent is
 * refused with an error, while a change or link aimed at a foreign or system row mostly succeeds
 * without touching anything. Many tests therefore count rows after a call instead of trusting its
 * result. System labels have to be created first wherever a test expects them.
 */
#include "db/labels.h"
#include "store_fixture.h"

#include <gtest/gtest.h>

namespace quillmar::test {
namespace {

constexpr const char* kAnn = "ann@example.com";
constexpr const char* kBob = "bob@example.com";

TEST(SlugifyLabel, KeepsOnlyLowerCaseLettersDigitsAndHyphensForBlanks) {
    struct Case {
        const char* name;
        const char* slug;
    };
    // Two of the names are split into adjacent literals because a hex escape swallows all hex
    // digits that follow: the e of "elvin" and the b of "bytes" would otherwise become part of the
    // escape.
    for (auto [name, slug] : {
             Case{"  My Label  ", "my-label"},
             Case{"two  words", "two--words"},
             Case{"To-Do", "todo"},
             Case{"Q3 Report!", "q3-report"},
             Case{"snake_case name", "snake-case-name"},
             Case{"\xc3\x89t\xc3\xa9", "t"},  // Été
             Case{"!!!---", "label"},
             Case{"\xd0\xa0\xd0\xb0\xd0\xb1\xd0\xbe\xd1\x82\xd0\xb0", "label"},  // Работа
             Case{"", "label"},
             Case{"   ", "label"},
             Case{"\ta\tb\n", "ab"},                      // inner tabs are dropped, not hyphens
             Case{"\xc2\xa0 Work \xe3\x80\x80", "work"},  // Unicode blanks trimmed at both ends
             Case{"\xc4\xb0stanbul", "istanbul"},         // İ lower-cases to i + combining dot
             Case{"\xe2\x84\xaa"
                  "elvin",
                  "kelvin"},  // the Kelvin sign lower-cases to k
             Case{"bad\xff\xfe"
                  "bytes",
                  "badbytes"},
         })
        EXPECT_EQ(db::slugifyLabel(name), slug) << '"' << name << '"';
}

class Labels : public StoreTest {
protected:
    void SetUp() override {
        StoreTest::SetUp();
        // Stops here if the base class could not open the store, as the users below need it.
        if (HasFatalFailure()) return;
        // Labels need an existing account; without these rows ensureSystemLabels would fail.
        addUser(kAnn);
        addUser(kBob);
    }

    // Written by plain SQL with an owner and a subject, which is all that the link tests need.
    int64_t addMessage(const std::string& owner) {
        return mustExec("INSERT INTO messages (email, subject) VALUES (?, ?)", {owner, "hello"}).lastInsertId;
    }

    // ASSERT returns from this helper alone; the calling test goes on after a failure.
    void ensureSystem(const std::string& owner) {
        auto r = db::ensureSystemLabels(db(), owner);
        ASSERT_TRUE(r) << r.error().message;
    }

    // Records a query error and a missing label separately, then returns a default label so that
    // the caller can go on.
    models::Label mustFind(const std::string& owner, const std::string& slug) {
        auto l = db::getLabelBySlug(db(), owner, slug);
        EXPECT_TRUE(l) << l.error().message;
        EXPECT_TRUE(l && l->has_value()) << slug << " missing";
        return l && *l ? **l : models::Label{};
    }

    // Takes the path for labels that users make: the slug comes from the name, and an empty colour
    // is replaced by a default. Returns 0 after a recorded failure.
    int64_t createForUser(const std::string& owner, const std::string& name, const std::string& color = "",
                          std::optional<int64_t> parent = std::nullopt) {
        auto id = db::createLabelForUser(db(), owner, name, color, parent);
        EXPECT_TRUE(id) << id.error().message;
        return id.value_or(0);
    }
};

TEST_P(Labels, ANewUserGetsTheSevenSystemLabelsOnce) {
    ensureSystem(kAnn);
    // The second call must find the labels present and add none.
    ensureSystem(kAnn);
    auto labels = db::getLabels(db(), kAnn);
    ASSERT_TRUE(labels) << labels.error().message;
    ASSERT_EQ(labels->size(), db::kSystemLabels.size());
    // Comparing by index also checks the order, so kSystemLabels must be listed in the order in
    // which getLabels sorts.
    for (size_t i = 0; i < labels->size(); ++i) {
        const auto& l = (*labels)[i];
        const auto& want = db::kSystemLabels[i];
        EXPECT_EQ(l.name, want.name);
        EXPECT_EQ(l.slug, want.slug);
        EXPECT_EQ(l.color, want.color);
        EXPECT_EQ(l.sortOrder, want.sortOrder);
        EXPECT_EQ(l.email, kAnn);
        EXPECT_TRUE(l.isSystem);
        EXPECT_FALSE(l.isHidden);
        EXPECT_FALSE(l.parentID);
    }
    // Bob's account exists but nothing was ensured for it, so Ann's call must not have reached
    // him.
    EXPECT_EQ(count("labels", "email = ?", {kBob}), 0);
}

TEST_P(Labels, ALabelAlreadyHoldingASystemSlugIsLeftAsItIs) {
    // Takes the slug "trash" before the system labels are made.
    ASSERT_TRUE(db::createLabel(db(), kAnn, "My Trash", "trash", "#000000", std::nullopt));
    ensureSystem(kAnn);
    auto trash = mustFind(kAnn, "trash");
    EXPECT_EQ(trash.name, "My Trash");
    EXPECT_EQ(trash.color, "#000000");
    // A system slug therefore does not prove a system label; code that needs to know has to look
    // at the flag.
    EXPECT_FALSE(trash.isSystem);
    EXPECT_EQ(trash.sortOrder, 0);
    // Six system labels join the one that already held a slug.
    EXPECT_EQ(count("labels", "email = ?", {kAnn}), 7);
}

TEST_P(Labels, SystemLabelsForAMissingAccountFailOnBothEngines) {
    auto r = db::ensureSystemLabels(db(), "ghost@example.com");
    ASSERT_FALSE(r);
    // rfind with position 0 tests for a prefix. What follows it is the engine's own text, which
    // differs between the two. The inbox is named because it is the first label tried.
    EXPECT_EQ(r.error().message.rfind("failed to create system label inbox: ", 0), 0u) << r.error().message;
    EXPECT_EQ(count("labels"), 0);
}

TEST_P(Labels, ListAndLookUpByUserOrderedBySortOrderThenName) {
    ensureSystem(kAnn);
    ensureSystem(kBob);
    ASSERT_TRUE(db::createLabel(db(), kAnn, "Zulu", "zulu", "#111111", std::nullopt));
    ASSERT_TRUE(db::createLabel(db(), kAnn, "Alpha", "alpha", "#222222", std::nullopt));

    auto labels = db::getLabels(db(), kAnn);
    ASSERT_TRUE(labels) << labels.error().message;
    // Seven system labels and two new ones.
    ASSERT_EQ(labels->size(), 9u);
    // Both new labels have sort order 0, as has the inbox: name decides among them.
    EXPECT_EQ((*labels)[0].name, "Alpha");
    EXPECT_EQ((*labels)[1].name, "Inbox");
    EXPECT_EQ((*labels)[2].name, "Zulu");
    EXPECT_EQ((*labels)[3].name, "Starred");

    auto missing = db::getLabelBySlug(db(), kAnn, "nope");
    ASSERT_TRUE(missing) << missing.error().message;
    EXPECT_FALSE(missing->has_value());
    // The slug exists, but under Ann's address, so Bob gets an empty result without an error.
    auto bobsZulu = db::getLabelBySlug(db(), kBob, "zulu");
    ASSERT_TRUE(bobsZulu) << bobsZulu.error().message;
    EXPECT_FALSE(bobsZulu->has_value());
}

TEST_P(Labels, TheJSONFormCarriesTheParentAsANullableInteger) {
    int64_t parent = createForUser(kAnn, "Work", "#123456");
    // The slash is dropped from the slug, which makes it "workdeep". The nesting comes from the
    // parent id passed here and not from the name.
    createForUser(kAnn, "Work/Deep", "", parent);
    auto child = mustFind(kAnn, "workdeep");

    nlohmann::json j = child;
    // The parent is an object with a value and a validity flag, also when there is none: then it
    // is 0 and false, never a bare null.
    EXPECT_EQ(j["parent_id"], (nlohmann::json{{"Int64", parent}, {"Valid", true}}));
    EXPECT_EQ(j["name"], "Work/Deep");
    // No colour was given, so the default was stored.
    EXPECT_EQ(j["color"], "#6b7280");
    EXPECT_EQ(j["is_system"], false);
    EXPECT_EQ(j["is_hidden"], false);
    // The count appears in the JSON only once it has been set.
    EXPECT_FALSE(j.contains("unread_count"));
    child.unreadCount = 3;
    EXPECT_EQ(nlohmann::json(child)["unread_count"], 3);

    nlohmann::json top = mustFind(kAnn, "work");
    EXPECT_EQ(top["parent_id"], (nlohmann::json{{"Int64", 0}, {"Valid", false}}));
    EXPECT_EQ(top["color"], "#123456");
}

TEST_P(Labels, UserLabelSlugsCountUpPastTakenOnes) {
    ensureSystem(kAnn);
    std::vector<std::string> slugs;
    // The first "Work" takes "work", the second finds it taken and gets "work-1", and "work" in
    // lower case leads to the same slug and so to "work-2". "Inbox" meets the system label's slug
    // and becomes "inbox-1".
    for (auto name : {"Work", "Work", "work", "Inbox"}) {
        int64_t id = createForUser(kAnn, name);
        auto row = db().scalar<std::string>("SELECT slug FROM labels WHERE id = ?", {id});
        ASSERT_TRUE(row && *row);
        slugs.push_back(**row);
    }
    EXPECT_EQ(slugs, (std::vector<std::string>{"work", "work-1", "work-2", "inbox-1"}));
    // Another user's slugs do not count.
    createForUser(kBob, "Work");
    // Slugs are unique per address, so Bob's first label of this name needs no suffix.
    EXPECT_EQ(mustFind(kBob, "work").name, "Work");
}

TEST_P(Labels, UserLabelsSortAfterTheHighestSortOrder) {
    int64_t first = createForUser(kBob, "First");
    // With no labels yet the highest order counts as 0, and the first label gets 1.
    EXPECT_EQ(mustFind(kBob, "first").sortOrder, 1);
    EXPECT_NE(first, 0);

    ensureSystem(kAnn);
    createForUser(kAnn, "Mine");
    // The system labels end at 6, so the next one is 7.
    EXPECT_EQ(mustFind(kAnn, "mine").sortOrder, 7);
    // A folder label is placed at 100, which lifts the highest order and sends the next user label
    // to 101.
    ASSERT_TRUE(db::ensureMailboxLabel(db(), kAnn, "Projects", "projects", ""));
    createForUser(kAnn, "Later");
    auto later = mustFind(kAnn, "later");
    EXPECT_EQ(later.sortOrder, 101);
    EXPECT_FALSE(later.isSystem);
    EXPECT_EQ(later.color, "#6b7280");
}

TEST_P(Labels, CreateLabelStoresExactlyWhatItIsGiven) {
    // The slug is passed in and kept, although the name alone would give "newsletters". Sort order
    // stays 0; neither is worked out here as it is in createLabelForUser.
    auto id = db::createLabel(db(), kAnn, "Newsletters", "news-letters", "#abcdef", std::nullopt);
    ASSERT_TRUE(id) << id.error().message;
    auto l = mustFind(kAnn, "news-letters");
    EXPECT_EQ(l.id, *id);
    EXPECT_EQ(l.name, "Newsletters");
    EXPECT_EQ(l.color, "#abcdef");
    EXPECT_EQ(l.sortOrder, 0);
    EXPECT_FALSE(l.isSystem);

    auto dup = db::createLabel(db(), kAnn, "Other", "news-letters", "", std::nullopt);
    ASSERT_FALSE(dup);
    // The clash has its own error kind, so a caller can tell a taken slug from other failures.
    EXPECT_TRUE(dup.error().is(ErrorKind::DuplicateKey)) << dup.error().message;
    // The same slug under Bob's address is no clash.
    EXPECT_TRUE(db::createLabel(db(), kBob, "Other", "news-letters", "", std::nullopt));
}

TEST_P(Labels, AParentMustBeOneOfTheUsersOwnLabels) {
    int64_t bobs = createForUser(kBob, "Bobs");
    int64_t anns = createForUser(kAnn, "Anns");
    const auto before = count("labels");

    // Both ways of creating a label have to refuse Bob's label as a parent, and the row count
    // shows that nothing was written before the refusal.
    EXPECT_FALSE(db::createLabelForUser(db(), kAnn, "Child", "", bobs));
    EXPECT_FALSE(db::createLabel(db(), kAnn, "Child", "child", "", bobs));
    // The sum is larger than either id, so no label has it: a parent that does not exist is
    // refused like a foreign one.
    EXPECT_FALSE(db::createLabel(db(), kAnn, "Child", "child", "", anns + bobs + 100));
    EXPECT_EQ(count("labels"), before);

    // The bad parent rejects the whole update; the new name must not be applied on its own.
    EXPECT_FALSE(db::updateLabel(db(), kAnn, anns, "Renamed", "#000000", bobs));
    auto unchanged = mustFind(kAnn, "anns");
    EXPECT_EQ(unchanged.name, "Anns");
    EXPECT_FALSE(unchanged.parentID);

    auto child = db::createLabel(db(), kAnn, "Child", "child", "", anns);
    ASSERT_TRUE(child) << child.error().message;
    EXPECT_EQ(mustFind(kAnn, "child").parentID, anns);
}

TEST_P(Labels, UpdateChangesNameColourAndParentButNotTheSlug) {
    ensureSystem(kAnn);
    int64_t parent = createForUser(kAnn, "Parent");
    int64_t id = createForUser(kAnn, "Old Name", "#111111");

    ASSERT_TRUE(db::updateLabel(db(), kAnn, id, "New Name", "#222222", parent));
    // Finding the label under "old-name" is itself the check that a rename keeps the slug.
    auto l = mustFind(kAnn, "old-name");
    EXPECT_EQ(l.name, "New Name");
    EXPECT_EQ(l.color, "#222222");
    EXPECT_EQ(l.parentID, parent);

    // No parent given means that the parent is cleared, not kept. A caller that changes just the
    // name has to pass the current parent again.
    ASSERT_TRUE(db::updateLabel(db(), kAnn, id, "New Name", "#222222", std::nullopt));
    EXPECT_FALSE(mustFind(kAnn, "old-name").parentID);

    // A system label and another user's label stay as they are, without error.
    auto inbox = mustFind(kAnn, "inbox");
    // A caller cannot learn from the result whether a row changed; the lookups that follow show
    // that none did.
    ASSERT_TRUE(db::updateLabel(db(), kAnn, inbox.id, "Renamed", "#000000", std::nullopt));
    EXPECT_EQ(mustFind(kAnn, "inbox").name, "Inbox");
    ASSERT_TRUE(db::updateLabel(db(), kBob, id, "Hijacked", "#000000", std::nullopt));
    EXPECT_EQ(mustFind(kAnn, "old-name").name, "New Name");
}

TEST_P(Labels, DeleteTakesChildrenAndTheirLinksButSparesSystemAndForeignLabels) {
    ensureSystem(kAnn);
    // Three levels deep, so a delete that took direct children alone would leave the grandchild
    // behind.
    int64_t parent = createForUser(kAnn, "Parent");
    int64_t child = createForUser(kAnn, "Child", "", parent);
    int64_t grandchild = createForUser(kAnn, "Grandchild", "", child);
    int64_t other = createForUser(kAnn, "Other");
    int64_t m1 = addMessage(kAnn), m2 = addMessage(kAnn);
    using Link = std::pair<int64_t, int64_t>;
    // Three links hang on labels that will go and one on a label that stays. Message m2 has one of
    // each kind.
    for (auto [m, l] : {Link{m1, parent}, Link{m1, child}, Link{m2, grandchild}, Link{m2, other}})
        ASSERT_TRUE(db::insertMessageLabel(db(), kAnn, m, l));

    auto inbox = mustFind(kAnn, "inbox");
    // Neither call may remove anything: the inbox is a system label, and the parent is not Bob's.
    // Both still report success.
    ASSERT_TRUE(db::deleteLabel(db(), kAnn, inbox.id));
    ASSERT_TRUE(db::deleteLabel(db(), kBob, parent));
    // Seven system labels plus the four made above.
    EXPECT_EQ(count("labels", "email = ?", {kAnn}), 11);

    ASSERT_TRUE(db::deleteLabel(db(), kAnn, parent));
    EXPECT_EQ(count("labels", "id IN (?, ?, ?)", {parent, child, grandchild}), 0);
    // The parent, child and grandchild are gone: 11 less 3.
    EXPECT_EQ(count("labels", "email = ?", {kAnn}), 8);
    // Of the four links just the one to "Other" is left, while both messages remain.
    EXPECT_EQ(count("message_labels"), 1);
    EXPECT_EQ(count("message_labels", "label_id = ?", {other}), 1);
    EXPECT_EQ(count("messages"), 2);
}

TEST_P(Labels, FolderLabelsFindTheirParentOnALaterRun) {
    ensureSystem(kAnn);
    // The parent folder "work" has no label yet. The child is created without a parent instead of
    // failing, and the missing label is not made on its behalf.
    ASSERT_TRUE(db::ensureMailboxLabel(db(), kAnn, "Work/Projects", "work-projects", "work"));
    auto projects = mustFind(kAnn, "work-projects");
    EXPECT_EQ(projects.name, "Work/Projects");
    EXPECT_EQ(projects.color, "#6366f1");
    EXPECT_EQ(projects.sortOrder, 100);
    EXPECT_FALSE(projects.isSystem);
    EXPECT_FALSE(projects.parentID);

    ASSERT_TRUE(db::ensureMailboxLabel(db(), kAnn, "Work", "work", ""));
    auto work = mustFind(kAnn, "work");
    // Calling again for a label that exists fills in the parent now that it can be found, which
    // makes the order in which folders arrive unimportant.
    ASSERT_TRUE(db::ensureMailboxLabel(db(), kAnn, "Work/Projects", "work-projects", "work"));
    EXPECT_EQ(mustFind(kAnn, "work-projects").parentID, work.id);
    // Seven system labels and two folder labels: the repeated call added no row.
    EXPECT_EQ(count("labels", "email = ?", {kAnn}), 9);

    // A new folder under an existing parent gets it at once.
    ASSERT_TRUE(db::ensureMailboxLabel(db(), kAnn, "Work/Ideas", "work-ideas", "work"));
    EXPECT_EQ(mustFind(kAnn, "work-ideas").parentID, work.id);
}

TEST_P(Labels, AFolderLabelAdoptsOnlyALabelOfExactlyItsName) {
    ensureSystem(kAnn);
    ASSERT_TRUE(db::ensureMailboxLabel(db(), kAnn, "Work", "work", ""));
    // Same slug, a name that MariaDB's collation would call equal.
    ASSERT_TRUE(db::createLabel(db(), kAnn, "work/projects", "work-projects", "#000000", std::nullopt));
    // The slug is taken by a label whose name differs in case. The call succeeds but gives it no
    // parent, although "work" exists, since the label belongs to the user and not to this folder.
    ASSERT_TRUE(db::ensureMailboxLabel(db(), kAnn, "Work/Projects", "work-projects", "work"));
    auto l = mustFind(kAnn, "work-projects");
    EXPECT_EQ(l.name, "work/projects");
    EXPECT_EQ(l.color, "#000000");
    EXPECT_FALSE(l.parentID);

    // A folder whose slug is a system slug changes no row.
    auto before = db::getLabels(db(), kAnn);
    ASSERT_TRUE(before);
    // A parent that does exist is named here, so a system label wrongly treated as a folder's
    // would gain a parent and differ below.
    ASSERT_TRUE(db::ensureMailboxLabel(db(), kAnn, "Sent", "sent", "work"));
    ASSERT_TRUE(db::ensureMailboxLabel(db(), kAnn, "INBOX", "inbox", ""));
    auto after = db::getLabels(db(), kAnn);
    ASSERT_TRUE(after);
    ASSERT_EQ(after->size(), before->size());
    for (size_t i = 0; i < after->size(); ++i) {
        // Comparing the JSON forms covers name, colour, parent and flags at once.
        EXPECT_EQ(nlohmann::json((*after)[i]), nlohmann::json((*before)[i]));
    }
}

TEST_P(Labels, MessageLinksAreAddedOnceTestedAndRemoved) {
    ensureSystem(kAnn);
    int64_t m = addMessage(kAnn), other = addMessage(kAnn);
    auto inbox = mustFind(kAnn, "inbox");
    auto starred = mustFind(kAnn, "starred");

    ASSERT_TRUE(db::insertMessageLabel(db(), kAnn, m, inbox.id));
    // Linking twice must neither fail nor add a row: the count below is 2, one for the inbox and
    // one for the starred label.
    ASSERT_TRUE(db::insertMessageLabel(db(), kAnn, m, inbox.id));
    ASSERT_TRUE(db::insertMessageLabel(db(), kAnn, m, starred.id));
    ASSERT_TRUE(db::insertMessageLabel(db(), kAnn, other, inbox.id));
    EXPECT_EQ(count("message_labels", "message_id = ?", {m}), 2);

    // The fallback in value_or is the opposite of the expected answer throughout, so a failed
    // query cannot pass as a right result.
    EXPECT_EQ(db::hasMessageLabel(db(), kAnn, m, inbox.id).value_or(false), true);
    EXPECT_EQ(db::hasLabel(db(), kAnn, m, "starred").value_or(false), true);
    EXPECT_EQ(db::hasLabel(db(), kAnn, other, "starred").value_or(true), false);
    EXPECT_EQ(db::hasLabel(db(), kAnn, m, "trash").value_or(true), false);
    // A slug that names no label answers false, just as an existing label without a link does.
    EXPECT_EQ(db::hasLabel(db(), kAnn, m, "no-such-label").value_or(true), false);

    ASSERT_TRUE(db::removeMessageLabel(db(), kAnn, m, inbox.id));
    EXPECT_EQ(db::hasMessageLabel(db(), kAnn, m, inbox.id).value_or(true), false);
    EXPECT_EQ(db::hasMessageLabel(db(), kAnn, other, inbox.id).value_or(false), true);
    ASSERT_TRUE(db::removeMessageLabel(db(), kAnn, m, inbox.id));  // already gone: no error

    // Puts the inbox link back so that removing all links has two to remove.
    ASSERT_TRUE(db::insertMessageLabel(db(), kAnn, m, inbox.id));
    ASSERT_TRUE(db::removeAllMessageLabels(db(), kAnn, m));
    EXPECT_EQ(count("message_labels", "message_id = ?", {m}), 0);
    // The other message must keep its link.
    EXPECT_EQ(count("message_labels", "message_id = ?", {other}), 1);
}

TEST_P(Labels, LinksNeedTheMessageAndTheLabelOfTheSameAddress) {
    ensureSystem(kAnn);
    ensureSystem(kBob);
    int64_t annMsg = addMessage(kAnn), bobMsg = addMessage(kBob);
    int64_t annInbox = mustFind(kAnn, "inbox").id, bobInbox = mustFind(kBob, "inbox").id;

    // Three mismatches in turn: a foreign label, a foreign message, and Bob's address with Ann's
    // message and label. All report success and write nothing.
    ASSERT_TRUE(db::insertMessageLabel(db(), kAnn, annMsg, bobInbox));
    ASSERT_TRUE(db::insertMessageLabel(db(), kAnn, bobMsg, annInbox));
    ASSERT_TRUE(db::insertMessageLabel(db(), kBob, annMsg, annInbox));
    EXPECT_EQ(count("message_labels"), 0);
    EXPECT_EQ(db::hasMessageLabel(db(), kAnn, annMsg, bobInbox).value_or(true), false);

    // Links that bypassed the checks are not removed through the wrong address either.
    mustExec("INSERT INTO message_labels (email, message_id, label_id) VALUES (?, ?, ?)", {kAnn, annMsg, bobInbox});
    mustExec("INSERT INTO message_labels (email, message_id, label_id) VALUES (?, ?, ?)", {kAnn, bobMsg, annInbox});
    // The first two calls name exactly the address stored in the row, yet they remove nothing
    // because the label or the message is Bob's. The third has the message's owner but neither the
    // label's owner nor the row's address.
    ASSERT_TRUE(db::removeMessageLabel(db(), kAnn, annMsg, bobInbox));
    ASSERT_TRUE(db::removeMessageLabel(db(), kAnn, bobMsg, annInbox));
    ASSERT_TRUE(db::removeMessageLabel(db(), kBob, bobMsg, annInbox));
    EXPECT_EQ(count("message_labels"), 2);

    ASSERT_TRUE(db::insertMessageLabel(db(), kBob, bobMsg, bobInbox));
    // Ann's address must not clear the links of Bob's message.
    ASSERT_TRUE(db::removeAllMessageLabels(db(), kAnn, bobMsg));
    EXPECT_EQ(db::hasMessageLabel(db(), kBob, bobMsg, bobInbox).value_or(false), true);
}

TEST_P(Labels, AFailedReadAnswersFalseWithTheError) {
    // Dropping the table makes the query itself fail, which is different from a link that does not
    // exist.
    mustExec("DROP TABLE message_labels");
    auto r = db::hasMessageLabel(db(), kAnn, 1, 1);
    EXPECT_FALSE(r);
    // A caller that falls back to false treats a failed read as "not linked"; one that must tell
    // them apart has to look at the error.
    EXPECT_FALSE(r.value_or(false));
}

QM_ON_BOTH_ENGINES(Labels);

}  // namespace
}  // namespace quillmar::test
