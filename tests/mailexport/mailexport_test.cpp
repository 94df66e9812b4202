// The mailbox export file on both engines: an account exported and imported
// into another comes back row for row; a second import adds nothing; a
// failed batch leaves the batches before it; UIDs travel only to the same
// server and folder generation; hostile files are refused without harm.
#include "db/header_bounds.h"
#include "db/labels.h"
#include "db/store_fixture.h"
#include "mailexport/checks.h"
#include "mailexport/export.h"
#include "mailexport/format.h"
#include "mailexport/import.h"

#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>

#include <fstream>
#include <set>
#include <sstream>

namespace quillmar::test {
namespace {

constexpr const char* kSource = "source@example.test";
constexpr const char* kTarget = "target@example.test";
// The default server of both exportSource and importInto, so the two sides agree unless a test
// names another one.
constexpr const char* kServer = "imap.example.test:993";

// Text is quoted and a missing value is not, so an empty subject ('') and a NULL subject give
// different lines in mailbox().
std::string cell(const std::optional<std::string>& s) { return s ? "'" + *s + "'" : "NULL"; }
std::string cell(const std::optional<sql::Time>& t) {
    return t ? std::to_string(t->time_since_epoch().count()) : "NULL";
}

// Raw SQL on an export file (the arrangement of the hostile cases).
void fileExec(const std::string& path, const std::string& sql) {
    // The error text is copied and the handle closed before the last assertion, because a failing
    // ASSERT returns at once and would skip any cleanup after it. It returns from this helper
    // alone, so the calling test carries on.
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
    char* err = nullptr;
    const int rc = sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &err);
    std::string msg = err ? err : "";
    sqlite3_free(err);
    sqlite3_close(db);
    ASSERT_EQ(rc, SQLITE_OK) << msg;
}

class MailExportTest : public StoreTest {
protected:
    void SetUp() override {
        StoreTest::SetUp();
        // A fatal failure in the base SetUp returns from that function only. Without this check
        // the lines below would go on to use a store that may not have been opened.
        if (HasFatalFailure()) return;
        addUser(kSource);
        addUser(kTarget);
        // fillSource links messages to the inbox and starred labels by slug, so these must exist
        // before it runs.
        for (const char* u : {kSource, kTarget}) ASSERT_TRUE(db::ensureSystemLabels(db(), u));
    }

    // The row holds twelve values in the column order of the statement. Its first value is the
    // email column and so decides which account the message belongs to. Returns the new row's id,
    // or 0 after recording a test failure.
    int64_t addMessage(const std::string& owner, std::initializer_list<sql::Value> row) {
        auto r = db().exec(
            "INSERT INTO messages (email, message_id, subject, from_address, from_name, to_address, date, size, "
            "has_attachments, body_text, body_html, internal_date) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
            row);
        EXPECT_TRUE(r) << r.error().message;
        (void)owner;
        return r ? r->lastInsertId : 0;
    }

