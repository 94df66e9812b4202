#include "server/handlers/notes.h"
#include "db/db_fixture.h"
#include "db/handle.h"
#include "db/notes.h"
#include "support/current_db.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace quillmar::handlers {
namespace {

using nlohmann::json;
using Method = void (NotesHandler::*)(http::Request&, http::Response&);

const std::string kPNG("\x89PNG\r\n\x1a\n\0\0\0\rIHDR", 16);

class NotesRoutes : public ::testing::Test {
protected:
    void SetUp() override {
        test::connectFresh({"sqlite"}, cfg_, dir_);
        for (const auto* u : {kAnn, kBob, kCat})
            ASSERT_TRUE(db::poolIfConnected()->exec("INSERT INTO users (email) VALUES (?)", {std::string(u)}));
    }
    void TearDown() override {
        if (auto p = db::poolIfConnected()) p->close();
    }

    http::Response call(Method method, const std::string& who, const std::string& path, const std::string& body = {},
                        const std::string& contentType = "application/json") {
        http::Request req;
        req.method = "POST";
        auto q = path.find('?');
        req.target = path;
        req.path = req.rawPath = path.substr(0, q);
        if (q != std::string::npos) req.rawQuery = path.substr(q + 1);
        req.body = body;
        req.bodySize = body.size();
        if (!body.empty()) req.headers.set("Content-Type", contentType);
        req.context.email = req.context.sessionEmail = who;
        http::Response res;
        (handler_.*method)(req, res);
        return res;
    }

    // `note` names the open note the image is pasted into; empty sends none.
    http::Response upload(const std::string& who, const std::string& partType, const std::string& bytes,
                          const std::string& filename = "shot.png", const std::string& note = {}) {
        std::string body;
        if (!note.empty()) body = "--B\r\nContent-Disposition: form-data; name=\"note_id\"\r\n\r\n" + note + "\r\n";
        body += "--B\r\nContent-Disposition: form-data; name=\"file\"; filename=\"" + filename + "\"";
        body += "\r\nContent-Type: " + partType + "\r\n\r\n" + bytes + "\r\n--B--\r\n";
        return call(&NotesHandler::uploadImage, who, "/api/notes/image", body, "multipart/form-data; boundary=B");
    }
    http::Response upload(const std::string& who, const std::string& partType, const std::string& bytes,
                          const std::string& filename, int64_t note) {
        return upload(who, partType, bytes, filename, std::to_string(note));
    }

    static json bodyOf(const http::Response& res) { return json::parse(res.body()); }

    int64_t note(const std::string& owner, const std::string& text) {
        auto id = db::createNote(test::currentDb(), owner, "t", text, {});
        EXPECT_TRUE(id);
        return id.value_or(0);
    }

