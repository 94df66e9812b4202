// What the corpus leaves in the store: each message's attachment rows, its
// bodies and its fetched mark; both engines.
#include "sync/body_store.h"
#include "support/current_db.h"

#include "db/attachments.h"
#include "db/message_record.h"
#include "db/store_fixture.h"
#include "db/sync_import.h"
#include "sync/mime_corpus.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cstdio>
#include <set>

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
            "SELECT COALESCE(l.filename, a.filename, ''), COALESCE(l.content_type, a.content_type, ''), "
            "l.content_id, a.content FROM message_inline_images l JOIN attachments a ON a.id = l.attachment_id "
            "WHERE l.message_id = ? ORDER BY a.id, l.content_id",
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

TEST_P(BodyStore, SharedContentKeepsEachMessagesOwnNameAndType) {
    const std::string owner = "shared@example.test";
    addUser(owner);
    std::vector<int64_t> ids;
    for (const char* file : {"shared-attachment-1.eml", "shared-attachment-2.eml"}) {
        ids.push_back(newMessage(owner));
        ParsedBody body = parseEmailBody(fixture(file));
        ASSERT_TRUE(storeFetchedBody(owner, ids.back(), body, std::nullopt, "").stored) << file;
    }
    EXPECT_EQ(count("attachments", "email = ?", {owner}), 1) << "the bytes are stored once";
    std::vector<std::string> listed;
    for (int64_t id : ids) {
        auto files = db::getAttachments(quillmar::test::currentDb(), owner, id);
        ASSERT_TRUE(files) << files.error().message;
        for (const auto& f : *files) listed.push_back(f.filename + " | " + f.contentType);
    }
    EXPECT_EQ(listed, (std::vector<std::string>{"agenda.pdf | application/pdf",
                                                "minutes-draft.pdf | application/octet-stream"}));
}

using Json = nlohmann::json;

// What the store keeps of a message as the oracle states it: bodies, and each
// attached part's name, type and size (files and inline images alike).
Json storedAsTheOracleStatesIt(const std::string& owner, int64_t id) {
    auto& q = quillmar::test::currentDb();
    Json out = {{"text", ""}, {"html", ""}, {"attachments", Json::array()}};
    auto m = db::getMessage(q, owner, id);
    EXPECT_TRUE(m && *m);
    if (!m || !*m) return out;
    out["text"] = (*m)->bodyText;
    out["html"] = (*m)->bodyHTML;
    auto add = [&](const models::Attachment& a) {
        out["attachments"].push_back({{"filename", a.filename}, {"content_type", a.contentType}, {"size", a.size}});
    };
    auto files = db::getAttachments(q, owner, id);
    auto linked = db::getInlineAttachments(q, owner, id);
    EXPECT_TRUE(files && linked);
    if (files)
        for (const auto& a : *files) add(a);
    if (linked)
        for (const auto& a : *linked)
            if (models::isInlineImage(a.contentType, a.contentID)) add(a);
    return out;
}

// Python's email package reading the fixture (tests/sync/mime_oracle.py).
std::optional<Json> oracleRead(const std::string& file) {
    const std::string command = "/usr/bin/python3 " + std::string(QM_SOURCE_DIR) + "/tests/sync/mime_oracle.py " +
                                std::string(QM_SOURCE_DIR) + "/tests/fixtures/mime/" + file;
    std::string out;
    FILE* p = ::popen(command.c_str(), "r");
    if (p == nullptr) return std::nullopt;
    char buf[4096];
    while (size_t n = std::fread(buf, 1, sizeof buf, p)) out.append(buf, n);
    if (::pclose(p) != 0) return std::nullopt;
    return Json::parse(out, nullptr, false);
}

// Line ends and trailing white space are each reader's own.
std::string normalised(const std::string& s) {
    std::string out;
    for (char c : s)
        if (c != '\r') out += c;
    while (!out.empty() && (out.back() == '\n' || out.back() == ' ')) out.pop_back();
    return out;
}

std::string typeAndSize(const Json& p) {
    return p["content_type"].get<std::string>() + " " + std::to_string(p["size"].get<int64_t>());
}

TEST_P(BodyStore, StoredRowsMatchPythonsEmailPackage) {
    // Where this system reads a message otherwise than the oracle, on purpose.
    const std::set<std::string> apart = {
        // A nested multipart reusing the outer boundary: GMime reads on past
        // its close to the outer part that follows; the oracle stops there.
        "duplicate_boundary.eml",
        // An unterminated last part keeps its final line break here.
        "missing_boundary.eml",
        // The oracle lists no part of an alternative, not even one marked as an attachment.
        "alternative.eml",
    };
    int n = 0;
    for (const auto& c : corpus()) {
        if (apart.contains(c.file)) continue;
        SCOPED_TRACE(c.file);
        const std::string owner = "oracle" + std::to_string(++n) + "@example.test";
        addUser(owner);
        const int64_t id = newMessage(owner);
        ParsedBody body = parseEmailBody(fixture(c.file));
        ASSERT_TRUE(storeFetchedBody(owner, id, body, std::nullopt, "").stored);

        auto oracle = oracleRead(c.file);
        ASSERT_TRUE(oracle && oracle->is_object()) << "the oracle did not answer";
        const Json stored = storedAsTheOracleStatesIt(owner, id);
        EXPECT_EQ(normalised(stored["text"]), normalised((*oracle)["text"]));
        EXPECT_EQ(normalised(stored["html"]), normalised((*oracle)["html"]));

        std::vector<std::string> ours, theirs;
        std::multiset<std::string> ourNamed;
        for (const auto& p : stored["attachments"]) {
            ours.push_back(typeAndSize(p));
            ourNamed.insert(typeAndSize(p) + " " + p["filename"].get<std::string>());
        }
        for (const auto& p : (*oracle)["attachments"]) {
            theirs.push_back(typeAndSize(p));
            // A part the oracle has no name for is named by this system's own
            // rules (a subject, "delivery-status.txt"), which the corpus states.
            if (p["filename"].is_null()) continue;
            const std::string named = typeAndSize(p) + " " + p["filename"].get<std::string>();
            auto it = ourNamed.find(named);
            EXPECT_TRUE(it != ourNamed.end()) << "not stored under the oracle's name: " << named;
            if (it != ourNamed.end()) ourNamed.erase(it);
        }
        std::sort(ours.begin(), ours.end());
        std::sort(theirs.begin(), theirs.end());
        EXPECT_EQ(ours, theirs);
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