    // A small mailbox with the shapes that matter: with and without
    // Message-ID, NULL and empty subjects, bodies or none, flags, links to
    // system, user and folder labels, mappings current and not.
    void fillSource() {
        using std::chrono::sys_seconds;
        const sql::Time t1{std::chrono::seconds(1700000000)}, t2{std::chrono::seconds(1700003600)};
        // The four messages differ in how an import can recognise them. Messages a and b carry a
        // Message-ID; c and d have none and are matched by sender, subject and date, for c with an
        // empty subject. Message b also has a NULL subject, sender name and date, which must come
        // back as NULL and not as empty text.
        const int64_t a = addMessage(
            kSource, {kSource, "<a@x>", "Hello", "ann@x.test", "Ann", "[]", t1, 1200, true, "text a", "<p>a</p>", t2});
        const int64_t b = addMessage(kSource, {kSource, "<b@x>", sql::Value(), "bob@x.test", sql::Value(), "[]",
                                               sql::Value(), 10, false, sql::Value(), sql::Value(), t1});
        const int64_t c = addMessage(kSource, {kSource, sql::Value(), "", "cy@x.test", "Cy", "[]", t2, 5, false, "",
                                               sql::Value(), sql::Value()});
        const int64_t d = addMessage(
            kSource, {kSource, sql::Value(), "No id", "dee@x.test", "Dee", "[]", t1, 7, false, "d", sql::Value(), t1});
        ASSERT_TRUE(a && b && c && d);
        auto work = db::createLabel(db(), kSource, "Work", "work", "#112233", std::nullopt);
        ASSERT_TRUE(work) << work.error().message;
        // The folder label has to exist before link(c, "archive-2024") below looks up its id by
        // slug.
        ASSERT_TRUE(db::ensureMailboxLabel(db(), kSource, "Archive/2024", "archive-2024", ""));
        const auto flags = [&](int64_t id, bool read, bool starred, bool archived) {
            mustExec(
                "INSERT INTO message_flags (email, message_id, is_read, is_starred, is_answered, is_forwarded, "
                "is_draft, is_archived) VALUES (?, ?, ?, ?, TRUE, FALSE, FALSE, ?)",
                {kSource, id, read, starred, archived});
        };
        // Across a, b, c and d the read flag runs 1, 0, 1, 0, starred 1, 0, 0, 1 and archived 0,
        // 0, 1, 0. No two of these patterns are alike, so columns swapped on the way would change
        // the lines of mailbox().
        flags(a, true, true, false);
        flags(b, false, false, false);
        flags(c, true, false, true);
        flags(d, false, true, false);
        const auto link = [&](int64_t id, const char* slug) {
            mustExec("INSERT INTO message_labels (email, message_id, label_id) VALUES (?, ?, ?)",
                     {kSource, id, labelID(kSource, slug)});
        };
        // Five links use four different labels, which matches the labelMap count of 4 in the round
        // trip test.
        link(a, "inbox");
        link(a, "work");
        link(b, "inbox");
        link(c, "archive-2024");
        link(d, "starred");
        const auto map = [&](int64_t id, const char* box, int64_t uid, bool current) {
            mustExec(
                "INSERT INTO message_mailboxes (email, message_id, mailbox, uid, is_current) VALUES (?, ?, ?, ?, ?)",
                {kSource, id, box, uid, current});
        };
        map(a, "INBOX", 11, true);
        map(b, "INBOX", 12, true);
        map(c, "Archive/2024", 3, true);
        // The one mapping that is not current. It must survive the export with its flag, and its
        // UID 9 is treated like the current ones.
        map(d, "INBOX", 9, false);
        // Records folder generation 77 for INBOX alone; Archive/2024 gets no sync state. The UID
        // test imports into accounts with 77 or 78 and expects the INBOX UIDs to follow from that.
        mustExec("INSERT INTO sync_state (email, mailbox, highest_uid, uid_validity) VALUES (?, 'INBOX', 12, 77)",
                 {kSource});
    }

