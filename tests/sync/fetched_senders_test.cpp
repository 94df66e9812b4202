// Senders as the test Dovecot's ENVELOPE gives them, stored as written: the
// null sender of bounces, quoted local parts, and messages without Date or
// Message-ID that only look alike.
#include "server_store_fixture.h"
#include "sync/mime_corpus.h"

#include <gtest/gtest.h>

namespace quillmar::sync {
namespace {

class FetchedSenders : public testing::ServerStoreTest {
protected:
    // from_address, from_name, to_address of the message with that subject.
    std::tuple<std::string, std::string, std::string> sender(const std::string& subject) {
        auto row = db().selectOne<std::string, std::string, std::string>(
            "SELECT COALESCE(from_address, ''), COALESCE(from_name, ''), COALESCE(to_address, '') FROM messages "
            "WHERE email = ? AND subject = ?",
            {user.email, subject});
        EXPECT_TRUE(row && *row) << subject;
        return row && *row ? **row : std::tuple<std::string, std::string, std::string>{};
    }
};

TEST_P(FetchedSenders, AreStoredAsWritten) {
    quillmar::test::doveadmSave(server.conf, user.email, "INBOX", fixture("null-sender.eml"));
    quillmar::test::doveadmSave(server.conf, user.email, "INBOX", fixture("quoted-local-part.eml"));
    // Neither Date nor Message-ID, the same sender and subject: two messages
    // whatever their internal dates (the same second or not).
    const std::string lookalike = "From: Ann <ann@example.test>\r\nSubject: Ping\r\n\r\n";
    quillmar::test::doveadmSave(server.conf, user.email, "INBOX", lookalike + "first\r\n");
    quillmar::test::doveadmSave(server.conf, user.email, "INBOX", lookalike + "second\r\n");
    syncFolder("INBOX");

    EXPECT_EQ(sender("Delivery Status Notification (Failure)"),
              std::make_tuple(std::string(""), std::string("MAILER-DAEMON"),
                              std::string(R"([{"name":"","address":"alice@example.test"}])")));
    EXPECT_EQ(sender("from a quoted mailbox"),
              std::make_tuple(std::string(R"("john doe"@example.test)"), std::string(""),
                              std::string(R"([{"name":"Ann Example","address":"\"ann example\"@example.test"}])")));
    EXPECT_EQ(count("messages", "email = ? AND subject = 'Ping'", {user.email}), 2) << "two messages, two rows";
}

QM_ON_BOTH_ENGINES(FetchedSenders);

}  // namespace
}  // namespace quillmar::sync
