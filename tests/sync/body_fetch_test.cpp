// Body, header and source fetches against the test Dovecot, into both engines.
#include "sync/body_fetch.h"
#include "support/current_db.h"

#include "db/attachments.h"
#include "db/message_record.h"
#include "db/store_fixture.h"
#include "db/sync_import.h"
#include "support/dovecot.h"
#include "sync/imap_connect.h"

#include <gtest/gtest.h>

namespace quillmar::sync {
namespace {

namespace t = quillmar::test;

// A message with an HTML body, an inline image and a PDF, LF line ends.
std::string richMessage(const std::string& subject) {
    // The outer multipart "m" holds the related part "r" (HTML and its image) and then the PDF, so
    // a reader has to descend one level to find the body. The subject is also used in the
    // Message-ID.
    return "From: Alice <alice@example.test>\n"
           "To: me@example.test\n"
           "Subject: " +
           subject +
           "\n"
           "Message-ID: <" +
           subject +
           "@example.test>\n"
           "MIME-Version: 1.0\n"
           "Content-Type: multipart/mixed; boundary=\"m\"\n"
           "\n"
           "--m\n"
           "Content-Type: multipart/related; boundary=\"r\"\n"
           "\n"
           "--r\n"
           "Content-Type: text/html; charset=utf-8\n"
           "\n"
           "<p>See <img src=\"cid:pic\"></p>\n"
           "--r\n"
           "Content-Type: image/png\n"
           "Content-ID: <pic>\n"
           "Content-Transfer-Encoding: base64\n"
           "\n"
           "iVBORw0KGgo=\n"
           "--r--\n"
           "--m\n"
           "Content-Type: application/pdf\n"
           "Content-Disposition: attachment; filename=\"report.pdf\"\n"
           "\n"
           "%PDF-1.4\n"
           "--m--\n";
}

// Pairs a fresh Dovecot account with a store user of the same address. Tests put mail on the
// server with save(), map a store row to it with storedMessage(), run a fetch, and then check both
// the row and the server's flags.
class BodyFetch : public t::StoreTest {
protected:
    void SetUp() override {
        t::StoreTest::SetUp();
        // A fatal failure in the base SetUp() only returns from that function, so it has to be
        // checked here before the store is used.
        if (HasFatalFailure()) return;
        env = &t::requireDovecot();
        user = t::freshDovecotUser("bodyfetch");
        // TriesTheMappingsInOrder saves into this folder, so it has to exist before any test body
        // runs.
        t::doveadmCommand(env->conf, {"mailbox", "create", "-u", user.email, "Moved"});
        addUser(user.email);
        cfg_.mailCAFile = env->caFile;
        cfg_.setMailServers({env->host, env->port, false}, {env->host, 25, false});
    }

    // Saves the message in the folder and returns its UID there.
    uint32_t save(const std::string& mailbox, const std::string& message) {
        t::doveadmSave(env->conf, user.email, mailbox, message);
        auto stored = t::doveadmFetch(env->conf, user.email, mailbox);
        EXPECT_FALSE(stored.empty());
        // The new message is taken to be the last one listed. IMAP UIDs start at 1, so 0 cannot
        // name a real message.
        return stored.empty() ? 0 : stored.back().uid;
    }

    // A header row mapped to the given (folder, UID) pairs, oldest first.
    int64_t storedMessage(const std::vector<std::pair<std::string, int64_t>>& mappings) {
        // The row starts without a body, headers or attachments, so whatever a test finds there
        // later was put there by the fetch. A failed insert fails the test and gives 0.
        auto id = db::insertMessage(quillmar::test::currentDb(), user.email, db::NewMessage{});
        EXPECT_TRUE(id) << id.error().message;
        if (!id) return 0;
        auto flags = db::insertMessageFlags(quillmar::test::currentDb(), user.email, *id, db::ServerFlags{});
        EXPECT_TRUE(flags) << flags.error().message;
        for (const auto& [folder, uid] : mappings) {
            auto r = db::insertMessageMailbox(quillmar::test::currentDb(), user.email, *id, folder, uid);
            EXPECT_TRUE(r) << r.error().message;
        }
        return id.value_or(0);
    }

    std::optional<models::Message> message(int64_t id) {
        auto m = db::getMessage(quillmar::test::currentDb(), user.email, id);
        // The outer value is missing when the query fails, the inner one when there is no such
        // row; both fail the test and give an empty result.
        EXPECT_TRUE(m && *m);
        return m ? *m : std::nullopt;
    }

