/*
 * Checks attachment storage: an owner's identical content shares a row in attachments, and
 * message_inline_images links messages to it under their own file name, type and content id. Tests
 * create messages for two users, store parts through insertAttachment, and compare what the lists,
 * counts and content reads return. They go to the tables directly to count rows or to build the
 * shapes that older databases have. The last test needs no database and checks which paths
 * readAttachmentFile accepts below a folder.
 */
#include "db/attachments.h"
#include "db/schema.h"
#include "db/sync_import.h"
#include "store_fixture.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>

using namespace quillmar;

namespace {

constexpr const char* kA = "alice@example.test";
constexpr const char* kB = "bob@example.test";

class Attachments : public test::StoreTest {
protected:
    void SetUp() override {
        StoreTest::SetUp();
        // A fatal failure in the base SetUp returns from that function only, so without this check
        // the users would be added to a database that may not be ready.
        if (HasFatalFailure()) return;
        addUser(kA);
        addUser(kB);
    }

    // A failed insert is recorded as a test failure and gives 0, so the test runs on and its later
    // checks may fail as well.
    int64_t message(const std::string& email) {
        auto id = db::insertMessage(db(), email, db::NewMessage{});
        EXPECT_TRUE(id) << id.error().message;
        return id ? *id : 0;
    }

    // The id returned is that of the row holding the content, which can be one stored earlier.
    // Tests compare these ids to see whether content was shared or got a new row.
    int64_t store(const std::string& email, int64_t messageID, const std::string& filename, const std::string& type,
                  const std::string& cid, const std::string& content) {
        auto id = db::insertAttachment(db(), email, messageID, filename, type, cid, content);
        EXPECT_TRUE(id) << filename << ": " << id.error().message;
        return id ? *id : 0;
    }