    // Everything an account holds of its messages, one line per message in
    // a stable order, without the ids.
    // `uids` false writes every UID as unknown: what another account on
    // another folder generation may keep.
    std::vector<std::string> mailbox(const std::string& owner, bool uids = true) {
        // The LEFT JOIN keeps a message that has no flags row, so a lost row shows as dashes
        // instead of hiding the message. The id is selected for the two lookups per message and is
        // not written to the line.
        auto rows = db().query(
            "SELECT m.id, m.message_id, m.thread_id, m.in_reply_to, m.subject, m.from_address, m.from_name, "
            "m.to_address, m.cc_address, m.reply_to, m.date, m.size, m.has_attachments, m.body_text, m.body_html, "
            "m.internal_date, f.is_read, f.is_starred, f.is_answered, f.is_forwarded, f.is_draft, f.is_archived "
            "FROM messages m LEFT JOIN message_flags f ON f.message_id = m.id AND f.email = m.email "
            "WHERE m.email = ?",
            {owner});
        EXPECT_TRUE(rows) << rows.error().message;
        std::vector<std::string> out;
        while (rows && rows->next().value_or(false)) {
            int64_t id = 0, size = 0;
            std::optional<std::string> t[9], bodyText, bodyHTML;
            std::optional<sql::Time> date, internal;
            bool att = false;
            std::optional<bool> f[6];
            // scan fills its arguments by position. The nine texts in t run from message_id to
            // reply_to and the six flags in f from is_read to is_archived, so a change to the
            // select list must be repeated here.
            auto r = rows->scan(id, t[0], t[1], t[2], t[3], t[4], t[5], t[6], t[7], t[8], date, size, att, bodyText,
                                bodyHTML, internal, f[0], f[1], f[2], f[3], f[4], f[5]);
            EXPECT_TRUE(r) << r.error().message;
            std::ostringstream line;
            for (auto& s : t) line << cell(s) << "|";
            line << cell(date) << "|" << size << "|" << att << "|" << cell(bodyText) << "|" << cell(bodyHTML) << "|"
                 << cell(internal) << "|";
            for (auto& b : f) line << (b ? (*b ? "1" : "0") : "-");
            // Labels are compared by slug because their ids belong to one account. Ordering by
            // slug makes the line independent of the order in which the links were inserted.
            auto slugs = db().select<std::string>(
                "SELECT l.slug FROM message_labels ml JOIN labels l ON l.id = ml.label_id "
                "WHERE ml.email = ? AND ml.message_id = ? ORDER BY l.slug",
                {owner, id});
            for (auto& [s] : *slugs) line << " L:" << s;
            auto maps = db().select<std::string, std::optional<int64_t>, std::optional<bool>>(
                "SELECT mailbox, uid, is_current FROM message_mailboxes WHERE email = ? AND message_id = ? "
                "ORDER BY mailbox",
                {owner, id});
            // A current mapping reads " M:INBOX/11/1", and with uids false " M:INBOX/NULL/1". A
            // NULL is_current is written as 0.
            for (auto& [box, uid, current] : *maps)
                line << " M:" << box << "/" << (uid && uids ? std::to_string(*uid) : "NULL") << "/"
                     << current.value_or(false);
            out.push_back(line.str());
        }
        // The query has no ORDER BY, and ids would give no common order between accounts, so the
        // finished lines are sorted. Duplicates are kept: a message stored twice adds a line and
        // breaks the comparison.
        std::sort(out.begin(), out.end());
        return out;
    }

    // Call it after fillSource, whose four messages and four mappings are the counts expected
    // here. The checks are EXPECTs because ASSERT cannot be used in a function that returns a
    // value.
    std::string exportSource(const std::string& server = kServer) {
        const auto path = dir_.file("exports/source.sqlite");
        mailexport::ExportOptions o;
        o.imapServer = server;
        auto r = mailexport::exportMailbox(db(), kSource, path, o);
        EXPECT_TRUE(r) << r.error().message;
        if (r) {
            EXPECT_EQ(r->stats.messages, 4);
            EXPECT_EQ(r->stats.mappings, 4);
            // The reported hash must be that of the finished file, so it is computed again from
            // the disk.
            EXPECT_EQ(r->sha256, *mailexport::sha256File(path));
        }
        return path;
    }

