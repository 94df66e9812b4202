// The administration routes on a real SQLite database: the page's user data,
// the administrator flag, exports with their records and files, both
// download routes, and the seed upload and job.
#include "server/handlers/admin.h"

#include "db/backups.h"
#include "db/db_fixture.h"
#include "db/handle.h"
#include "services/mailbox_exports.h"
#include "support/wait.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <sys/stat.h>

#include <fstream>

namespace quillmar::handlers {
namespace {

// SetUp stores both addresses in lower case and makes root the sole administrator. Tests send them
// in mixed case and with spaces to check how the routes normalise them.
constexpr const char* kRoot = "root@example.test";
constexpr const char* kAnn = "ann@example.test";

// Calls the handlers directly, without a router, on a fresh database with two users. Exports and
// seeds run as background tasks, so tests poll for their outcome, while sync requests end in a
// callback that just records them.
class AdminRoutes : public ::testing::Test {
protected:
    void SetUp() override {
        test::connectFresh({"sqlite"}, cfg_, dir_);
        // No mail server answers here: the notice fails and is logged.
        cfg_.smtpHost = "127.0.0.1";
        cfg_.smtpPort = 1;
        // Encrypted with the same cfg_ that the handler is given, so the resync route can recover
        // "secret" and pass it on.
        auto stored = cfg_.encryptPassword("secret");
        ASSERT_TRUE(stored);
        // The display names hold a closing script tag, which would end the page's data element
        // early if it were written out unescaped.
        for (auto [email, admin] : {std::pair{kRoot, true}, std::pair{kAnn, false}})
            ASSERT_TRUE(
                db().exec("INSERT INTO users (email, display_name, encrypted_password, is_admin) "
                          "VALUES (?, ?, ?, ?)",
                          {email, std::string("</script><b>") + email, *stored, admin}));
        // The exports folder is named here but not created, which leaves a test free to put a file
        // in its place. The callback notes "email:password" instead of starting a sync.
        api_ = std::make_unique<AdminAPIHandler>(
            cfg_, engine_, dir_.file("exports"),
            [this](const std::string& e, const std::string& p) { syncs.push_back(e + ":" + p); });
    }
    // Background tasks end first, since they may still use the handler or the database. The
    // handler is then destroyed here and not with the fixture: syncs is declared after api_, so it
    // would otherwise go before the callback that refers to it.
    void TearDown() override {
        engine_.tasks->close();
        api_.reset();
        if (auto p = db::poolIfConnected()) p->close();
    }

    // Does not check for a missing pool, so it may be used just between the connection in SetUp
    // and the close in TearDown.
    sql::Pool& db() { return *db::poolIfConnected(); }

    // Splits the target at the first '?': "/a?email=x" gives the path "/a" and the query
    // "email=x". Without one, find() returns npos and the whole target is the path. The query
    // stays percent-encoded, so decoding is left to the code under test. The sender is root, with
    // the administrator flag set.
    http::Request request(const std::string& target, const std::string& method = "GET") {
        http::Request req;
        req.method = method;
        req.target = target;
        auto q = target.find('?');
        req.rawPath = req.path = target.substr(0, q);
        if (q != std::string::npos) req.rawQuery = target.substr(q + 1);
        req.context.email = req.context.sessionEmail = kRoot;
        req.context.isAdmin = true;
        return req;
    }

    // A template so that one helper serves both handler classes. The request is taken by value,
    // which lets a test send the same one again unchanged.
    template <class H>
    http::Response call(H& h, void (H::*m)(http::Request&, http::Response&), http::Request req) {
        http::Response res;
        (h.*m)(req, res);
        return res;
    }

    // Starts an export and waits for its record to leave pending and running.
    models::Backup exportOf(const std::string& email) {
        auto res =
            call(*api_, &AdminAPIHandler::exportMailbox, request("/api/admin/export-mailbox?email=" + email, "POST"));
        EXPECT_EQ(res.status, 200) << res.body();
        // The route answers with the record's id while the export itself runs as a task, so the
        // outcome has to be read from the database.
        const int64_t id = nlohmann::json::parse(res.body())["backupId"];
        models::Backup b;
        EXPECT_TRUE(test::eventually(
            [&] {
                // A failed read or an absent record counts as "not yet" and is tried again. After
                // 20 seconds the caller gets the record as last read, and its own check of the
                // status fails too.
                auto r = db::getBackupByID(db(), id);
                if (!r || !*r) return false;
                b = **r;
                return b.status == "completed" || b.status == "failed";
            },
            std::chrono::seconds(20)));
        return b;
    }

