/*
 * Tests the note service on sqlite alone, together with two helpers that need no stored notes:
 * image type detection and slug building. The update test lets an owner and a user the note is
 * shared with change it in turn, and rereads it as the owner after each change. It depends on
 * telling a field that was left out from one that was sent empty.
 */
#include "services/notes.h"
#include "db/db_fixture.h"
#include "db/handle.h"
#include "db/notes.h"
#include "support/current_db.h"

#include <gtest/gtest.h>

namespace quillmar::services {
namespace {

class NotesService : public ::testing::Test {
protected:
    void SetUp() override {
        test::connectFresh({"sqlite"}, cfg_, dir_);
        for (const auto* u : {kAnn, kBob})
            ASSERT_TRUE(db::poolIfConnected()->exec("INSERT INTO users (email) VALUES (?)", {std::string(u)}));
    }
    void TearDown() override {
        // TearDown also runs after a failed SetUp, when there may be no pool. Closing here comes
        // before the members are destroyed, so the connection is gone before the temporary
        // directory.
        if (auto p = db::poolIfConnected()) p->close();
    }

    Notes notes() { return Notes({test::currentDb(), *sink_}); }

    models::Note read(int64_t id) {
        auto n = notes().get(kAnn, id);
        EXPECT_TRUE(n) << n.error().message;
        return n.value_or(models::Note{});
    }

    static constexpr const char* kAnn = "ann@example.test";
    static constexpr const char* kBob = "bob@example.test";
    sync::EventSinkRef sink_ = sync::sinkOf([](const std::string&, const std::string&, const nlohmann::json&) {});
    test::TempDir dir_;
    config::Config cfg_;
};

TEST_F(NotesService, AnUpdateKeepsWhatItLeavesOutAndOnlyTheOwnerRelabels) {
    auto label = notes().createLabel(kAnn, "Work", "");
    ASSERT_TRUE(label) << label.error().message;
    auto id = notes().create(kAnn, "Title", "Body", {label->id});
    ASSERT_TRUE(id) << id.error().message;
    // Sharing comes before Bob's update, which is expected to succeed.
    ASSERT_TRUE(db::setNoteShares(test::currentDb(), kAnn, *id, {{0, kBob, true, {}}}));

    ASSERT_TRUE(notes().update(kAnn, {*id, std::nullopt, "New body", "", std::nullopt}));
    auto n = read(*id);
    EXPECT_EQ(n.title, "Title");
    EXPECT_EQ(n.body, "New body");
    ASSERT_EQ(n.labels.size(), 1u) << "labels left out stay";
    // The label was created with an empty colour, which the service replaced with the default.
    EXPECT_EQ(n.labels[0].color, kDefaultNoteLabelColor);

    // An editor changes the text; the labels it sends are not its to change.
    ASSERT_TRUE(notes().update(kBob, {*id, "Bob's title", std::nullopt, "", std::vector<int64_t>{}}));
    n = read(*id);
    EXPECT_EQ(n.title, "Bob's title");
    EXPECT_EQ(n.body, "New body");
    EXPECT_EQ(n.labels.size(), 1u);

    // Absent labels keep the set and an empty list clears it, but only for the owner: Bob sent the
    // same empty list above and nothing was removed.
    ASSERT_TRUE(notes().update(kAnn, {*id, std::nullopt, std::nullopt, "", std::vector<int64_t>{}}));
    EXPECT_TRUE(read(*id).labels.empty()) << "an empty list removes every label";
}

TEST_F(NotesService, ImagesAreKnownByTheirLeadingBytes) {
    struct Case {
        std::string bytes;
        std::optional<std::string> type;
    };
    // A match needs the full signature: the first four PNG bytes alone are refused. RIFF is only a
    // container, so the word after its four size bytes decides, and WAVE gives no type.
    const std::vector<Case> cases = {
        {std::string("\x89PNG\r\n\x1a\n", 8), "image/png"},
        {"\xFF\xD8\xFF\xDB", "image/jpeg"},
        {"GIF87a", "image/gif"},
        {"RIFF\x01\x02\x03\x04WEBP", "image/webp"},
        {"RIFF\x01\x02\x03\x04WAVE", std::nullopt},
        {"\x89PNG", std::nullopt},
        {"<svg xmlns=\"http://www.w3.org/2000/svg\"/>", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(sniffNoteImageType(c.bytes), c.type) << c.bytes;
}

TEST_F(NotesService, SlugsKeepLettersAndDigits) {
    // Letters are lowered, and spaces and underscores inside become dashes without being merged,
    // so two spaces give two dashes. Outer spaces leave no dash, Ü is dropped instead of being
    // turned into u, and a name with nothing left falls back to label.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"  Big Ideas_2! ", "big-ideas-2"}, {"Über", "ber"}, {"!!!", "label"}, {"a  b", "a--b"}};
    for (const auto& [name, slug] : cases) EXPECT_EQ(noteSlugify(name), slug) << name;
}

}  // namespace
}  // namespace quillmar::services
