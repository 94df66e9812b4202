/*
 * Checks the rules for notes: who may see, edit, share and delete them, when a save adds a
 * version, how lists are filtered and ordered, and which images a reader gets. The tests make
 * notes through the db functions, act on them as the owner or as another of three users, and
 * compare what the functions or the tables then say. Direct SQL sets dates and pins, writes a body
 * without the save path, or drops a table to imitate an older database or a failing step.
 */
#include "db/notes.h"
#include "store_fixture.h"

#include "platform/json.h"

#include <gtest/gtest.h>

namespace quillmar::test {
namespace {

class Notes : public StoreTest {
protected:
    void SetUp() override {
        StoreTest::SetUp();
        if (HasFatalFailure()) return;
        for (const auto* u : {ann, bob, cat}) addUser(u);
    }

    // On failure the test is marked as failed and 0 is returned, so the calls that follow go on
    // with an id of 0.
    int64_t note(const std::string& owner, const std::string& title, const std::string& body = "",
                 const std::vector<int64_t>& labels = {}) {
        auto id = db::createNote(db(), owner, title, body, labels);
        EXPECT_TRUE(id) << id.error().message;
        return id.value_or(0);
    }

    // Acts as Ann, so the note must be hers. The fatal assertion is allowed because this returns
    // void, and it ends only this helper: the calling test carries on.
    void share(int64_t id, std::vector<models::NoteShare> shares) {
        auto r = db::setNoteShares(db(), ann, id, shares);
        ASSERT_TRUE(r) << r.error().message;
    }

    // Keeps the order of getNotes(), so front() is the top of the list. The default arguments ask
    // for the list without a label or search filter.
    std::vector<std::string> titles(const std::string& viewer, const std::string& slug = "",
                                    const std::string& search = "") {
        auto list = db::getNotes(db(), viewer, slug, search);
        EXPECT_TRUE(list) << list.error().message;
        std::vector<std::string> out;
        if (list)
            for (const auto& n : *list) out.push_back(n.title);
        return out;
    }

    // Reads as Ann, newest first: index 0 is the latest version and back() is the one made with
    // the note.
    std::vector<models::NoteVersion> versions(int64_t id) {
        auto v = db::getNoteVersions(db(), ann, id);
        EXPECT_TRUE(v) << v.error().message;
        return v.value_or(std::vector<models::NoteVersion>{});
    }

    // Fixed dates written straight into updated_at keep the order and the unchanged-date check
    // independent of how fast the test runs.
    static sql::Time longAgo(int year) { return std::chrono::sys_days{std::chrono::year{year} / 1 / 1}; }