    test::TempDir dir_;
    config::Config cfg_;
    sync::EngineContext engine_;
    std::unique_ptr<AdminAPIHandler> api_;
    std::vector<std::string> syncs;
};

TEST_F(AdminRoutes, ThePageCarriesEveryUserWithItsDataEscapedForTheScriptElement) {
    AdminHandler h;
    auto res = call(h, &AdminHandler::page, request("/settings/admin"));
    ASSERT_EQ(res.status, 200) << res.body();
    const auto& html = res.body();
    // Cuts the JSON out of the page, from the end of the opening tag to the next closing tag. An
    // unescaped name would end the cut too early and break the parse below.
    const auto start = html.find("<script type=\"application/json\" id=\"admin-users-data\">");
    ASSERT_NE(start, std::string::npos);
    const auto open = html.find('>', start) + 1;
    const auto text = html.substr(open, html.find("</script>", open) - open);
    // No '<' may stand in the text, yet the name checked below comes back with its tags. The
    // escaping is therefore part of the JSON itself, and parsing undoes it.
    EXPECT_EQ(text.find('<'), std::string::npos) << text;
    auto users = nlohmann::json::parse(text);
    ASSERT_EQ(users.size(), 2u);
    EXPECT_EQ(users[0]["email"], kRoot);
    EXPECT_EQ(users[0]["name"], std::string("</script><b>") + kRoot);
    EXPECT_EQ(users[0]["isAdmin"], true);
    EXPECT_EQ(users[1]["msgCount"], 0);
    EXPECT_NE(html.find("data-self=\"root@example.test\""), std::string::npos);
    EXPECT_NE(html.find("id=\"admin-database-panel\""), std::string::npos);
    EXPECT_NE(html.find("id=\"admin-cluster-panel\""), std::string::npos);

    // Someone without the flag is sent back to the general settings by a redirect instead of
    // getting an error page.
    auto plain = request("/settings/admin");
    plain.context.isAdmin = false;
    auto refused = call(h, &AdminHandler::page, plain);
    EXPECT_EQ(refused.status, 303);
    EXPECT_EQ(refused.headers.get("Location"), "/settings");
}

TEST_F(AdminRoutes, ToggleAdminKeepsTheLastAdministratorAndRefusesOnesOwnFlag) {
    AdminHandler h;
    // Reads the flag from the table and not from an answer. An address with no row counts as no
    // administrator.
    const auto isAdmin = [&](const std::string& email) {
        return db().scalar<bool>("SELECT is_admin FROM users WHERE email = ?", {email})->value_or(false);
    };
    // Sends the request as the given user. request() has already set the administrator flag, so
    // even an account without one in the table gets as far as the rules under test.
    const auto toggle = [&](const std::string& as, const std::string& email) {
        auto req = request("/api/admin/toggle-admin?email=" + email, "POST");
        req.context.email = req.context.sessionEmail = as;
        return call(h, &AdminHandler::toggleAdmin, req);
    };
    // The query decodes to the address with a space on each side and in mixed case. It has to be
    // trimmed and lower-cased before the comparison, or root could pass as someone else.
    auto own = toggle(kRoot, "%20ROOT@Example.test%20");
    EXPECT_EQ(own.status, 400);
    EXPECT_EQ(own.body(), "{\"error\":\"Cannot modify your own admin status\"}\n");

    auto made = toggle(kRoot, kAnn);
    EXPECT_EQ(made.status, 200);
    EXPECT_EQ(made.body(), "{\"success\":true}");
    EXPECT_TRUE(isAdmin(kAnn));
    // Ann takes root's flag; root may not then take Ann's, the last one.
    EXPECT_EQ(toggle(kAnn, kRoot).status, 200);
    EXPECT_FALSE(isAdmin(kRoot));
    // Puts the table back by hand so that root is the sole administrator again, then adds a third
    // account to do the asking.
    db().exec("UPDATE users SET is_admin = TRUE WHERE email = ?", {kRoot}).value();
    db().exec("UPDATE users SET is_admin = FALSE WHERE email = ?", {kAnn}).value();
    db().exec("INSERT INTO users (email, is_admin) VALUES ('third@example.test', FALSE)").value();
    // Root cannot ask this itself: the refusal to change one's own flag would answer first, and
    // the rule about the last administrator would not be reached.
    auto last = toggle("third@example.test", " Root@example.test");
    EXPECT_EQ(last.status, 400);
    EXPECT_EQ(last.body(), "{\"error\":\"Cannot remove the last administrator\"}\n");
    EXPECT_TRUE(isAdmin(kRoot));

    EXPECT_EQ(toggle(kRoot, "nobody@example.test").status, 200) << "an unknown address changes nothing";
    auto empty = toggle(kRoot, "");
    EXPECT_EQ(empty.body(), "{\"error\":\"Email required\"}\n");
}

TEST_F(AdminRoutes, SyncProgressAndResyncNameTheTrimmedLowerCasedAddress) {
    auto progress =
        call(*api_, &AdminAPIHandler::syncProgress, request("/api/admin/sync-progress?email=%20Ann@Example.TEST"));
    ASSERT_EQ(progress.status, 200);
    auto j = nlohmann::json::parse(progress.body());
    EXPECT_EQ(j["email"], kAnn);
    EXPECT_FALSE(j.contains("progress")) << "no sync since the process started";
    // Both keys are present but null while there is nothing to report, unlike "progress", which is
    // left out altogether.
    EXPECT_TRUE(j["folders"].is_null());
    EXPECT_TRUE(j["labels"].is_null());

    auto started =
        call(*api_, &AdminAPIHandler::resync, request("/api/admin/resync?email=%20ANN@example.test", "POST"));
    EXPECT_EQ(started.body(), "{\"email\":\"ann@example.test\",\"status\":\"syncing\"}\n");
    // Comparing the whole list shows that the callback ran exactly once, with the normalised
    // address and the decrypted password. Nothing waits here, so it must have run before the route
    // answered.
    EXPECT_EQ(syncs, std::vector<std::string>{"ann@example.test:secret"});

    // The recording callback does not mark a sync as running, so the test does it by hand. The
    // second request then has to find the sync and start no other.
    engine_.progress->start(kAnn);
    auto again = call(*api_, &AdminAPIHandler::resync, request("/api/admin/resync?email=ann@example.test", "POST"));
    EXPECT_EQ(nlohmann::json::parse(again.body())["status"], "already_syncing");
    // Still one entry: the answer "already_syncing" came without a second callback.
    EXPECT_EQ(syncs.size(), 1u);
    j = nlohmann::json::parse(
        call(*api_, &AdminAPIHandler::syncProgress, request("/api/admin/sync-progress?email=ann@example.test")).body());
    EXPECT_EQ(j["progress"]["active"], true);

    EXPECT_EQ(call(*api_, &AdminAPIHandler::resync, request("/api/admin/resync?email=x@example.test", "POST")).status,
              404);
}

TEST_F(AdminRoutes, AnExportIsAPrivateFileNamedByItsRecordAndBothDownloadsServeIt) {
    const auto b = exportOf(kAnn);
    ASSERT_EQ(b.status, "completed") << b.error;
    const auto name = std::filesystem::path(b.filePath).filename().string();
    EXPECT_TRUE(name.starts_with("ann-at-example-test-")) << name;
    EXPECT_TRUE(name.ends_with("-" + std::to_string(b.id) + ".sqlite")) << name;
    struct stat st {};
    ASSERT_EQ(::stat(b.filePath.c_str(), &st), 0);
    // The mask drops the file type bits that st_mode also holds. What is left must be read and
    // write for the owner alone.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(int64_t(st.st_size), b.fileSize);
    // A SHA-256 digest has 32 bytes, which makes 64 hexadecimal digits.
    EXPECT_EQ(b.sha256.size(), 64u);

    // The "x" after the id is deliberate: the leading digits are taken and the rest is ignored.
    auto res = call(*api_, &AdminAPIHandler::adminDownload,
                    request("/api/admin/export-download?backupId=" + std::to_string(b.id) + "x"));
    ASSERT_EQ(res.status, 200) << res.body();
    EXPECT_EQ(res.headers.get("Content-Type"), "application/vnd.sqlite3");
    // The name is sent twice, once quoted and once in the UTF-8 form. It is plain ASCII, so both
    // read the same.
    EXPECT_EQ(res.headers.get("Content-Disposition"),
              "attachment; filename=\"" + name + "\"; filename*=UTF-8''" + name);
    ASSERT_TRUE(res.file());
    EXPECT_EQ(res.file()->length, uint64_t(b.fileSize));

    // Both ends of a byte range are included, so 0-15 is 16 bytes, answered as partial content.
    auto ranged = request("/api/admin/export-download?backupId=" + std::to_string(b.id));
    ranged.headers.set("Range", "bytes=0-15");
    res = call(*api_, &AdminAPIHandler::adminDownload, ranged);
    EXPECT_EQ(res.status, 206);
    EXPECT_EQ(res.file()->length, 16u);

    // Text without leading digits, zero and an empty value are all refused as bad requests, before
    // the question of a missing export arises.
    for (const char* bad : {"abc", "0", ""})
        EXPECT_EQ(call(*api_, &AdminAPIHandler::adminDownload,
                       request(std::string("/api/admin/export-download?backupId=") + bad))
                      .status,
                  400);

    // The mailed link: its token is stored only as a digest, so the test
    // makes one of its own for the same export.
    auto token = db::createDownloadToken(db(), b.id, kAnn, std::chrono::hours(1));
    ASSERT_TRUE(token);
    for (int i = 0; i < 2; ++i) {
        // GET first, then HEAD. The context is cleared to show that the token alone opens the
        // link, without a signed-in user.
        auto link = request("/download/" + token->token, i ? "HEAD" : "GET");
        link.context = {};
        res = http::Response();
        downloadByToken(link, res);
        EXPECT_EQ(res.status, 200) << "a token serves any number of times";
    }
    // An empty token, a further path segment after a valid token and an unknown token all answer
    // alike.
    for (const auto& path :
         std::vector<std::string>{"/download/", "/download/" + token->token + "/x", "/download/nope"}) {
        res = http::Response();
        auto req = request(path);
        downloadByToken(req, res);
        EXPECT_EQ(res.status, 404) << path;
    }
    // A lifetime of minus one second makes a token that has expired when it is created, so no
    // waiting is needed. Its answer, 410, differs from the 404 for a token that never existed.
    auto expired = db::createDownloadToken(db(), b.id, kAnn, std::chrono::seconds(-1));
    ASSERT_TRUE(expired);
    res = http::Response();
    auto old = request("/download/" + expired->token);
    downloadByToken(old, res);
    EXPECT_EQ(res.status, 410);

    // The record still says completed, but the file is gone. The route has to notice this when
    // asked and answer with an error instead of an empty download.
    std::filesystem::remove(b.filePath);
    res = call(*api_, &AdminAPIHandler::adminDownload,
               request("/api/admin/export-download?backupId=" + std::to_string(b.id)));
    EXPECT_EQ(res.status, 404);
    EXPECT_EQ(res.body(), "Export file is no longer available on the server.");
}

TEST_F(AdminRoutes, AFailedExportIsRecordedAndMailsNoLink) {
    // The exports folder cannot be made: a file stands in its place.
    test::writeFile(dir_.file("exports"), "in the way");
    const auto b = exportOf(kAnn);
    // exportOf has already checked that the request itself got 200: the failure comes later, in
    // the task, and shows in the record alone.
    EXPECT_EQ(b.status, "failed");
    EXPECT_TRUE(b.error.starts_with("create export dir: ")) << b.error;
    // No row in downloads means that no token was made, so there was no link to mail. The fallback
    // -1 keeps a missing result from passing as zero.
    EXPECT_EQ(db().scalar<int64_t>("SELECT COUNT(*) FROM downloads")->value_or(-1), 0);

    // An address without an account is refused in the answer itself, in contrast to the failure
    // above.
    auto unknown =
        call(*api_, &AdminAPIHandler::exportMailbox, request("/api/admin/export-mailbox?email=x@y.z", "POST"));
    EXPECT_EQ(unknown.status, 404);
}

// What a process killed during an export leaves: its record running (claimed
// by this node), and the temporary file. Recovery at the next start fails the
// record with the reason, removes the file, and a new export goes through the
// route; another node's export that still runs, and its file, are left alone.
TEST_F(AdminRoutes, AnExportAKilledRunLeftIsFailedItsFileRemovedAndANewOneStarts) {
    const auto exports = dir_.file("exports");
    // No export has run in this test, so the folder has to be made before the leftover files can
    // be placed in it.
    std::filesystem::create_directories(exports);
    // Whole seconds, and one value for the leases, the file names and the recovery, so that all
    // three agree.
    const sql::Time now = std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now());
    // What is left of one export: whose it is, which node claimed it, and the id and temporary
    // file filled in below.
    struct Left {
        std::string email, node;
        int64_t id = 0;
        std::string file = {};
    };
    std::vector<Left> left = {{kAnn, "this-node:8080"}, {kRoot, "other-node:8080"}};
    for (auto& l : left) {
        // The lease has 60 seconds to go in both rows, so an expired lease cannot be what fails
        // Ann's record. The node name is what tells the two apart.
        auto r = db().exec(
            "INSERT INTO backups (email, type, status, claimed_by, lease_until) VALUES (?, 'archive', 'running', ?, ?)",
            {l.email, l.node, now + std::chrono::seconds(60)});
        ASSERT_TRUE(r) << r.error().message;
        l.id = r->lastInsertId;
        // Uses the program's own naming function with the record's id, so that the recovery can
        // match the file to its row. An export still being written has ".tmp" after its final
        // name.
        l.file = services::exportFileFor(exports, l.email, l.id, now).string() + ".tmp";
        test::writeFile(l.file, "half an export");
    }
    // Belongs to no record at all, so the recovery has to judge it by the absence of a running
    // export and not by a node name.
    const std::string stray = exports + "/old-export-1700000000.sqlite.tmp";
    test::writeFile(stray, "left by a run long ago");
    // The running record blocks a second export of the same address, even though no task is behind
    // it.
    auto blocked = call(*api_, &AdminAPIHandler::exportMailbox,
                        request("/api/admin/export-mailbox?email=" + std::string(kAnn), "POST"));
    EXPECT_EQ(blocked.status, 409) << "until the recovery runs";