    // getAttachments leaves out inline images, so this lists a message's file attachments only. An
    // entry is the name, a bar and the content id: "report.pdf|" means that the content id is
    // empty.
    std::vector<std::string> fileNames(const std::string& email, int64_t messageID) {
        auto list = db::getAttachments(db(), email, messageID);
        EXPECT_TRUE(list) << list.error().message;
        std::vector<std::string> out;
        if (list)
            for (const auto& a : *list) out.push_back(a.filename + "|" + a.contentID);
        return out;
    }
};

TEST_P(Attachments, SameContentIsStoredOncePerOwner) {
    int64_t first = message(kA);
    int64_t second = message(kA);
    int64_t bobs = message(kB);
    int64_t id = store(kA, first, "report.pdf", "application/pdf", "", "hello");
    EXPECT_EQ(store(kA, second, "renamed.txt", "text/plain", "", "hello"), id);
    EXPECT_EQ(store(kA, first, "report.pdf", "application/pdf", "", "hello"), id) << "the same part again";
    EXPECT_NE(store(kB, bobs, "report.pdf", "application/pdf", "", "hello"), id);

    EXPECT_EQ(count("attachments", "email = ?", {kA}), 1);
    EXPECT_EQ(count("attachments", "email = ?", {kB}), 1);
    // Three stores for alice make two links, one for each of her messages; repeating the same part
    // adds none. Bob's copy has a row of its own and does not count here.
    EXPECT_EQ(count("message_inline_images", "attachment_id = ?", {id}), 2);
    // The shared row keeps what the first store gave it: the first message as its owner and the 5
    // bytes of "hello". The empty content id is stored as NULL, while the API returns it as an
    // empty string.
    auto row = db().selectOne<int64_t, std::string, std::optional<std::string>, int64_t>(
        "SELECT message_id, content_hash, content_id, size FROM attachments WHERE id = ?", {id});
    ASSERT_TRUE(row && *row);
    EXPECT_EQ(**row,
              std::make_tuple(first, std::string("2cf24dba5fb0a30e26e83b2ac5b9e29e1b161e5c1fa7425e73043362938b9824"),
                              std::optional<std::string>(), int64_t(5)));

    auto listed = db::getAttachments(db(), kA, second);
    ASSERT_TRUE(listed);
    ASSERT_EQ(listed->size(), 1u);
    EXPECT_EQ((*listed)[0].filename, "renamed.txt") << "the second message's own name and type";
    EXPECT_EQ((*listed)[0].contentType, "text/plain");
    // The name and type come from the second message's link, but messageID is still the row's
    // owner, not the message that was asked for.
    EXPECT_EQ((*listed)[0].messageID, first);
    EXPECT_TRUE((*listed)[0].content.empty()) << "lists carry no content";
    EXPECT_EQ(fileNames(kA, first), std::vector<std::string>{"report.pdf|"});
}

TEST_P(Attachments, PartsWithTheSameBytesInOneMessageAreEachListedUnderTheirOwnName) {
    // Puts "hello" in the store before the loop, so the second case below starts from a row that
    // belongs to another message.
    int64_t earlier = message(kA);
    store(kA, earlier, "report.pdf", "application/pdf", "", "hello");
    struct Part {
        const char* filename;
        const char* type;
    };
    // A message of new bytes, and one whose bytes another message brought first.
    for (const auto& [content, parts] :
         {std::pair{std::string("fresh"), std::vector<Part>{{"a.pdf", "application/pdf"}, {"b.pdf", "text/plain"}}},
          std::pair{std::string("hello"),
                    std::vector<Part>{
                        {"c.pdf", "application/pdf"}, {"d.pdf", "application/pdf"}, {"e.txt", "text/plain"}}}}) {
        SCOPED_TRACE(content);
        int64_t m = message(kA);
        std::vector<int64_t> ids;
        std::vector<std::string> want;
        for (const auto& p : parts) {
            ids.push_back(store(kA, m, p.filename, p.type, "", content));
            want.push_back(std::string(p.filename) + "|" + p.type);
        }
        // Other parts with the same bytes were stored since, so matching by content alone could
        // return one of their rows. The repeat has to find the part with its own name and type.
        EXPECT_EQ(store(kA, m, parts[0].filename, parts[0].type, "", content), ids[0]) << "the same part again";
        auto listed = db::getAttachments(db(), kA, m);
        ASSERT_TRUE(listed) << listed.error().message;
        std::vector<std::string> got;
        for (const auto& a : *listed) {
            got.push_back(a.filename + "|" + a.contentType);
            // getLinkNaming gets a message and an attachment id and no file name. It can name each
            // listed part correctly only if parts with the same bytes but different names have
            // different ids within the message.
            auto named = db::getLinkNaming(db(), kA, m, a.id);
            ASSERT_TRUE(named && *named);
            EXPECT_EQ((*named)->filename, a.filename) << "a download names the part it lists";
            auto bytes = db::getAttachmentContent(db(), kA, a.id);
            ASSERT_TRUE(bytes && *bytes);
            EXPECT_EQ((*bytes)->content, content);
        }
        // Only the result needs sorting: the parts are written in name order, so the expected list
        // is sorted already.
        std::sort(got.begin(), got.end());
        EXPECT_EQ(got, want);
        EXPECT_EQ(db::getAttachmentCount(db(), kA, m), int64_t(parts.size()));
    }
    EXPECT_EQ(fileNames(kA, earlier), std::vector<std::string>{"report.pdf|"}) << "the first message is untouched";
}

TEST_P(Attachments, ContentIDAndFileNameKeepPartsApart) {
    int64_t m = message(kA);
    store(kA, m, "logo.png", "image/png", "logo", "one");
    // Message, name and content id equal those of the stored part but the bytes differ, so this is
    // neither a repeat nor shared content, and the unique key refuses it.
    auto dup = db::insertAttachment(db(), kA, m, "logo.png", "image/png", "logo", "two");
    ASSERT_FALSE(dup);
    EXPECT_TRUE(dup.error().is(ErrorKind::DuplicateKey)) << dup.error().message;
    EXPECT_EQ(count("attachments"), 1) << "the failed part leaves no row behind";
    EXPECT_EQ(count("message_inline_images"), 1);

    // Without a content id the two same-named parts both stay.
    store(kA, m, "scan.pdf", "application/pdf", "", "page 1");
    // Different bytes make this a second row and not another link to the first, so the name is
    // listed twice.
    store(kA, m, "scan.pdf", "application/pdf", "", "page 2");
    EXPECT_EQ(fileNames(kA, m), (std::vector<std::string>{"scan.pdf|", "scan.pdf|"}));
}

// File names and content ids at their column lengths: the key on them (a
// hash of both on MySQL/MariaDB, whose key limit the columns exceed) tells
// apart names that differ in the last character only.
TEST_P(Attachments, LongNamesAndContentIDsKeepTheirUniqueness) {
    int64_t m = message(kA);
    const std::string name = std::string(506, 'n') + "é.pdf";  // 511 characters
    // This is 255 characters but 256 bytes in UTF-8, and the name is 511 characters in 512 bytes.
    // Code that measured the columns in bytes would see each value as one longer.
    const std::string cid = std::string(254, 'c') + "ç";
    store(kA, m, name, "application/pdf", cid, "one");
    auto dup = db::insertAttachment(db(), kA, m, name, "application/pdf", cid, "two");
    ASSERT_FALSE(dup);
    EXPECT_TRUE(dup.error().is(ErrorKind::DuplicateKey)) << dup.error().message;

    std::string otherName = name;
    // The last character is an ASCII "f", so replacing one byte keeps the name valid UTF-8. The
    // content id ends in a two-byte character instead, which is why it is cut back to 254 before
    // the "d" is added.
    otherName.back() = 'g';
    store(kA, m, otherName, "application/pdf", cid, "three");
    store(kA, m, name, "application/pdf", cid.substr(0, 254) + "d", "four");
    // The name and id are not run together: "ab" + "c" is not "a" + "bc".
    store(kA, m, "ab", "text/plain", "c", "five");
    store(kA, m, "a", "text/plain", "bc", "six");
    // Six stores were tried and "two" was refused, which leaves five rows.
    EXPECT_EQ(count("attachments"), 5);
}

// A MariaDB database of the earlier schema has the key on the columns
// themselves; applying the schema replaces it by the hashed key.
TEST_P(Attachments, TheSchemaReplacesTheEarlierKeyOnMariaDB) {
    if (sqlite()) GTEST_SKIP() << "SQLite has no key length limit";
    // A key that long is a hash key there, which cannot serve the foreign key:
    // the server gave that its own index.
    mustExec(
        "ALTER TABLE attachments ADD UNIQUE KEY idx_message_attachment (message_id, filename, content_id), "
        "ADD INDEX message_id (message_id)");
    // This has to follow the statement that gives message_id its own index, since the server
    // refuses to drop an index that a foreign key still needs.
    mustExec("DROP INDEX idx_message_attachment_key ON attachments");
    mustExec("ALTER TABLE attachments DROP COLUMN name_key");
    int64_t m = message(kA);
    // Stored while name_key does not exist, so the schema run has an existing row to bring under
    // the new key.
    int64_t old = store(kA, m, "old.png", "image/png", "old", "old bytes");

    test::LogCapture log;
    auto applied = db::ensureSchemaOn(db());
    ASSERT_TRUE(applied) << applied.error().message;
    EXPECT_EQ(log.count("harmless"), 0u) << ::testing::PrintToString(log.lines());
    auto indexes = db().select<std::string>(
        "SELECT DISTINCT index_name FROM information_schema.statistics WHERE table_schema = DATABASE() "
        "AND table_name = 'attachments'");
    ASSERT_TRUE(indexes) << indexes.error().message;
    std::vector<std::string> names;
    for (auto& [n] : *indexes) names.push_back(n);
    std::sort(names.begin(), names.end());
    // The earlier idx_message_attachment must be gone while the separate message_id index stays.
    // PRIMARY comes first because capitals sort before small letters.
    EXPECT_EQ(names, (std::vector<std::string>{"PRIMARY", "idx_attachments_dedup", "idx_message_attachment_key",
                                               "message_id"}));

    // The bytes are new, so sharing by content cannot answer this call; the conflict can only come
    // from the name and content id of the old row.
    auto dup = db::insertAttachment(db(), kA, m, "old.png", "image/png", "old", "new bytes");
    ASSERT_FALSE(dup);
    EXPECT_TRUE(dup.error().is(ErrorKind::DuplicateKey)) << "the existing row is under the new key";
    EXPECT_EQ(count("attachments", "id = ? AND name_key IS NOT NULL", {old}), 1);
}

// Both conditions are needed, and the type is compared without regard to case: "IMAGE/PNG" with a
// content id is inline, an image without one is a file, and so is a PDF with one.
TEST_P(Attachments, InlineImagesNeedAnImageTypeAndAContentID) {
    struct Case {
        const char* filename;
        const char* type;
        const char* cid;
        bool inlineImage;
    } cases[] = {
        {"logo.png", "IMAGE/PNG", "logo@x", true},
        {"photo.jpg", "image/jpeg", "", false},
        {"doc.pdf", "application/pdf", "doc@x", false},
    };
    int64_t m = message(kA);
    std::vector<std::string> wantFiles;
    for (const auto& c : cases) {
        store(kA, m, c.filename, c.type, c.cid, std::string("bytes of ") + c.filename);
        if (!c.inlineImage) wantFiles.push_back(std::string(c.filename) + "|" + c.cid);
        // The model's own rule must agree with the filter in getAttachments; if only one of them
        // changed, this line or the list comparison below would fail.
        EXPECT_EQ(models::isInlineImage(c.type, c.cid), c.inlineImage) << c.filename;
    }
    auto files = fileNames(kA, m);
    std::sort(files.begin(), files.end());
    std::sort(wantFiles.begin(), wantFiles.end());
    EXPECT_EQ(files, wantFiles);

    auto all = db::getInlineAttachments(db(), kA, m);
    ASSERT_TRUE(all);
    ASSERT_EQ(all->size(), 3u) << "every linked attachment, inline or not";
    for (const auto& a : *all) EXPECT_EQ(a.content, "bytes of " + a.filename);
    EXPECT_EQ(db::getAttachmentCount(db(), kA, m), 3);
}

TEST_P(Attachments, EachMessageClassifiesSharedContentByItsOwnContentID) {
    int64_t first = message(kA);
    int64_t second = message(kA);
    int64_t id = store(kA, first, "pic.png", "image/png", "pic", "png bytes");
    // The same bytes arrive without a content id, so one row is an inline image in the first
    // message and a file in the second.
    store(kA, second, "other.png", "image/png", "", "png bytes");

    EXPECT_TRUE(fileNames(kA, first).empty());
    EXPECT_EQ(fileNames(kA, second), std::vector<std::string>{"other.png|"}) << "the link's name and content id";
    EXPECT_EQ(db::hasFileAttachments(db(), kA, first), false);
    EXPECT_EQ(db::hasFileAttachments(db(), kA, second), true);
    auto inl = db::getInlineAttachments(db(), kA, second);
    ASSERT_TRUE(inl && inl->size() == 1u);
    // The row itself holds "pic" at this point; the empty value comes from the second message's
    // link.
    EXPECT_EQ((*inl)[0].contentID, "");
    EXPECT_EQ((*inl)[0].id, id);
    EXPECT_EQ(db::getAttachmentCount(db(), kA, second), 1);

    // Once the row is handed to the second message (as deleting the first
    // does), it is both owned and linked there and still listed once.
    mustExec("UPDATE attachments SET message_id = ? WHERE id = ?", {second, id});
    mustExec("DELETE FROM message_inline_images WHERE message_id = ?", {first});
    mustExec("DELETE FROM messages WHERE id = ?", {first});
    mustExec("UPDATE attachments SET content_id = NULL WHERE id = ?", {id});
    // The row is still named pic.png, so "other.png" shows that the link's name wins even in the
    // message that now owns the row.
    EXPECT_EQ(fileNames(kA, second), std::vector<std::string>{"other.png|"});
    EXPECT_EQ(db::getAttachmentCount(db(), kA, second), 1);
    auto content = db::getAttachmentContent(db(), kA, id);
    ASSERT_TRUE(content) << content.error().message;
    ASSERT_TRUE(*content);
    EXPECT_EQ((*content)->content, "png bytes");
}

TEST_P(Attachments, EachLinkKeepsItsMessagesNameTypeAndContentID) {
    int64_t first = message(kA);
    int64_t second = message(kA);
    // One message with the same image under two content ids: both resolve.
    int64_t id = store(kA, first, "dot.png", "image/png", "dot-a", "png");
    // A different content id alone adds a link to the same row, so the id stays the same and no
    // second copy is stored.
    EXPECT_EQ(store(kA, first, "dot.png", "image/png", "dot-b", "png"), id);
    EXPECT_EQ(store(kA, first, "dot.png", "image/png", "dot-b", "png"), id) << "the same link again adds nothing";
    auto inl = db::getInlineAttachments(db(), kA, first);
    ASSERT_TRUE(inl) << inl.error().message;
    std::vector<std::string> cids;
    for (const auto& a : *inl) cids.push_back(a.contentID + "=" + a.content);
    std::sort(cids.begin(), cids.end());
    EXPECT_EQ(cids, (std::vector<std::string>{"dot-a=png", "dot-b=png"}));
    // The count is of attachments, not links: the message has two links, listed twice above, but
    // they lead to one row.
    EXPECT_EQ(db::getAttachmentCount(db(), kA, first), 1);

    // Another message brings the bytes as a file under its own name and type.
    store(kA, second, "export.csv", "text/csv", "", "png");
    // The row's type is image/png, but the link says text/csv and has no content id, so this
    // message lists it as a file.
    EXPECT_EQ(fileNames(kA, second), std::vector<std::string>{"export.csv|"});
    auto named = db::getLinkNaming(db(), kA, second, id);
    ASSERT_TRUE(named && *named);
    EXPECT_EQ((*named)->filename, "export.csv");
    EXPECT_EQ((*named)->contentType, "text/csv");
    // The row exists in both cases. What fails is the owner in the first pair and the link in the
    // second, where message(kA) makes a new message with nothing stored on it.
    for (auto [owner, viewed] : {std::pair{kB, second}, std::pair{kA, message(kA)}}) {
        // Another owner's message, or one that does not link the row, names nothing.
        auto none = db::getLinkNaming(db(), owner, viewed, id);
        ASSERT_TRUE(none) << none.error().message;
        EXPECT_FALSE(*none) << owner << " " << viewed;
    }

    // A link written before links carried names reads the row's.
    int64_t old = message(kA);
    // The name and type are left out and so are NULL, which makes the read fall back to the row's
    // "dot.png". The content id is not taken from the row: the link's empty one makes this a file,
    // although the row has "dot-a".
    mustExec("INSERT INTO message_inline_images (message_id, attachment_id, content_id) VALUES (?, ?, '')", {old, id});
    EXPECT_EQ(fileNames(kA, old), std::vector<std::string>{"dot.png|"});
}

TEST_P(Attachments, OlderLinkTablesAreKeyedByContentIDOnce) {
    int64_t m = message(kA);
    int64_t id = store(kA, m, "dot.png", "image/png", "dot-a", "png");
    // The key older databases have: one link per message and attachment.
    if (sqlite()) {
        // SQLite cannot change the primary key of an existing table, so the table is made anew,
        // and its index with it, since dropping the table removed both. The other engines can swap
        // the key in place.
        mustExec("DROP TABLE message_inline_images");
        mustExec(
            "CREATE TABLE message_inline_images (message_id INTEGER NOT NULL, attachment_id INTEGER NOT NULL, "
            "content_id TEXT NOT NULL, filename TEXT NULL, content_type TEXT NULL, "
            "PRIMARY KEY (message_id, attachment_id))");
        mustExec("CREATE INDEX idx_mii_attachment ON message_inline_images (attachment_id)");
    } else {
        mustExec("DELETE FROM message_inline_images");
        mustExec("ALTER TABLE message_inline_images DROP PRIMARY KEY, ADD PRIMARY KEY (message_id, attachment_id)");
    }
    // Both branches leave the link table empty, so the one link is written back here under the old
    // key.
    mustExec("INSERT INTO message_inline_images (message_id, attachment_id, content_id) VALUES (?, ?, 'dot-a')",
             {m, id});
    // The store must succeed even though the old key has no room for a second link between this
    // message and this row.
    store(kA, m, "dot.png", "image/png", "dot-b", "png");
    EXPECT_EQ(count("message_inline_images", "message_id = ?", {m}), 1) << "the old key keeps one";

    // The second run meets a table that already has the new key. It has to succeed as well and
    // keep the links, so the step can be repeated on a database that is up to date.
    for (int run = 0; run < 2; ++run) {
        auto r = db::keyAttachmentLinksByContentID(db());
        ASSERT_TRUE(r) << run << ": " << r.error().message;
    }
    EXPECT_EQ(count("message_inline_images", "message_id = ? AND content_id = 'dot-a'", {m}), 1) << "links kept";
    // The same call that added nothing before now adds its link, because the content id is part of
    // the key.
    store(kA, m, "dot.png", "image/png", "dot-b", "png");
    EXPECT_EQ(count("message_inline_images", "message_id = ?", {m}), 2);
}

TEST_P(Attachments, PresenceQuestionsAndTheFlag) {
    int64_t pdfOnly = message(kA);
    int64_t imageOnly = message(kA);
    int64_t nothing = message(kA);
    store(kA, pdfOnly, "a.pdf", "application/pdf", "", "pdf");
    store(kA, imageOnly, "i.png", "image/png", "img", "png");
    struct Case {
        const char* name;
        int64_t id;
        bool linked, file;
    } cases[] = {
        {"pdf only", pdfOnly, true, true},
        {"inline image only", imageOnly, true, false},
        {"nothing stored", nothing, false, false},
    };
    for (const auto& c : cases) {
        // Despite its name, hasInlineAttachments answers whether the message has a linked
        // attachment of either kind, so it is true for the PDF. hasFileAttachments leaves inline
        // images out.
        EXPECT_EQ(db::hasInlineAttachments(db(), kA, c.id), c.linked) << c.name;
        EXPECT_EQ(db::hasFileAttachments(db(), kA, c.id), c.file) << c.name;
    }
    ASSERT_TRUE(db::setHasAttachments(db(), kA, pdfOnly, true));
    // The image message has a stored part too, yet one message is flagged: storing does not set
    // the flag, and the setter changes just the message it is given.
    EXPECT_EQ(count("messages", "has_attachments = 1"), 1);
    ASSERT_TRUE(db::setHasAttachments(db(), kA, pdfOnly, false));
    EXPECT_EQ(count("messages", "has_attachments = 1"), 0);
}

TEST_P(Attachments, ReadsAnswerOnlyForTheOwnersMessages) {
    int64_t first = message(kA);
    int64_t second = message(kA);
    int64_t bobs = message(kB);
    int64_t id = store(kA, first, "a.pdf", "application/pdf", "part1", "secret");
    store(kA, second, "a.pdf", "application/pdf", "", "secret");

    auto mine = db::getAttachmentContent(db(), kA, id);
    ASSERT_TRUE(mine) << mine.error().message;
    ASSERT_TRUE(*mine);
    EXPECT_EQ((*mine)->content, "secret");
    // This read names no message, so it cannot choose between the two links, whose content ids are
    // "part1" and empty, and answers from the row.
    EXPECT_EQ((*mine)->contentID, "part1") << "the row's own content id";

    // Another owner's attachment and an id that does not exist give the same result, success
    // without a value, so a caller cannot tell them apart.
    for (auto [owner, attachment] : {std::pair{kB, id}, std::pair{kA, id + 1000}}) {
        auto none = db::getAttachmentContent(db(), owner, attachment);
        ASSERT_TRUE(none) << none.error().message;
        EXPECT_FALSE(*none) << owner << " " << attachment;
    }

    EXPECT_TRUE(fileNames(kB, first).empty());
    EXPECT_EQ(db::getInlineAttachments(db(), kB, first).value().size(), 0u);
    EXPECT_EQ(db::hasInlineAttachments(db(), kB, first), false);
    EXPECT_EQ(db::hasFileAttachments(db(), kB, first), false);
    EXPECT_EQ(db::getAttachmentCount(db(), kB, first), 0);

    // Alice already has these bytes, but bob's call must neither find her row nor attach anything
    // to her message.
    auto linkIntoOthers = db::insertAttachment(db(), kB, first, "x.bin", "application/octet-stream", "", "secret");
    ASSERT_FALSE(linkIntoOthers);
    EXPECT_TRUE(linkIntoOthers.error().is(ErrorKind::NotFound));
    auto storeOnOthers = db::insertAttachment(db(), kA, bobs, "y.bin", "application/octet-stream", "", "new bytes");
    ASSERT_FALSE(storeOnOthers);
    // Neither refused call left anything behind: there is still alice's one row, with the links
    // from her two messages.
    EXPECT_EQ(count("attachments"), 1);
    EXPECT_EQ(count("message_inline_images"), 2);

    // Setting the flag on another owner's message reports success but changes no row, so a caller
    // cannot take success as proof that the message was found.
    ASSERT_TRUE(db::setHasAttachments(db(), kB, first, true));
    EXPECT_EQ(count("messages", "has_attachments = 1"), 0);
}

TEST_P(Attachments, RowsOfTheFileSchemeReadLikeAnyOther) {
    int64_t m = message(kA);
    // The row has no owner, no hash and no link. The reads below can reach it only through
    // message_id, whose message belongs to alice.
    auto r = mustExec(
        "INSERT INTO attachments (message_id, filename, content_type, size, storage_path) "
        "VALUES (?, 'old.pdf', 'application/pdf', 42, 'u/old.pdf')",
        {m});
    auto found = db::getAttachmentContent(db(), kA, r.lastInsertId);
    ASSERT_TRUE(found) << found.error().message;
    ASSERT_TRUE(*found);
    auto& a = *found;
    EXPECT_EQ(a->filename, "old.pdf");
    EXPECT_EQ(a->contentID, "");
    EXPECT_EQ(a->storagePath, "u/old.pdf");
    EXPECT_EQ(a->size, 42);
    // The read does not open the file; it returns the storage path and leaves the content empty.
    EXPECT_TRUE(a->content.empty());
    EXPECT_EQ(fileNames(kA, m), std::vector<std::string>{"old.pdf|"});

    // Content stored later is not matched against the row without a hash.
    int64_t id = store(kA, m, "new.pdf", "application/pdf", "", "bytes");
    EXPECT_NE(id, r.lastInsertId);

    // The JSON form has exactly these fields: the content is not among them, and an absent content
    // id is written as an empty string.
    models::Json j = *a;
    EXPECT_EQ(j, (models::Json{{"id", a->id},
                               {"message_id", m},
                               {"filename", "old.pdf"},
                               {"content_type", "application/pdf"},
                               {"content_id", ""},
                               {"size", 42},
                               {"storage_path", "u/old.pdf"}}));
}

QM_ON_BOTH_ENGINES(Attachments);

TEST(AttachmentFile, IsReadOnlyFromInsideTheAttachmentFolder) {
    namespace fs = std::filesystem;
    test::TempDir dir;
    const std::string base = dir.file("attachments");
    fs::create_directories(base + "/sub");
    test::writeFile(base + "/inside.bin", "inside");
    test::writeFile(dir.file("outside.bin"), "outside");
    // One link leads out of the folder and one stays within it, so the cases can tell a check on
    // where a path ends up from a ban on links. dir-out does the same for a linked directory in
    // the middle of a path.
    fs::create_symlink(dir.file("outside.bin"), base + "/link-out");
    fs::create_symlink(base + "/inside.bin", base + "/sub/link-in");
    fs::create_directory_symlink(dir.path(), base + "/dir-out");

    // outside.bin exists, so the cases that reach it are refused for where it lies and not because
    // it is missing. "sub/../inside.bin" is accepted, as ".." is allowed while the result stays
    // inside. The empty path, "." and "sub" name folders, not files.
    struct Case {
        const char* path;
        const char* want;  // nullptr: refused
    } cases[] = {
        {"inside.bin", "inside"},
        {"sub/../inside.bin", "inside"},
        {"sub/link-in", "inside"},
        {"../outside.bin", nullptr},
        {"sub/../../outside.bin", nullptr},
        {"link-out", nullptr},
        {"dir-out/outside.bin", nullptr},
        {"", nullptr},
        {".", nullptr},
        {"sub", nullptr},
        {"missing.bin", nullptr},
    };
    for (const auto& c : cases) {
        auto got = db::readAttachmentFile(base, c.path);
        if (c.want) {
            ASSERT_TRUE(got) << c.path << ": " << got.error().message;
            EXPECT_EQ(*got, c.want) << c.path;
        } else {
            ASSERT_FALSE(got) << c.path << " was read";
            // A path that leads outside gives the same error as a file that is missing, so the
            // answer does not reveal what exists beyond the folder.
            EXPECT_TRUE(got.error().is(ErrorKind::NotFound)) << c.path;
        }
    }
    auto absolute = db::readAttachmentFile(base, base + "/inside.bin");
    EXPECT_FALSE(absolute) << "an absolute path is refused even inside the folder";
}

}  // namespace