    Result<mailexport::ImportStats> importInto(const std::string& path, const std::string& target,
                                               mailexport::ImportOptions o = {}) {
        // An empty server means the default one here, so a test of another server has to set the
        // option itself.
        if (o.imapServer.empty()) o.imapServer = kServer;
        return mailexport::importMailbox(db(), path, target, o);
    }
};

TEST_P(MailExportTest, RoundTripKeepsEveryRowAndASecondImportAddsNothing) {
    fillSource();
    const auto path = exportSource();
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u) << "the export file is private";
    ASSERT_EQ(::stat(dir_.file("exports").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u) << "the exports folder is private";
    EXPECT_FALSE(std::filesystem::exists(path + ".tmp"));
    EXPECT_EQ(*mailexport::readMeta(path, "schema_version"), "1");
    EXPECT_EQ(*mailexport::readMeta(path, "source_email"), kSource);

    // The target never synchronised: the file's UIDs mean nothing there.
    auto first = importInto(path, kTarget);
    ASSERT_TRUE(first) << first.error().message;
    EXPECT_EQ(first->messages, 4);
    EXPECT_EQ(first->skipped, 0);
    EXPECT_EQ(first->mappings, 4);
    EXPECT_EQ(first->labelMap, 4);
    // The right side writes each UID as NULL while the left side writes what the target really
    // holds, so a single copied UID would make the lists differ. Everything else, labels and
    // not-current flags included, must be equal.
    EXPECT_EQ(mailbox(kTarget), mailbox(kSource, false));

    auto second = importInto(path, kTarget);
    ASSERT_TRUE(second) << second.error().message;
    EXPECT_EQ(second->messages, 0);
    EXPECT_EQ(second->skipped, 4) << "found by Message-ID or by sender, subject and date";
    EXPECT_EQ(mailbox(kTarget), mailbox(kSource, false));

    // Into the account it came from: every message is there already.
    auto home = importInto(path, kSource);
    ASSERT_TRUE(home) << home.error().message;
    EXPECT_EQ(home->messages, 0);
}

TEST_P(MailExportTest, UIDsTravelOnlyToTheSameServerAndFolderGeneration) {
    fillSource();
    const auto path = exportSource();
    const auto inboxUIDs = [&](const std::string& owner) {
        auto rows = db().select<std::optional<int64_t>, bool>(
            "SELECT uid, COALESCE(is_current, FALSE) FROM message_mailboxes WHERE email = ? AND mailbox = 'INBOX' "
            "ORDER BY uid",
            {owner});
        std::vector<std::string> out;
        // A trailing x marks a mapping that is not current; COALESCE counts a NULL flag as not
        // current too.
        for (auto& [uid, current] : *rows) out.push_back((uid ? std::to_string(*uid) : "NULL") + (current ? "" : "x"));
        // The lists are compared in text order, not by number: "11" and "12" come before "9x"
        // because 1 sorts before 9. The expected lists below must follow the same order.
        std::sort(out.begin(), out.end());
        return out;
    };
    struct Case {
        const char* name;
        const char* server;
        int64_t validity;
        std::vector<std::string> want;
    };
    // The file comes from kServer with UIDVALIDITY 77. UIDs are kept only in the first case, where
    // both agree; a difference in either one turns them all to NULL, yet the three mappings stay.
    const std::vector<Case> cases = {
        {"same server, same UIDVALIDITY", kServer, 77, {"11", "12", "9x"}},
        {"same server, new UIDVALIDITY", kServer, 78, {"NULL", "NULL", "NULLx"}},
        {"another server", "other.example.test:993", 77, {"NULL", "NULL", "NULLx"}},
    };
    for (size_t i = 0; i < cases.size(); ++i) {
        const auto& c = cases[i];
        // Each case gets its own account, t0 to t2. In a shared one the messages of the first case
        // would be found again and skipped.
        const std::string owner = "t" + std::to_string(i) + "@example.test";
        addUser(owner);
        // The target's UIDVALIDITY is what the import compares with the file's, so this row must
        // be there before importInto runs.
        mustExec("INSERT INTO sync_state (email, mailbox, highest_uid, uid_validity) VALUES (?, 'INBOX', 1, ?)",
                 {owner, c.validity});
        mailexport::ImportOptions o;
        o.imapServer = c.server;
        auto r = importInto(path, owner, o);
        ASSERT_TRUE(r) << c.name << ": " << r.error().message;
        EXPECT_EQ(inboxUIDs(owner), c.want) << c.name << " (x: the file's not-current flag kept)";
    }
}

TEST_P(MailExportTest, AFailedThirdBatchLeavesTheFirstTwoAndARerunCompletesIt) {
    // The progress reports below show batches of 500, so 1200 messages make 500, 500 and 200, and
    // the failure hits the last, shorter batch. The distinct Message-IDs let the rerun recognise
    // each stored message.
    for (int i = 0; i < 1200; ++i)
        addMessage(kSource, {kSource, "<m" + std::to_string(i) + "@x>", "s" + std::to_string(i), "a@x.test", "A", "[]",
                             sql::Value(), 1, false, "b", sql::Value(), sql::Value()});
    mustExec(
        "INSERT INTO message_flags (email, message_id, is_read) SELECT email, id, FALSE FROM messages "
        "WHERE email = ?",
        {kSource});
    // One inbox link per message makes the two counts comparable: 1000 messages with 1000 links
    // shows that links are committed in the same batches as their messages.
    mustExec(
        "INSERT INTO message_labels (email, message_id, label_id) SELECT m.email, m.id, l.id FROM messages m "
        "JOIN labels l ON l.email = m.email AND l.slug = 'inbox' WHERE m.email = ?",
        {kSource});
    const auto path = dir_.file("big.sqlite");
    ASSERT_TRUE(mailexport::exportMailbox(db(), kSource, path));

    std::vector<std::pair<int64_t, int64_t>> reports;
    mailexport::ImportOptions o;
    o.progress = [&](int64_t done, int64_t total) { reports.emplace_back(done, total); };
    // Batches are numbered from 1. The error is returned before the third commit, so its 200
    // messages are rolled back. The return type is written out because fail(...) and {} do not
    // give the lambda one common type.
    o.beforeCommit = [](int batch) -> Result<void> {
        if (batch == 3) return fail("disk full");
        return {};
    };
    auto failed = importInto(path, kTarget, o);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().message, "disk full");
    EXPECT_EQ(count("messages", "email = ?", {kTarget}), 1000);
    EXPECT_EQ(count("message_labels", "email = ?", {kTarget}), 1000);
    // Progress gives the running total and the file's total. The failed batch reports nothing, so
    // {1200, 1200} must not appear.
    EXPECT_EQ(reports, (std::vector<std::pair<int64_t, int64_t>>{{500, 1200}, {1000, 1200}}));