    // Runs as "this-node:8080" and must therefore fail the first record alone. The list it returns
    // holds the ids of the records it failed.
    auto recovered = services::recoverInterruptedExports(db(), exports, "this-node:8080", now);
    ASSERT_TRUE(recovered) << recovered.error().message;
    EXPECT_EQ(recovered->failed, std::vector<int64_t>{left[0].id});
    auto ann = db::getBackupByID(db(), left[0].id);
    ASSERT_TRUE(ann && *ann);
    EXPECT_EQ((*ann)->status, "failed");
    EXPECT_EQ((*ann)->error, "interrupted: the program stopped while this job ran");
    EXPECT_FALSE(std::filesystem::exists(left[0].file));
    EXPECT_FALSE(std::filesystem::exists(stray)) << "a file no running export claims";
    auto other = db::getBackupByID(db(), left[1].id);
    ASSERT_TRUE(other && *other);
    EXPECT_EQ((*other)->status, "running");
    EXPECT_TRUE(std::filesystem::exists(left[1].file));

    // The conflict is gone now that the old record has failed. The higher id shows that the new
    // export got a record of its own and did not revive the old one.
    const auto b = exportOf(kAnn);
    EXPECT_EQ(b.status, "completed") << b.error;
    EXPECT_GT(b.id, left[0].id);
}

// A multipart body with one file part.
http::Request upload(http::Request req, const std::string& fileName, const std::string& content) {
    // The boundary must not occur in the content, which is inserted as it is. Lines end in CRLF,
    // and the two dashes after the last boundary close the body.
    const std::string boundary = "qmboundary";
    req.headers.set("Content-Type", "multipart/form-data; boundary=" + boundary);
    req.body = "--" + boundary + "\r\nContent-Disposition: form-data; name=\"file\"; filename=\"" + fileName +
               "\"\r\nContent-Type: application/octet-stream\r\n\r\n" + content + "\r\n--" + boundary + "--\r\n";
    // Taken after the body is complete. A size left over from the request passed in would not
    // match it.
    req.bodySize = req.body.size();
    return req;
}

TEST_F(AdminRoutes, UploadsAreNamedByTheServerCheckedAndSeededByTheirId) {
    const auto uploads = std::filesystem::path(dir_.file("exports")) / "uploads";
    // Counts the files kept so far. The folder may not exist before the first upload, and
    // iterating over a missing one would throw, so that case is 0.
    const auto stored = [&] {
        size_t n = 0;
        if (std::filesystem::exists(uploads))
            for ([[maybe_unused]] auto& e : std::filesystem::directory_iterator(uploads)) ++n;
        return n;
    };
    // The file name passes the check of its ending, so it is the content that gets refused. The
    // last part of the message is SQLite's own.
    auto text = call(*api_, &AdminAPIHandler::uploadSeedFile,
                     upload(request("/api/admin/seed-upload", "POST"), "x.sqlite", "plain text, not a database"));
    EXPECT_EQ(text.status, 400);
    EXPECT_EQ(text.body(), "{\"error\":\"not a valid Quillmar export file: file is not a database\"}\n");
    EXPECT_EQ(stored(), 0u) << "the refused file is gone";
    // The last ending decides: ".sqlite" in the middle of the name does not help.
    auto bak = call(*api_, &AdminAPIHandler::uploadSeedFile,
                    upload(request("/api/admin/seed-upload", "POST"), "mail.sqlite.bak", "x"));
    EXPECT_EQ(bak.body(), "{\"error\":\"expected a .sqlite file\"}\n");

    // A real export serves as the valid upload. It is root's, so that the seeding below moves data
    // from one account to another.
    const auto b = exportOf(kRoot);
    ASSERT_EQ(b.status, "completed") << b.error;
    // The client's name climbs out of the folder and ends in upper-case ".DB". The upload is
    // accepted all the same, because the name does not decide where the file goes, as the count
    // below shows.
    auto ok = call(*api_, &AdminAPIHandler::uploadSeedFile,
                   upload(request("/api/admin/seed-upload", "POST"), "../../etc/MAIL.DB", test::readFile(b.filePath)));
    ASSERT_EQ(ok.status, 200) << ok.body();
    auto answer = nlohmann::json::parse(ok.body());
    EXPECT_EQ(answer["schemaVersion"], "1");
    EXPECT_FALSE(answer.contains("filePath")) << "no server path goes to the client";
    const std::string id = answer["uploadId"];
    ASSERT_EQ(stored(), 1u);
    // Takes the first entry, which is the right one because the count above was exactly 1.
    const auto file = *std::filesystem::directory_iterator(uploads);
    struct stat st {};
    ASSERT_EQ(::stat(file.path().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    // The folder needs the execute bit to be entered, hence 0700 where the file has 0600.
    ASSERT_EQ(::stat(uploads.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);

    // Sends a JSON body to the seeding route and returns the immediate answer. The job it may
    // start is followed through seedStatus.
    const auto seed = [&](const std::string& body) {
        auto req = request("/api/admin/seed-account", "POST");
        req.headers.set("Content-Type", "application/json");
        req.body = body;
        req.bodySize = body.size();
        return call(*api_, &AdminAPIHandler::seedAccount, req);
    };
    // A path from the client is never a source.
    EXPECT_EQ(seed(R"({"sourceFilePath":")" + b.filePath + R"(","targetEmail":"ann@example.test"})").status, 400);
    // A path in place of an id is simply an unknown upload.
    EXPECT_EQ(seed(R"({"uploadId":"../../x","targetEmail":"ann@example.test"})").status, 404);
    // The upload exists but the target account does not. This refusal must not use up the upload,
    // since the next request names the same id and has to succeed.
    EXPECT_EQ(seed(R"({"uploadId":")" + id + R"(","targetEmail":"never@example.test"})").status, 404);
    // The leading space and the capital letter are normalised, so the job is found below under the
    // plain address.
    auto started = seed(R"({"uploadId":")" + id + R"(","targetEmail":" Ann@example.test"})");
    ASSERT_EQ(started.status, 200) << started.body();
    nlohmann::json job;
    // Waits up to 20 seconds for the job to leave "running". The check for an object comes first
    // because "job" may be absent or null, and neither has a state to read.
    ASSERT_TRUE(test::eventually(
        [&] {
            auto res =
                call(*api_, &AdminAPIHandler::seedStatus, request("/api/admin/seed-status?email=ann@example.test"));
            job = nlohmann::json::parse(res.body())["job"];
            return job.is_object() && job["state"] != "running";
        },
        std::chrono::seconds(20)));
    EXPECT_EQ(job["state"], "done") << job.dump();
    EXPECT_EQ(job["source"], "uploaded file");
    // Nothing put any mail into root's account, so an export of it seeds zero messages and still
    // counts as done.
    EXPECT_EQ(job["stats"]["messages"], 0);
    // Jobs are kept by target address: root was the source here and has none. The answer then
    // carries "state" at the top and not inside "job".
    auto none = call(*api_, &AdminAPIHandler::seedStatus, request("/api/admin/seed-status?email=root@example.test"));
    EXPECT_EQ(nlohmann::json::parse(none.body())["state"], "none");
}

}  // namespace
}  // namespace quillmar::handlers