    static constexpr const char* kAnn = "ann@example.test";
    static constexpr const char* kBob = "bob@example.test";
    static constexpr const char* kCat = "cat@example.test";
    NotesHandler handler_{sync::sinkOf([](const std::string&, const std::string&, const json&) {})};
    test::TempDir dir_;
    config::Config cfg_;
};

TEST_F(NotesRoutes, UploadsAreImagesByTheirBytesAndServedInert) {
    struct Case {
        const char* what;
        std::string type, bytes;
        int status;
    };
    const std::vector<Case> cases = {
        {"png", "image/png", kPNG, 200},
        {"jpeg declared as png", "image/png", std::string("\xFF\xD8\xFF\xE0", 4) + "jfif", 200},
        {"gif", "image/gif", "GIF89a....", 200},
        {"webp", "image/webp", std::string("RIFF\x10\0\0\0WEBPVP8 ", 16), 200},
        {"svg", "image/svg+xml", "<svg xmlns=\"http://www.w3.org/2000/svg\"><script>alert(1)</script></svg>", 400},
        {"html declared as png", "image/png", "<html><script>alert(1)</script>", 400},
        {"png declared as octet-stream", "application/octet-stream", kPNG, 400},
    };
    for (const auto& c : cases) {
        auto res = upload(kAnn, c.type, c.bytes);
        EXPECT_EQ(res.status, c.status) << c.what << ": " << res.body();
        if (c.status == 400) {
            EXPECT_EQ(bodyOf(res)["error"], "Only images can be pasted") << c.what;
        }
    }

    const std::string unnamed = kPNG + "unnamed";
    auto first = upload(kAnn, "image/png", unnamed, "");
    ASSERT_EQ(first.status, 200);
    auto j = bodyOf(first);
    const int64_t id = j["id"];
    EXPECT_EQ(j["url"], "/api/notes/image/" + std::to_string(id));
    auto named = db::getNoteImage(test::currentDb(), kAnn, id);
    ASSERT_TRUE(named && *named);
    EXPECT_EQ((*named)->filename, "pasted-image");
    EXPECT_EQ(bodyOf(upload(kAnn, "image/png", unnamed))["id"], id) << "the same bytes are stored once";

    auto served = call(&NotesHandler::serveImage, kAnn, "/api/notes/image/" + std::to_string(id));
    ASSERT_EQ(served.status, 200);
    EXPECT_EQ(served.body(), unnamed);
    EXPECT_EQ(served.headers.get("Content-Type"), "image/png");
    EXPECT_EQ(served.headers.get("X-Content-Type-Options"), "nosniff");
    EXPECT_NE(served.headers.get("Content-Security-Policy").find("sandbox"), std::string_view::npos);
    EXPECT_EQ(served.headers.get("Cache-Control"), "private, max-age=86400");
}

// An image reaches another account only through a note it was pasted into
// and that account may read; naming an image in a body grants nothing.
TEST_F(NotesRoutes, AnImageIsForItsUploaderAndTheReadersOfTheNoteItWasPastedInto) {
    const int64_t priv = note(kAnn, "private");
    const int64_t shared = note(kAnn, "shared");
    const int64_t forCat = note(kAnn, "for cat");
    ASSERT_TRUE(db::setNoteShares(test::currentDb(), kAnn, shared, {{0, kBob, true, {}}}));
    ASSERT_TRUE(db::setNoteShares(test::currentDb(), kAnn, forCat, {{0, kCat, false, {}}}));
    auto paste = [&](const std::string& who, int64_t noteID, const std::string& bytes) -> int64_t {
        auto res = upload(who, "image/png", bytes, "shot.png", noteID);
        EXPECT_EQ(res.status, 200) << who << " into " << noteID << ": " << res.body();
        return res.status == 200 ? bodyOf(res)["id"].get<int64_t>() : 0;
    };
    const int64_t inPrivate = paste(kAnn, priv, kPNG + "private");
    const int64_t inShared = paste(kAnn, shared, kPNG + "shared");
    const int64_t loose = bodyOf(upload(kAnn, "image/png", kPNG + "loose"))["id"];
    // The same bytes pasted into a second note are one image shown in both.
    EXPECT_EQ(paste(kAnn, forCat, kPNG + "private"), inPrivate);
    const int64_t bobs = paste(kBob, shared, kPNG + "bob's");

    // Bob writes every image id into the note he may edit.
    std::string refs;
    for (int64_t id : {inPrivate, inShared, loose, bobs}) refs += "![](/api/notes/image/" + std::to_string(id) + ")\n";
    auto edited = call(&NotesHandler::update, kBob, "/api/notes/update", json{{"id", shared}, {"body", refs}}.dump());
    ASSERT_EQ(edited.status, 200) << edited.body();

    struct Case {
        const char* what;
        const char* who;
        int64_t image;
        int status;
    };
    const std::vector<Case> cases = {
        {"the uploader, a private note's image", kAnn, inPrivate, 200},
        {"the uploader, an image in no note", kAnn, loose, 200},
        {"an editor, the shared note's image", kBob, inShared, 200},
        {"an editor, an image of a note he cannot read", kBob, inPrivate, 404},
        {"an editor, an image in no note", kBob, loose, 404},
        {"a reader of the second note", kCat, inPrivate, 200},
        {"a stranger to the shared note", kCat, inShared, 404},
        {"the note's owner, an image an editor pasted", kAnn, bobs, 200},
        {"a stranger, an image an editor pasted", kCat, bobs, 404},
        {"nobody's image", kBob, 999999, 404},
    };
    for (const auto& c : cases) {
        auto res = call(&NotesHandler::serveImage, c.who, "/api/notes/image/" + std::to_string(c.image));
        EXPECT_EQ(res.status, c.status) << c.what << ": " << res.body();
        if (c.status == 404) {
            EXPECT_EQ(res.body(), "Image not found") << c.what;
        }
    }

    // Only a note the uploader may change takes a pasted image.
    struct Refusal {
        const char* what;
        const char* who;
        std::string note;
        int status;
        std::string error;
    };
    const std::vector<Refusal> refusals = {
        {"a reader pastes", kCat, std::to_string(forCat), 403, "You can view but not edit this note"},
        {"a stranger pastes", kCat, std::to_string(priv), 404, "Note not found"},
        {"no such note", kAnn, "999999", 404, "Note not found"},
        {"not an id", kAnn, "x", 400, "Invalid ID"},
    };
    for (const auto& r : refusals) {
        auto res = upload(r.who, "image/png", kPNG + r.what, "shot.png", r.note);
        EXPECT_EQ(res.status, r.status) << r.what << ": " << res.body();
        EXPECT_EQ(bodyOf(res)["error"], r.error) << r.what;
    }
    auto stored =
        db::poolIfConnected()->scalar<int64_t>("SELECT COUNT(*) FROM note_images WHERE email = ?", {std::string(kCat)});
    ASSERT_TRUE(stored);
    EXPECT_EQ(stored->value_or(-1), 0) << "a refused paste stores nothing";

    for (const char* bad : {"/api/notes/image/", "/api/notes/image/1/2", "/api/notes/image/x"})
        EXPECT_EQ(call(&NotesHandler::serveImage, kAnn, bad).status, 400) << bad;
}

TEST_F(NotesRoutes, AnImageOverTenMegabytesIsRefusedWithAMessage) {
    auto res = upload(kAnn, "image/png", kPNG + std::string((10u << 20), 'x'));
    EXPECT_EQ(res.status, 413);
    EXPECT_EQ(bodyOf(res)["error"], "Image too large (max 10MB)");
    EXPECT_EQ(upload(kAnn, "image/png", "").status, 400);
    EXPECT_EQ(
        call(&NotesHandler::uploadImage, kAnn, "/api/notes/image", "x=1", "application/x-www-form-urlencoded").status,
        400);
}

TEST_F(NotesRoutes, RefusalsAnswerWithTheStatusAndWordsThePageShows) {
    const int64_t id = note(kAnn, "text");
    ASSERT_TRUE(db::setNoteShares(test::currentDb(), kAnn, id, {{0, kBob, false, {}}}));
    const std::string note = std::to_string(id);
    struct Case {
        const char* what;
        Method method;
        const char* who;
        std::string path, body;
        int status;
        std::string error;
    };
    const std::vector<Case> cases = {
        {"update without id", &NotesHandler::update, kAnn, "/api/notes/update", R"({"body":"x"})", 400, "ID required"},
        {"update of a wrong type", &NotesHandler::update, kAnn, "/api/notes/update", R"({"id":"1"})", 400,
         "Invalid request"},
        {"reader updates", &NotesHandler::update, kBob, "/api/notes/update", R"({"id":)" + note + R"(,"body":"x"})",
         403, "You can view but not edit this note"},
        {"stranger updates", &NotesHandler::update, kCat, "/api/notes/update", R"({"id":)" + note + R"(,"body":"x"})",
         404, "Note not found"},
        {"reader deletes", &NotesHandler::remove, kBob, "/api/notes/delete?id=" + note, "", 403,
         "Only the note owner can delete it"},
        {"reader lists shares", &NotesHandler::shares, kBob, "/api/notes/shares?id=" + note, "", 403,
         "Only the note owner can manage sharing"},
        {"reader shares", &NotesHandler::setShares, kBob, "/api/notes/set-shares",
         R"({"id":)" + note + R"(,"shares":[{"shared_with":"*","can_edit":true}]})", 403,
         "Only the note owner can manage sharing"},
        {"reader restores", &NotesHandler::restoreVersion, kBob, "/api/notes/restore-version",
         R"({"note_id":)" + note + R"(,"version_id":1})", 403, "not authorized"},
        {"stranger reads", &NotesHandler::get, kCat, "/api/notes/get?id=" + note, "", 404, "Note not found"},
        {"id not a number", &NotesHandler::get, kAnn, "/api/notes/get?id=1x", "", 400, "Invalid ID"},
        {"blank label", &NotesHandler::createLabel, kAnn, "/api/notes/labels/create", R"({"name":"  "})", 400,
         "Name required"},
        {"update over the size of a note", &NotesHandler::update, kAnn, "/api/notes/update",
         json{{"id", id}, {"body", std::string((2u << 20) + 1, 'x')}}.dump(), 413, "Note too large (max 2 MB of text)"},
        {"note made over the size of a note", &NotesHandler::create, kAnn, "/api/notes/create",
         json{{"title", "big"}, {"body", std::string(3u << 20, 'x')}}.dump(), 413, "Note too large (max 2 MB of text)"},
    };
    for (const auto& c : cases) {
        auto res = call(c.method, c.who, c.path, c.body);
        EXPECT_EQ(res.status, c.status) << c.what << ": " << res.body();
        if (res.status >= 400) {
            EXPECT_EQ(bodyOf(res)["error"], c.error) << c.what;
        }
    }
    auto stored = db::getNote(test::currentDb(), kAnn, id);
    ASSERT_TRUE(stored && *stored);
    EXPECT_EQ((*stored)->body, "text");
    auto all = db::getNotes(test::currentDb(), kAnn, "", "");
    ASSERT_TRUE(all);
    EXPECT_EQ(all->size(), 1u) << "the note refused as too large was not made";

    // A note at the limit is a note.
    auto atLimit = call(&NotesHandler::update, kAnn, "/api/notes/update",
                        json{{"id", id}, {"body", std::string(2u << 20, 'x')}}.dump());
    EXPECT_EQ(atLimit.status, 200) << atLimit.body().substr(0, 200);
}

TEST_F(NotesRoutes, LabelsWithOneSlugCollideAndNotesListNullForNoVersionsOrShares) {
    auto ideas = call(&NotesHandler::createLabel, kAnn, "/api/notes/labels/create", R"({"name":"Big Ideas_2!"})");
    ASSERT_EQ(ideas.status, 200);
    EXPECT_EQ(bodyOf(ideas)["slug"], "big-ideas-2");
    auto again = call(&NotesHandler::createLabel, kAnn, "/api/notes/labels/create", R"({"name":"big ideas 2"})");
    EXPECT_EQ(again.status, 409);
    EXPECT_EQ(bodyOf(again)["error"], "Label already exists");

    auto created = call(&NotesHandler::create, kAnn, "/api/notes/create", R"({"title":"  ","body":" \n"})");
    ASSERT_EQ(created.status, 200);
    const int64_t id = bodyOf(created)["id"];
    auto got = bodyOf(call(&NotesHandler::get, kAnn, "/api/notes/get?id=" + std::to_string(id)));
    EXPECT_EQ(got["title"], "Untitled note");
    EXPECT_EQ(got["body"], " \n");
    auto shares = bodyOf(call(&NotesHandler::shares, kAnn, "/api/notes/shares?id=" + std::to_string(id)));
    EXPECT_TRUE(shares["shares"].is_null());
    EXPECT_EQ(shares["users"], json::array({kBob, kCat}));
}

}  // namespace
}  // namespace quillmar::handlers
