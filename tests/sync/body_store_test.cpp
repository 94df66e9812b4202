// What the corpus leaves in the store: each message's attachment rows, its
// bodies and its fetched mark; both engines.
#include "sync/body_store.h"
#include "support/current_db.h"

#include "db/message_record.h"
#include "db/store_fixture.h"
#include "db/sync_import.h"
#include "sync/mime_corpus.h"

#include <gtest/gtest.h>

namespace quillmar::sync {
namespace {

namespace t = quillmar::test;

class BodyStore : public t::StoreTest {
protected:
    int64_t newMessage(const std::string& owner) {
        auto id = db::insertMessage(quillmar::test::currentDb(), owner, db::NewMessage{});
        EXPECT_TRUE(id) << id.error().message;
        if (!id) return 0;
        EXPECT_TRUE(db::insertMessageFlags(quillmar::test::currentDb(), owner, *id, db::ServerFlags{}));
        return *id;
    }

    // The message's rows as the corpus states parts: kind, file name, type,
    // the link's content id, content.
    std::string rows(int64_t id) {
        auto r = db().select<std::string, std::string, std::string, sql::Blob>(
            "SELECT COALESCE(a.filename, ''), COALESCE(a.content_type, ''), l.content_id, a.content "
            "FROM message_inline_images l JOIN attachments a ON a.id = l.attachment_id WHERE l.message_id = ? "
            "ORDER BY a.id",
            {id});
        EXPECT_TRUE(r) << r.error().message;
        std::string out;
        if (r)
            for (const auto& [name, type, cid, content] : *r) {
                const bool isInline = !cid.empty() && type.starts_with("image/");
                out += std::string(isInline ? "inline " : "file ") + name + " | " + type + " | " + cid + " | " +
                       ::testing::PrintToString(content.bytes) + "\n";
            }
        return out;
    }
};

TEST_P(BodyStore, CorpusLeavesTheStatedRows) {
    int n = 0;
    for (const auto& c : corpus()) {
        SCOPED_TRACE(c.file);
        // One owner per message, so that no content is shared between cases.
        const std::string owner = "corpus" + std::to_string(++n) + "@example.test";
        addUser(owner);
        const int64_t id = newMessage(owner);
        ParsedBody body = parseEmailBody(fixture(c.file));
        BodyStoreOutcome outcome = storeFetchedBody(owner, id, body, std::nullopt, "");
        ASSERT_TRUE(outcome.stored);

        std::string want;
        // Inline images come first, as they are stored first.
        for (bool inlineFirst : {true, false})
            for (const auto& p : c.parts)
                if (p.inlineImage == inlineFirst)
                    want += std::string(p.inlineImage ? "inline " : "file ") + p.filename + " | " + p.contentType +
                            " | " + p.contentID + " | " + ::testing::PrintToString(p.data) + "\n";
        EXPECT_EQ(rows(id), want);
        auto m = db::getMessage(quillmar::test::currentDb(), owner, id);
        ASSERT_TRUE(m && *m);
        EXPECT_TRUE((*m)->bodyFetched);
        EXPECT_EQ((*m)->bodyText, c.text);
        EXPECT_EQ((*m)->bodyHTML, c.html);
        EXPECT_EQ((*m)->hasAttachments, !c.parts.empty());
    }
}

TEST_P(BodyStore, ATenThousandLevelNestingIsStored) {
    addUser("deep@example.test");
    const int64_t id = newMessage("deep@example.test");
    ParsedBody body = parseEmailBody(nested(10000));
    ASSERT_TRUE(storeFetchedBody("deep@example.test", id, body, std::nullopt, "").stored);
    EXPECT_EQ(count("attachments", "message_id = ? AND content_type = 'multipart/mixed'", {id}), 1);
    EXPECT_EQ(count("messages", "id = ? AND body_fetched = 1 AND has_attachments = 1", {id}), 1);
}

TEST_P(BodyStore, ADuplicatePartIsLeftOutAndTheRestStored) {
    addUser("dup@example.test");
    const int64_t id = newMessage("dup@example.test");
    ParsedBody body;
    body.text = "two logos";
    body.inlineImages = {{"logo", "image/png", "logo.png", "first"}, {"logo", "image/png", "logo.png", "second"}};
    body.attachments = {{"application/pdf", "a.pdf", "", "pdf"}};
    t::LogCapture log;
    ASSERT_TRUE(storeFetchedBody("dup@example.test", id, body, std::string_view("Subject: x"), "").stored);
    EXPECT_EQ(log.count("InsertAttachment(" + std::to_string(id) + ", cid=logo) error"), 1u);
    EXPECT_EQ(count("attachments", "message_id = ?", {id}), 2);
    EXPECT_EQ(db::getRawHeaders(quillmar::test::currentDb(), "dup@example.test", id).value_or(""), "Subject: x");
}

QM_ON_BOTH_ENGINES(BodyStore);

}  // namespace
}  // namespace quillmar::sync