    static constexpr const char* ann = "ann@example.com";
    static constexpr const char* bob = "bob@example.com";
    static constexpr const char* cat = "cat@example.com";
};

TEST_P(Notes, SharesDecideWhoSeesAndWhoEdits) {
    int64_t priv = note(ann, "private");
    int64_t forBob = note(ann, "for bob");
    int64_t forAll = note(ann, "for all");
    share(forBob, {{0, "  BOB@Example.com ", false, {}}, {0, "bob@example.com", true, {}}});
    share(forAll, {{0, "*", true, {}}});

    auto shares = db::getNoteShares(db(), ann, forBob);
    ASSERT_TRUE(shares) << shares.error().message;
    ASSERT_EQ(shares->size(), 1u);
    EXPECT_EQ((*shares)[0].sharedWith, "bob@example.com");
    EXPECT_FALSE((*shares)[0].canEdit);  // the first of the duplicates decides

    EXPECT_EQ(titles(bob).size(), 2u);
    EXPECT_EQ(titles(cat), (std::vector<std::string>{"for all"}));
    auto seenFound = db::getNote(db(), bob, forBob);
    ASSERT_TRUE(seenFound) << seenFound.error().message;
    ASSERT_TRUE(*seenFound);
    auto& seen = *seenFound;
    EXPECT_EQ(seen->ownerEmail, ann);
    EXPECT_FALSE(seen->canEdit);
    EXPECT_TRUE(seen->shared);
    auto listed = db::getNotes(db(), bob, "", "");
    ASSERT_TRUE(listed);
    // The list leaves the owner's address out of its JSON, although getNote() above fills it in.
    EXPECT_EQ(json::compact(listed->front()).find("owner_email"), std::string::npos);

    auto hidden = db::getNote(db(), bob, priv);
    // A note the viewer may not see comes back as nothing found, so reading doesn't report a
    // refusal the way updating does below.
    ASSERT_TRUE(hidden) << hidden.error().message;
    EXPECT_FALSE(*hidden);

    struct Case {
        const char* viewer;
        int64_t id;
        bool allowed;
    };
    // Bob can read forBob but not change it, the star share lets both others edit, and Ann is
    // known as the owner whatever the case of her address.
    for (const auto& c : std::vector<Case>{{bob, forBob, false},
                                           {bob, forAll, true},
                                           {cat, forAll, true},
                                           {cat, priv, false},
                                           {"ANN@example.com", priv, true}}) {
        auto r = db::updateNote(db(), c.viewer, c.id, "edited", "x", "", std::nullopt);
        EXPECT_EQ(bool(r), c.allowed) << c.viewer << " " << c.id;
        if (!r) {
            EXPECT_EQ(r.error().message, "not authorized");
        }
    }
    auto missing = db::updateNote(db(), ann, priv + 1000, "t", "b", "", std::nullopt);
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().message, "note not found");
    // The right to edit that Bob has through the star does not extend to reading or changing the
    // shares.
    EXPECT_EQ(db::setNoteShares(db(), bob, forAll, {}).error().message, "not authorized");
    EXPECT_EQ(db::getNoteShares(db(), bob, forAll).error().message, "not authorized");
}

TEST_P(Notes, SavesOfOneSessionCollapseIntoOneVersion) {
    int64_t id = note(ann, "t", "v0");
    ASSERT_EQ(versions(id).size(), 1u);
    for (const char* body : {"v1", "v2", "v3"})
        ASSERT_TRUE(db::updateNote(db(), ann, id, "t", body, "s1", std::nullopt));
    // v1, v2 and v3 share the session s1, so they end up as one version: with v0 from the creation
    // that makes two, and the top one holds v3.
    auto v = versions(id);
    ASSERT_EQ(v.size(), 2u);
    EXPECT_EQ(v[0].body, "v3");
    EXPECT_EQ(v[0].session, "s1");
    ASSERT_TRUE(db::updateNote(db(), ann, id, "t", "v4", "s2", std::nullopt));
    EXPECT_EQ(versions(id).size(), 3u);

    // Backdated so that a save which touched updated_at would lift it past the 2021 limit. Saving
    // the same text under a new session must change neither the date nor the version count.
    mustExec("UPDATE notes SET updated_at = ? WHERE id = ?", {longAgo(2020), id});
    ASSERT_TRUE(db::updateNote(db(), ann, id, "t", "v4", "s3", std::nullopt));  // unchanged
    EXPECT_EQ(versions(id).size(), 3u);
    EXPECT_EQ(count("notes", "id = ? AND updated_at < ?", {id, longAgo(2021)}), 1);

    ASSERT_TRUE(db::updateNote(db(), ann, id, "t", "v5", "", std::nullopt));
    ASSERT_TRUE(db::updateNote(db(), ann, id, "t", "v6", "", std::nullopt));  // no session: always a new version
    EXPECT_EQ(versions(id).size(), 5u);
}

TEST_P(Notes, ARestoreAddsARestoreVersionEvenForTheSameText) {
    int64_t id = note(ann, "first", "one");
    int64_t original = versions(id).back().id;
    ASSERT_TRUE(db::updateNote(db(), ann, id, "second", "two", "", std::nullopt));
    ASSERT_TRUE(db::restoreNoteVersion(db(), ann, id, original));
    auto found = db::getNote(db(), ann, id);
    ASSERT_TRUE(found) << found.error().message;
    ASSERT_TRUE(*found);
    auto& n = *found;
    EXPECT_EQ(n->title, "first");
    EXPECT_EQ(n->body, "one");
    // The note already holds this text, so a plain save would add nothing; a restore still does,
    // and it isn't merged with the previous one despite their equal session name. Creation, update
    // and two restores make four.
    ASSERT_TRUE(db::restoreNoteVersion(db(), ann, id, original));
    auto v = versions(id);
    ASSERT_EQ(v.size(), 4u);
    EXPECT_EQ(v[0].session, "restore");
    EXPECT_EQ(v[1].session, "restore");

    int64_t other = note(bob, "bob's");
    auto foreign = db::restoreNoteVersion(db(), ann, id, versions(id).back().id + 1000);
    ASSERT_FALSE(foreign);
    EXPECT_TRUE(foreign.error().is(ErrorKind::NotFound));
    // Ann may not change Bob's note, and that is what gets reported although the version belongs
    // to a different note as well.
    EXPECT_EQ(db::restoreNoteVersion(db(), ann, other, original).error().message, "not authorized");
}

TEST_P(Notes, OnlyTheOwnerDeletesAndAMissingNoteIsNoError) {
    int64_t mine = note(ann, "mine");
    share(mine, {{0, "*", true, {}}});
    // The star share gives Bob editing rights, but they don't reach as far as deleting.
    EXPECT_EQ(db::deleteNote(db(), bob, mine).error().message, "not authorized");
    EXPECT_EQ(count("notes", "id = ?", {mine}), 1);
    EXPECT_TRUE(db::deleteNote(db(), ann, mine));
    EXPECT_TRUE(db::deleteNote(db(), ann, mine));
    EXPECT_EQ(count("note_versions"), 0);
    EXPECT_EQ(count("note_shares"), 0);
}

TEST_P(Notes, LabelsFilterAndOnlyTheOwnersLabelsAreLinked) {
    auto work = db::createNoteLabel(db(), ann, "Work", "work", "#6366f1");
    // The same slug is fine for another owner; a second one for Ann is a duplicate even though its
    // name is written differently.
    auto bobs = db::createNoteLabel(db(), bob, "Work", "work", "#6366f1");
    ASSERT_TRUE(work && bobs);
    auto dup = db::createNoteLabel(db(), ann, "WORK", "work", "#000000");
    ASSERT_FALSE(dup);
    EXPECT_TRUE(dup.error().is(ErrorKind::DuplicateKey));

    // Three ids are passed but one link is made: Bob's label is dropped and the repeated one
    // counts once.
    int64_t a = note(ann, "a", "", {*work, *bobs, *work});
    note(ann, "b");
    EXPECT_EQ(titles(ann, "work"), (std::vector<std::string>{"a"}));
    EXPECT_EQ(count("note_label_map"), 1);  // bob's label is not ann's to attach

    EXPECT_FALSE(db::updateNote(db(), bob, a, "a", "", "", std::vector<int64_t>{}));  // not shared with bob yet
    share(a, {{0, bob, true, {}}});
    // An editor who isn't the owner can't change the labels: Bob's empty list leaves Ann's label
    // in place, whereas her own empty list below removes it.
    ASSERT_TRUE(db::updateNote(db(), bob, a, "a2", "", "", std::vector<int64_t>{}));
    EXPECT_EQ(count("note_label_map"), 1);
    ASSERT_TRUE(db::updateNote(db(), ann, a, "a3", "", "", std::vector<int64_t>{}));
    EXPECT_EQ(count("note_label_map"), 0);

    auto labels = db::getNoteLabels(db(), ann);
    ASSERT_TRUE(labels);
    ASSERT_EQ(labels->size(), 1u);
    EXPECT_EQ((*labels)[0].noteCount, 0);
}

TEST_P(Notes, SearchTextMatchesItselfAndPinnedNotesComeFirst) {
    // The underscore and the percent sign are LIKE wildcards. Taken as such, a_c would also match
    // abc, so the search has to treat them as plain characters.
    note(ann, "a_c");
    note(ann, "abc");
    note(ann, "50% off");
    int64_t pinned = note(ann, "guide");
    // The pinned note gets the oldest date, so only the pin can put it first.
    mustExec("UPDATE notes SET pinned = 1, updated_at = ? WHERE id = ?", {longAgo(2000), pinned});
    EXPECT_EQ(titles(ann, "", "a_c"), (std::vector<std::string>{"a_c"}));
    EXPECT_EQ(titles(ann, "", "0%"), (std::vector<std::string>{"50% off"}));
    EXPECT_EQ(titles(ann).front(), "guide");
}

// Pinned first, then the latest change, then the newest; each note with its
// labels by name, also when the list is narrowed.
TEST_P(Notes, TheListComesInOrderWithEachNotesLabels) {
    auto zeta = db::createNoteLabel(db(), ann, "Zeta", "zeta", "#6366f1");
    auto alpha = db::createNoteLabel(db(), ann, "Alpha", "alpha", "#000000");
    ASSERT_TRUE(zeta && alpha);
    struct Row {
        const char* title;
        int year;
        bool pinned;
        std::vector<int64_t> labels;
    };
    // Made in an order unlike the expected one. The two notes of 2023 tie on the date, so the
    // later-made comes first, and one gets its labels as Zeta, Alpha to show that they come back
    // sorted by name.
    for (const auto& r : std::vector<Row>{{"old", 2021, false, {}},
                                          {"tie, first made", 2023, false, {*zeta, *alpha}},
                                          {"tie, made last", 2023, false, {*alpha}},
                                          {"pinned long ago", 2000, true, {}},
                                          {"newest", 2024, false, {}}}) {
        int64_t id = note(ann, r.title, "", r.labels);
        mustExec("UPDATE notes SET pinned = ?, updated_at = ? WHERE id = ?", {int64_t(r.pinned), longAgo(r.year), id});
    }
    auto labelsOf = [](const models::Note& n) {
        std::string out;
        for (const auto& l : n.labels) out += l.name + ";";
        return out;
    };
    auto list = db::getNotes(db(), ann, "", "");
    ASSERT_TRUE(list) << list.error().message;
    std::vector<std::string> got;
    for (const auto& n : *list) got.push_back(n.title + ":" + labelsOf(n));
    EXPECT_EQ(got, (std::vector<std::string>{"pinned long ago:", "newest:", "tie, made last:Alpha;",
                                             "tie, first made:Alpha;Zeta;", "old:"}));
    auto narrowed = db::getNotes(db(), ann, "zeta", "");
    ASSERT_TRUE(narrowed) << narrowed.error().message;
    ASSERT_EQ(narrowed->size(), 1u);
    // Filtering by zeta must not cut the label list down to the matching label.
    EXPECT_EQ(labelsOf(narrowed->front()), "Alpha;Zeta;");
}

TEST_P(Notes, ImagesAreStoredOncePerOwnerAndServedOnlyToTheUploader) {
    // The length is given because the bytes hold a NUL: built from the literal alone, the string
    // would stop after 8 of its 10 bytes.
    std::string bytes("\x89PNG\r\n\x1a\n\0\x01", 10);
    auto first = db::createNoteImage(db(), ann, "a.png", "image/png", bytes);
    // Same owner and same bytes give back the first image, whose filename stays a.png; Bob's copy
    // gets an id of its own.
    auto again = db::createNoteImage(db(), ann, "b.png", "image/x", bytes);
    auto bobs = db::createNoteImage(db(), bob, "a.png", "image/png", bytes);
    ASSERT_TRUE(first && again && bobs);
    EXPECT_EQ(first->id, again->id);
    EXPECT_NE(first->id, bobs->id);
    EXPECT_EQ(first->hash, db::noteImageHash(bytes));

    auto imgFound = db::getNoteImage(db(), ann, first->id);
    ASSERT_TRUE(imgFound) << imgFound.error().message;
    ASSERT_TRUE(*imgFound);
    auto& img = *imgFound;
    EXPECT_EQ(img->content, bytes);
    EXPECT_EQ(img->filename, "a.png");
    auto foreign = db::getNoteImage(db(), bob, first->id);
    ASSERT_TRUE(foreign) << foreign.error().message;
    EXPECT_FALSE(*foreign);

    auto users = db::getSharableNoteUsers(db(), ann);
    ASSERT_TRUE(users);
    EXPECT_EQ(*users, (std::vector<std::string>{bob, cat}));
}

// Pasting links an image to the note it went into; readers of that note see
// it, and a body naming an image links nothing.
TEST_P(Notes, ReadersOfANoteSeeTheImagesPastedIntoIt) {
    int64_t shown = note(ann, "shown");
    int64_t priv = note(ann, "private");
    share(shown, {{0, bob, true, {}}});
    auto paste = [&](const std::string& who, int64_t noteID, const std::string& bytes) {
        auto img = db::pasteNoteImage(db(), who, noteID, "a.gif", "image/gif", bytes);
        EXPECT_TRUE(img) << img.error().message;
        return img ? img->id : 0;
    };
    const int64_t annShown = paste(ann, shown, "GIF89a-shown");
    const int64_t annPrivate = paste(ann, priv, "GIF89a-private");
    const int64_t bobShown = paste(bob, shown, "GIF89a-bob");
    // Cat names Ann's private image in a note shared with everyone.
    int64_t bait = note(cat, "bait", "![b](/api/notes/image/" + std::to_string(annPrivate) + ")");
    ASSERT_TRUE(db::setNoteShares(db(), cat, bait, {{0, "*", true, {}}}));
    // Puts the path of Ann's private image into a note that Bob can read, without any paste.
    // Naming it there must not open it to him.
    mustExec("UPDATE notes SET body = ? WHERE id = ?",
             {"![a](/api/notes/image/" + std::to_string(annPrivate) + ")", shown});

    auto visible = [&](const std::string& viewer, int64_t id) {
        auto img = db::getVisibleNoteImage(db(), viewer, id);
        EXPECT_TRUE(img) << img.error().message;
        return img && *img;
    };
    EXPECT_TRUE(visible(ann, annPrivate));
    EXPECT_TRUE(visible(bob, annShown));
    EXPECT_TRUE(visible(ann, bobShown)) << "the note's owner reads what an editor pasted";
    EXPECT_FALSE(visible(bob, annPrivate)) << "named in a body, pasted elsewhere";
    EXPECT_FALSE(visible(cat, annShown));
    EXPECT_FALSE(visible(cat, annPrivate));
    EXPECT_FALSE(visible(bob, 999999));

    // The same bytes pasted again into another note link that note too.
    EXPECT_EQ(paste(ann, shown, "GIF89a-private"), annPrivate);
    // False above, true now: the paste reused the stored image and added a link from the shared
    // note, next to the one from the private note.
    EXPECT_TRUE(visible(bob, annPrivate));
    EXPECT_EQ(count("note_image_links", "image_id = ?", {annPrivate}), 2);

    // A note that the uploader may not change takes nothing.
    auto refused = db::pasteNoteImage(db(), cat, shown, "c.gif", "image/gif", "GIF89a-cat");
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message, db::kNotAuthorized);
    EXPECT_FALSE(db::pasteNoteImage(db(), ann, 999999, "c.gif", "image/gif", "GIF89a-none"));
    // The refused paste must not leave its image behind either.
    EXPECT_EQ(count("note_images", "email = ?", {cat}), 0);

