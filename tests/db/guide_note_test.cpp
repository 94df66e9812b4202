/*
 * Checks the seeding of the Markdown guide, a note that is created once and then shown to users.
 * The seeding needs a user to own the note and prefers an administrator; after a successful create
 * it leaves a marker in app_meta. A failed create leaves no marker.
 */
#include "db/guide_note.h"
#include "db/notes.h"
#include "store_fixture.h"

#include <gtest/gtest.h>

namespace quillmar::test {
namespace {

class GuideNote : public StoreTest {
protected:
    // The result nests a query error around an optional value; either one missing gives -1, which
    // no expected count matches.
    int64_t guides() {
        auto n = db().scalar<int64_t>("SELECT COUNT(*) FROM notes WHERE title = ?", {std::string(db::kGuideTitle)});
        EXPECT_TRUE(n) << n.error().message;
        return n && *n ? **n : -1;
    }
};

TEST_P(GuideNote, WaitsForAUserThenSeedsOnceForTheFirstAdministrator) {
    db::seedMarkdownGuideNote(db());
    EXPECT_EQ(guides(), 0) << "no user yet";

    addUser("zed@example.com");
    addUser("amy@example.com");
    mustExec("UPDATE users SET is_admin = 1 WHERE email = 'zed@example.com'");
    db::seedMarkdownGuideNote(db());
    // The second call must find the work done and add no second note.
    db::seedMarkdownGuideNote(db());
    ASSERT_EQ(guides(), 1);

    // Every user sees it first, read-only; its owner is the administrator.
    int64_t mine = 0;
    if (auto id = db::createNote(db(), "amy@example.com", "mine", "", {}); id) mine = *id;
    auto list = db::getNotes(db(), "amy@example.com", "", "");
    ASSERT_TRUE(list) << list.error().message;
    ASSERT_EQ(list->size(), 2u);
    const auto& guide = list->front();
    EXPECT_EQ(guide.title, db::kGuideTitle);
    EXPECT_EQ(guide.email, "zed@example.com");
    EXPECT_FALSE(guide.canEdit);
    EXPECT_EQ(list->back().id, mine);
    EXPECT_EQ(guide.body, db::markdownGuideBody());
    // These two bytes are the section sign in UTF-8, which the body must not contain.
    EXPECT_EQ(guide.body.find("\xC2\xA7"), std::string::npos);
    EXPECT_TRUE(guide.body.ends_with("\n<!-- quillmar-seed:markdown-guide -->"));

    auto marker = db().scalar<std::string>("SELECT v FROM app_meta WHERE k = ?", {std::string(db::kGuideSeedKey)});
    ASSERT_TRUE(marker && *marker);
    EXPECT_EQ(**marker, "note:" + std::to_string(guide.id) + " owner:zed@example.com");
}

TEST_P(GuideNote, AFailedCreateWritesNoMarkerSoTheNextCallTriesAgain) {
    addUser("amy@example.com");
    // Without this table the create fails, and the count of 0 shows that no half-made note stays
    // behind.
    mustExec("DROP TABLE note_versions");
    db::seedMarkdownGuideNote(db());
    EXPECT_EQ(guides(), 0);
    auto marker = db().scalar<std::string>("SELECT v FROM app_meta WHERE k = ?", {std::string(db::kGuideSeedKey)});
    ASSERT_TRUE(marker);
    // The query itself succeeded; the inner optional is empty because there is no marker row.
    EXPECT_FALSE(*marker);
}

QM_ON_BOTH_ENGINES(GuideNote);

}  // namespace
}  // namespace quillmar::test