    // This run has no hook. It skips the 1000 messages already stored and adds the remaining 200,
    // so an interrupted import needs no cleanup before it is repeated.
    auto rerun = importInto(path, kTarget);
    ASSERT_TRUE(rerun) << rerun.error().message;
    EXPECT_EQ(rerun->messages, 200);
    EXPECT_EQ(rerun->skipped, 1000);
    EXPECT_EQ(count("messages", "email = ?", {kTarget}), 1200);
}

TEST_P(MailExportTest, HostileFilesAreRefusedWithTheirReasonAndChangeNothing) {
    fillSource();
    const auto good = exportSource();
    // Each case damages its own copy, so the good file stays intact for the import at the end.
    const auto copyOf = [&](const std::string& name) {
        const auto path = dir_.file(name);
        std::filesystem::copy_file(good, path, std::filesystem::copy_options::overwrite_existing);
        return path;
    };
    struct Case {
        const char* name;
        // The file is built when the loop reaches its case, not when the table is set up.
        std::function<std::string()> make;
        const char* reason;
    };
    const std::vector<Case> cases = {
        {"a view",
         [&] {
             auto p = copyOf("view.sqlite");
             fileExec(p, "CREATE VIEW v AS SELECT * FROM messages");
             return p;
         },
         "unexpected view \"v\""},
        {"a trigger",
         [&] {
             auto p = copyOf("trigger.sqlite");
             fileExec(p, "CREATE TRIGGER t AFTER INSERT ON meta BEGIN DELETE FROM messages; END");
             return p;
         },
         "unexpected trigger \"t\""},
        {"a text file named .sqlite",
         [&] {
             // The expected reason is SQLite's own message for a file without its header; the
             // name's ending plays no part.
             auto p = dir_.file("notes.sqlite");
             writeFile(p, "these are not the rows you are looking for\n");
             return p;
         },
         "file is not a database"},
        {"a huge page count",
         [&] {
             auto p = copyOf("huge.sqlite");
             // Opening for both reading and writing keeps the existing content, where writing
             // alone would truncate it. The stream closes when the lambda returns, so the bytes
             // are on disk before the file is read.
             std::fstream f(p, std::ios::in | std::ios::out | std::ios::binary);
             // The SQLite header keeps the database size in pages at offset 28 as four big-endian
             // bytes. 7f ff ff ff claims 2147483647 pages, far more than the small file holds.
             f.seekp(28);
             const char pages[4] = {'\x7f', '\xff', '\xff', '\xff'};
             f.write(pages, 4);
             return p;
         },
         "pages of"},
        {"an extra table",
         [&] {
             auto p = copyOf("extra.sqlite");
             fileExec(p, "CREATE TABLE extra (x TEXT)");
             return p;
         },
         "unexpected table \"extra\""},
        {"a changed table",
         [&] {
             auto p = copyOf("columns.sqlite");
             // The table keeps its expected name, so this is refused by comparing columns and not
             // by the list of known tables.
             fileExec(p, "ALTER TABLE messages ADD COLUMN evil TEXT");
             return p;
         },
         "table \"messages\" has unexpected columns"},
    };
    for (const auto& c : cases) {
        const auto path = c.make();
        // Reading one meta key must already refuse the file, with the same reason that the import
        // gives further down.
        auto meta = mailexport::readMeta(path, "schema_version");
        ASSERT_FALSE(meta) << c.name;
        EXPECT_TRUE(meta.error().is(ErrorKind::Invalid)) << c.name << ": " << meta.error().message;
        EXPECT_NE(meta.error().message.find(c.reason), std::string::npos) << c.name << ": " << meta.error().message;
        auto r = importInto(path, kTarget);
        ASSERT_FALSE(r) << c.name;
        EXPECT_NE(r.error().message.find(c.reason), std::string::npos) << c.name << ": " << r.error().message;
        // The target is shared by all cases, so the count also shows that no earlier case left a
        // message behind.
        EXPECT_EQ(count("messages", "email = ?", {kTarget}), 0) << c.name;
    }
    // The server is unaffected: the sound file still imports.
    auto r = importInto(good, kTarget);
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_EQ(r->messages, 4);
}