    // Links go with their note.
    ASSERT_TRUE(db::deleteNote(db(), ann, shown));
    EXPECT_FALSE(visible(bob, annShown));
    EXPECT_EQ(count("note_image_links", "note_id = ?", {shown}), 0);
}

// Databases from before the links get them for the images each owner shows
// in their own notes, once.
TEST_P(Notes, ImagesShownInNotesBeforeLinksExistedAreLinkedOnce) {
    auto image = [&](const std::string& owner, const std::string& bytes) {
        auto img = db::createNoteImage(db(), owner, "a.gif", "image/gif", bytes);
        EXPECT_TRUE(img) << img.error().message;
        return img ? std::to_string(img->id) : std::string("0");
    };
    const std::string first = image(ann, "GIF89a-1"), second = image(ann, "GIF89a-2"), bobs = image(bob, "GIF89a-3");
    // The text has three image paths, but only the first counts. If the second image has id 2, its
    // path reads 20, so matching on the leading digits would link the wrong image; the third image
    // is Bob's, in a note of Ann's.
    int64_t shown = note(ann, "shown",
                         "![a](/api/notes/image/" + first + ") and ![b](/api/notes/image/" + second + "0) and ![c](" +
                             "/api/notes/image/" + bobs + ")");
    int64_t again = note(ann, "again", "/api/notes/image/" + first);
    // Without the table this is a database from before the links. The tested function has to
    // create it, and its second run must add nothing.
    mustExec("DROP TABLE note_image_links");
    for (int run = 0; run < 2; ++run) {
        auto r = db::linkNoteImagesShownInNotes(db());
        ASSERT_TRUE(r) << run << ": " << r.error().message;
    }
    EXPECT_EQ(count("note_image_links"), 2) << "the owner's image in each note, no other";
    EXPECT_EQ(count("note_image_links", "note_id = ? AND image_id = ?", {shown, std::stoll(first)}), 1);
    EXPECT_EQ(count("note_image_links", "note_id = ? AND image_id = ?", {again, std::stoll(first)}), 1);
    ASSERT_TRUE(db::deleteNote(db(), ann, again));
    EXPECT_EQ(count("note_image_links"), 1) << "the recreated table keeps its links with their notes";
}

TEST_P(Notes, AFailedStepLeavesNothingOfTheChange) {
    int64_t id = note(ann, "t", "before");
    // Without this table the step that stores a version fails, in both the save and the creation.
    // The old text and the single note show that neither left its other writes behind.
    mustExec("DROP TABLE note_versions");
    EXPECT_FALSE(db::updateNote(db(), ann, id, "t", "after", "", std::nullopt));
    EXPECT_FALSE(db::createNote(db(), ann, "new", "", {}));
    EXPECT_EQ(count("notes", "body = 'before'"), 1);
    EXPECT_EQ(count("notes"), 1);
}

QM_ON_BOTH_ENGINES(Notes);

}  // namespace
}  // namespace quillmar::test