    bool seenOnServer(const std::string& mailbox, uint32_t uid) {
        for (const auto& m : t::doveadmFetch(env->conf, user.email, mailbox))
            if (m.uid == uid) return m.hasFlag("\\Seen");
        // A missing message has to fail here, because the callers expect false and would otherwise
        // pass.
        ADD_FAILURE() << "uid " << uid << " not in " << mailbox;
        return false;
    }

    const t::DovecotEnv* env = nullptr;
    t::DovecotUser user;
};

TEST_P(BodyFetch, StoresBodiesAndAttachmentsOnceWithoutMarkingSeen) {
    const uint32_t uid = save("INBOX", richMessage("rich"));
    const int64_t id = storedMessage({{"INBOX", uid}});

    auto body = fetchMessageBody(user.email, user.password, cfg_, id);
    ASSERT_TRUE(body) << body.error().message;
    // The message has no plain text part, and the text is not derived from the HTML.
    EXPECT_EQ(body->text, "");
    // The line break after the HTML is gone because MIME counts it as part of the boundary that
    // follows.
    EXPECT_EQ(body->html, "<p>See <img src=\"cid:pic\"></p>");

    auto m = message(id);
    ASSERT_TRUE(m);
    EXPECT_TRUE(m->bodyFetched);
    EXPECT_TRUE(m->hasAttachments);
    EXPECT_EQ(m->bodyHTML, body->html);
    auto files = db::getAttachments(quillmar::test::currentDb(), user.email, id);
    ASSERT_TRUE(files);
    ASSERT_EQ(files->size(), 1u);
    EXPECT_EQ((*files)[0].filename, "report.pdf");
    EXPECT_EQ((*files)[0].size, 8) << "the line end before the boundary belongs to it";
    auto linked = db::getInlineAttachments(quillmar::test::currentDb(), user.email, id);
    ASSERT_TRUE(linked);
    // The image and the PDF: this query returns the regular file as well, while getAttachments()
    // above lists the PDF alone.
    EXPECT_EQ(linked->size(), 2u);
    // A plain IMAP body fetch sets \Seen, so this shows that the fetch peeked.
    EXPECT_FALSE(seenOnServer("INBOX", uid));

    // A second fetch finds both kinds stored and adds nothing.
    ASSERT_TRUE(fetchMessageBody(user.email, user.password, cfg_, id));
    EXPECT_EQ(count("attachments"), 2);
    EXPECT_EQ(count("message_inline_images"), 2);
}

TEST_P(BodyFetch, TriesTheMappingsInOrder) {
    const uint32_t uid =
        save("Moved", t::testMessage("moved", "a@example.test", "b@example.test", "From the second folder.\r\n"));
    // Nothing was saved to INBOX, so UID 4242 finds no message there, and an empty folder name
    // cannot be selected. The body can only come from the third mapping.
    const int64_t id = storedMessage({{"INBOX", 4242}, {"", 7}, {"Moved", uid}});
    auto body = fetchMessageBody(user.email, user.password, cfg_, id);
    ASSERT_TRUE(body) << body.error().message;
    EXPECT_EQ(body->text, "From the second folder.\r\n");

    // When every mapping fails, the error of the last one is reported: here the failed select, not
    // the missing UID in INBOX.
    const int64_t lost = storedMessage({{"INBOX", 4242}, {"No/Such/Folder", 1}});
    auto failed = fetchMessageBody(user.email, user.password, cfg_, lost);
    ASSERT_FALSE(failed);
    EXPECT_TRUE(failed.error().message.starts_with("select No/Such/Folder: ")) << failed.error().message;
    EXPECT_FALSE(message(lost)->bodyFetched);

    // A UID that is not in the folder is no IMAP error; the server just returns nothing, which is
    // reported as an empty source.
    const int64_t gone = storedMessage({{"INBOX", 4242}});
    failed = fetchMessageBody(user.email, user.password, cfg_, gone);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().message, "empty RFC822 source for uid=4242 in INBOX");
}

TEST_P(BodyFetch, WithoutAMappingTheBodyFetchDoesNotConnect) {
    const int64_t id = storedMessage({{"", 3}});
    // No mail server is expected on port 1, so an attempt to connect would show up as a connect
    // error. Getting the mapping error instead proves that the mappings are checked first.
    config::Config unreachable;
    unreachable.setMailServers({"127.0.0.1", 1, false}, {"127.0.0.1", 1, false});
    auto body = fetchMessageBody(user.email, user.password, unreachable, id);
    ASSERT_FALSE(body);
    EXPECT_EQ(body.error().message, "no IMAP mailbox mapping for message " + std::to_string(id));

    // The raw dump works in the other order: it connects first, so the same message gives a
    // connect error here and the mapping error only with the working server below.
    auto raw = dumpMessageRaw(user.email, user.password, unreachable, id);
    ASSERT_FALSE(raw);
    EXPECT_TRUE(raw.error().message.starts_with("imap connect: ")) << raw.error().message;
    raw = dumpMessageRaw(user.email, user.password, cfg_, id);
    ASSERT_FALSE(raw);
    EXPECT_EQ(raw.error().message, "no mapping yielded a body for message " + std::to_string(id));

    auto headers = fetchMessageHeaders(user.email, user.password, cfg_, id);
    ASSERT_FALSE(headers);
    EXPECT_EQ(headers.error().message, "missing mailbox/uid for message " + std::to_string(id));
}

TEST_P(BodyFetch, HeadersAndSourceComeFromTheServer) {
    const std::string source = t::testMessage("raw one");
    const uint32_t uid = save("INBOX", source);
    const int64_t id = storedMessage({{"INBOX", uid}});

    auto headers = fetchMessageHeaders(user.email, user.password, cfg_, id);
    ASSERT_TRUE(headers) << headers.error().message;
    EXPECT_NE(headers->find("Subject: raw one\r\n"), std::string::npos) << *headers;
    // The server's header block includes the empty line that ends it. The headers stored by
    // fetchFullMessage() are cut before that line.
    EXPECT_TRUE(headers->ends_with("\r\n\r\n"));

    auto raw = dumpMessageRaw(user.email, user.password, cfg_, id);
    ASSERT_TRUE(raw) << raw.error().message;
    // Compared byte for byte: the source has to come back with its line ends unchanged.
    EXPECT_EQ(raw->source, source);
    EXPECT_EQ(raw->folder, "INBOX");
    EXPECT_EQ(raw->uid, uid);
    EXPECT_FALSE(seenOnServer("INBOX", uid));
    EXPECT_EQ(count("messages", "body_fetched = 1"), 0) << "neither stores anything";
}

TEST_P(BodyFetch, ASourceOfSeveralSlicesArrivesWhole) {
    std::string big = "Subject: big\r\nContent-Type: text/plain\r\n\r\n";
    // Stops at the first line that reaches 9 MiB + 123 = 9437307 bytes, so the size is no whole
    // number of MiB and the last slice is a partial one. The numbered lines make a swapped or
    // repeated slice visible.
    for (int line = 0; big.size() < (9u << 20) + 123; ++line)
        big += "line " + std::to_string(line) + " of a long text\r\n";
    const uint32_t uid = save("INBOX", big);
    const int64_t id = storedMessage({{"INBOX", uid}});
    auto raw = dumpMessageRaw(user.email, user.password, cfg_, id);
    ASSERT_TRUE(raw) << raw.error().message;
    EXPECT_EQ(raw->source.size(), big.size());
    // Compared inside EXPECT_TRUE so that a failure does not print two texts of 9 MB.
    EXPECT_TRUE(raw->source == big) << "the slices join into the source";
}

TEST_P(BodyFetch, EmptyBodiesAreFetchedAndRefetchedOncePerProcess) {
    const uint32_t uid =
        save("INBOX", "Subject: nothing inside\r\nContent-Type: application/octet-stream\r\n\r\nxx\r\n");
    const int64_t id = storedMessage({{"INBOX", uid}});
    auto body = fetchMessageBody(user.email, user.password, cfg_, id);
    ASSERT_TRUE(body) << body.error().message;
    // A lone octet-stream part gives neither text nor HTML, yet the message is marked as fetched
    // below. The mark therefore does not promise that there is a body to show.
    EXPECT_TRUE(body->text.empty() && body->html.empty());
    EXPECT_TRUE(message(id)->bodyFetched);
    EmptyBodyRetries retries;
    // The first call for an id says yes and later ones say no, which limits an empty body to one
    // more try for as long as this object lives.
    EXPECT_TRUE(retries.firstTime(id));
    EXPECT_FALSE(retries.firstTime(id));
    EXPECT_FALSE(retries.firstTime(id));
}

TEST_P(BodyFetch, AFailedStoreLeavesTheMessageUnfetched) {
    const uint32_t uid = save("INBOX", richMessage("unstorable"));
    const int64_t id = storedMessage({{"INBOX", uid}});
    // The trigger refuses each link row, so the store fails partway through. The two engines need
    // different statements to raise an error from a trigger.
    if (sqlite())
        mustExec(
            "CREATE TRIGGER no_links BEFORE INSERT ON message_inline_images BEGIN SELECT RAISE(ABORT, 'refused'); END");
    else
        mustExec(
            "CREATE TRIGGER no_links BEFORE INSERT ON message_inline_images FOR EACH ROW "
            "SIGNAL SQLSTATE '45000' SET MESSAGE_TEXT = 'refused'");
    t::LogCapture log;
    auto body = fetchMessageBody(user.email, user.password, cfg_, id);
    ASSERT_TRUE(body) << "the user still sees what was fetched";
    EXPECT_EQ(body->html, "<p>See <img src=\"cid:pic\"></p>");
    EXPECT_EQ(log.count("left unfetched"), 1u);
    auto m = message(id);
    // The fetched mark has to stay off, or a later fetch could take the message for complete
    // although its parts were never stored.
    EXPECT_FALSE(m->bodyFetched);
    EXPECT_FALSE(m->hasAttachments);
    EXPECT_EQ(m->bodyHTML, "");
    // The trigger guards only the link table, and a link row needs its attachment's id. No
    // attachment may remain, so the store has to succeed or be undone as a whole.
    EXPECT_EQ(count("attachments"), 0);
}

TEST_P(BodyFetch, FullFetchOnTheLoopsConnectionStoresHeadersAndRescores) {
    const uint32_t uid = save("INBOX", richMessage("new mail"));
    const int64_t id = storedMessage({{"INBOX", uid}});
    // Unlike the fetches above, fetchFullMessage() works on a connection that the caller has
    // opened and selected, and it returns nothing. Its results are therefore read from the store
    // and the log.
    auto conn = connectIMAP(user.email, user.password, cfg_);
    ASSERT_TRUE(conn) << conn.error().message;
    ASSERT_TRUE(conn->select("INBOX"));

    fetchFullMessage(user.email, *conn, "INBOX", uid, id);

    auto m = message(id);
    EXPECT_TRUE(m->bodyFetched);
    EXPECT_TRUE(m->hasAttachments);
    auto headers = db::getRawHeaders(quillmar::test::currentDb(), user.email, id);
    ASSERT_TRUE(headers);
    EXPECT_TRUE(headers->starts_with("From: Alice <alice@example.test>")) << *headers;
    EXPECT_TRUE(headers->ends_with("boundary=\"m\"")) << "cut before the first empty line";
    // The address and subject come from headers that only this path stores, and exactly one score
    // row may result for the message.
    EXPECT_EQ(count("spam_scores", "message_id = ?", {id}), 1);
    EXPECT_FALSE(seenOnServer("INBOX", uid));
    // The connection stays open and selected for the loop.
    EXPECT_TRUE(conn->noop());
    // Asserted, because the next line dereferences it.
    ASSERT_TRUE(conn->selected());
    EXPECT_EQ(conn->selected()->name, "INBOX");

    t::LogCapture log;
    // No message has this UID, and with no return value the log line is the only sign of the
    // failure.
    fetchFullMessage(user.email, *conn, "INBOX", 999999, id);
    EXPECT_EQ(log.count("fetchFullMessage empty source uid=999999"), 1u);
    (void)conn->logout();
}

// These functions work on strings alone, so the test needs no server or store and does not run per
// engine.
TEST(RawHeaderBlock, CutsAtTheFirstEmptyLine) {
    // The cut comes before the first empty line, and the later one inside the body is ignored. The
    // last header loses its own line end too.
    EXPECT_EQ(rawHeaderBlock("A: 1\r\nB: 2\r\n\r\nbody\n\nmore"), "A: 1\r\nB: 2");
    EXPECT_EQ(rawHeaderBlock("A: 1\nB: 2\n\nbody"), "A: 1\nB: 2");
    // Without an empty line the whole input counts as headers.
    EXPECT_EQ(rawHeaderBlock("A: 1\nno blank line"), "A: 1\nno blank line");
    auto fs =
        parsedFromAndSubject("Subject: =?utf-8?q?hi?=\r\nFrom: \"Al\" <al@x.test>, b@y.test\r\nFrom: z@z\r\n\r\nx");
    // The first address of the first From header wins over the second address and over the
    // repeated header. The subject keeps its encoded form.
    EXPECT_EQ(fs.fromAddress, "al@x.test");
    EXPECT_EQ(fs.subject, "=?utf-8?q?hi?=");
    EXPECT_EQ(parsedFromAndSubject("no headers at all").fromAddress, "");
}

// Parameterised tests run only once they are instantiated; each one then runs per engine, and
// sqlite() tells a test which engine it has.
QM_ON_BOTH_ENGINES(BodyFetch);

}  // namespace
}  // namespace quillmar::sync