TEST_P(MailExportTest, SchemaVersionAndMetaKeysAreChecked) {
    fillSource();
    const auto path = exportSource();
    auto missing = mailexport::readMeta(path, "nothing");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().message, "meta key \"nothing\" not found");
    // The same file is changed step by step, so the order matters: first a wrong version, then no
    // meta rows at all. Rows change and the schema does not, so the version check is what answers.
    fileExec(path, "UPDATE meta SET value = '2' WHERE key = 'schema_version'");
    auto r = importInto(path, kTarget);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, "unsupported export schema version \"2\" (want 1)");
    fileExec(path, "DELETE FROM meta");
    r = importInto(path, kTarget);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message,
              "missing schema_version — not a Quillmar export file: meta key \"schema_version\" not found");
}

// An uploaded file can hold headers of any length: an import (and so a seed)
// stores them cut to the same bounds as synchronisation does, and a second
// import of the file finds every message again by its whole Message-ID, or
// by sender, whole subject and date.
TEST_P(MailExportTest, OversizedHeaderTextsAreCutOnImportAndFoundAgainByTheWholeText) {
    fillSource();
    const auto path = exportSource();
    // hex(zeroblob(n)) yields 2n zeros, and replace turns each into the wanted character. The
    // Message-ID becomes 400 three-byte characters plus 4 bytes, 1204 in all, and the subject 4 +
    // 100000 two-byte characters, 200004 bytes.
    fileExec(path,
             "UPDATE messages SET message_id = '<' || replace(hex(zeroblob(200)), '0', '\xE2\x82\xAC') || '@x>', "
             "thread_id = '<' || replace(hex(zeroblob(200)), '0', '\xE2\x82\xAC') || '@x>', "
             "subject = 'Big ' || replace(hex(zeroblob(50000)), '0', '\xC3\xA9'), "
             "to_address = '[{\"name\":\"' || replace(hex(zeroblob(5000)), '0', 'n') || '\",\"address\":\"t@x\"}]' "
             "WHERE message_id = '<a@x>'");
    // This message has no Message-ID, so finding it again depends on its whole subject of 100006
    // bytes.
    fileExec(path,
             "UPDATE messages SET subject = 'No id ' || replace(hex(zeroblob(50000)), '0', 'x'), "
             "from_name = replace(hex(zeroblob(200)), '0', '\xC3\xA9') WHERE subject = 'No id'");

    auto first = importInto(path, kTarget);
    ASSERT_TRUE(first) << first.error().message;
    EXPECT_EQ(first->messages, 4);
    // The bounds are in bytes. SQLite's length() counts characters for text, hence the cast to
    // BLOB there.
    auto longest = db().selectOne<int64_t, int64_t, int64_t, int64_t, int64_t>(
        sqlite() ? "SELECT MAX(length(CAST(subject AS BLOB))), MAX(length(CAST(message_id AS BLOB))), "
                   "MAX(length(CAST(thread_id AS BLOB))), MAX(length(CAST(from_name AS BLOB))), "
                   "MAX(length(CAST(to_address AS BLOB))) FROM messages WHERE email = ?"
                 : "SELECT MAX(LENGTH(subject)), MAX(LENGTH(message_id)), MAX(LENGTH(thread_id)), "
                   "MAX(LENGTH(from_name)), MAX(LENGTH(to_address)) FROM messages WHERE email = ?",
        {kTarget});
    ASSERT_TRUE(longest && *longest) << (longest ? "no row" : longest.error().message);
    const auto [subject, messageID, threadID, name, to] = **longest;
    EXPECT_LE(subject, static_cast<int64_t>(db::kSubjectBytes));
    // A cut that respects UTF-8 drops at most three bytes below the bound, so a shorter result
    // would mean that too much was removed.
    EXPECT_GT(subject, static_cast<int64_t>(db::kSubjectBytes) - 4);
    EXPECT_LE(messageID, static_cast<int64_t>(db::kMessageIDBytes));
    EXPECT_LE(threadID, static_cast<int64_t>(db::kMessageIDBytes));
    EXPECT_LE(name, static_cast<int64_t>(db::kNameBytes));
    // The name inside the JSON is cut, not the JSON text. The brackets, keys and the address t@x
    // around it take 29 bytes, which the allowance of 40 covers.
    EXPECT_LE(to, static_cast<int64_t>(db::kNameBytes + 40));
    auto cut =
        db().scalar<std::string>("SELECT subject FROM messages WHERE email = ? AND subject LIKE 'Big %'", {kTarget});
    ASSERT_TRUE(cut && *cut) << "the big subject's message";
    // "Big " is 4 bytes and each following character 2, so an odd size would mean half a character
    // at the end.
    EXPECT_EQ((*cut)->size() % 2, 0u) << "four ASCII bytes and whole two-byte characters";

    // The stored texts are now shorter than those in the file, so comparing them directly would
    // find neither of the two enlarged messages.
    auto second = importInto(path, kTarget);
    ASSERT_TRUE(second) << second.error().message;
    EXPECT_EQ(second->messages, 0) << "a second import stores no message twice";
    EXPECT_EQ(second->skipped, 4);
    EXPECT_EQ(count("messages", "email = ?", {kTarget}), 4);
}

QM_ON_BOTH_ENGINES(MailExportTest);

TEST(SanitizeFilename, ReplacesTheSeparatorsOnly) {
    // The at sign becomes "-at-", while dots, slashes and colons become a single hyphen. Letter
    // case, digits, underscores and existing hyphens stay.
    EXPECT_EQ(mailexport::sanitizeFilename("Ann.Lee@mail.example.org"), "Ann-Lee-at-mail-example-org");
    EXPECT_EQ(mailexport::sanitizeFilename("a/b:c"), "a-b-c");
    EXPECT_EQ(mailexport::sanitizeFilename("plain_Name-1"), "plain_Name-1");
}

}  // namespace
}  // namespace quillmar::test
