// FETCH and UID FETCH: chunked streaming, the header set, sources.
#include "imap_fixture.h"

#include <set>

using namespace quillmar::imap;
using quillmar::imap::testing::ImapTest;
namespace t = quillmar::test;

namespace {

// Records what a fetch hands over: one entry in chunkSizes for each call of the sink, and the
// messages of the chunks joined in order of arrival. With the two apart, a test can check how the
// answer was split as well as what was in it.
struct Collected {
    std::vector<size_t> chunkSizes;
    std::vector<FetchedMessage> messages;
    // The callback holds a pointer to this object, so the Collected must outlive the fetch and
    // stay where it is. It moves the messages out of the chunk, which leaves the caller's vector
    // at its old size with emptied elements. Returning false asks the fetch to end early.
    FetchSink sink(bool stopAfterFirst = false) {
        return [this, stopAfterFirst](std::vector<FetchedMessage>& chunk) {
            chunkSizes.push_back(chunk.size());
            for (auto& m : chunk) messages.push_back(std::move(m));
            return !stopAfterFirst;
        };
    }
};

}  // namespace

TEST_F(ImapTest, ALargeFetchArrivesInBoundedChunks) {
    constexpr int kMessages = 300;
    std::vector<std::string> mail;
    for (int i = 1; i <= kMessages; ++i)
        mail.push_back(t::testMessage("Message " + std::to_string(i), "\"Sender Name\" <sender@example.test>"));
    // The user is fresh and the mail goes in one ordered delivery, so message i gets both UID i
    // and sequence number i. The loop below relies on that.
    t::lmtpDeliver(env->lmtpSocket, user.email, mail);
    auto c = login();
    ASSERT_TRUE(c) << c.error().message;
    ASSERT_TRUE(c->examine("INBOX"));

    Collected byUid;
    FetchOptions opts{64};
    auto n = c->uidFetch(SequenceSet::all(), FetchItems::headers(), byUid.sink(), opts);
    ASSERT_TRUE(n) << n.error().message;
    EXPECT_EQ(*n, static_cast<uint32_t>(kMessages));
    // 300 messages at 64 a chunk make four full chunks (256) and a last one of 44.
    EXPECT_EQ(byUid.chunkSizes, (std::vector<size_t>{64, 64, 64, 64, 44}));
    ASSERT_EQ(byUid.messages.size(), static_cast<size_t>(kMessages));
    // ASSERT rather than EXPECT inside the loop: the first mismatch ends the test instead of
    // repeating itself for up to 300 messages.
    for (int i = 0; i < kMessages; ++i) {
        const auto& m = byUid.messages[i];
        ASSERT_EQ(m.uid, static_cast<uint32_t>(i + 1));
        ASSERT_EQ(m.seq, static_cast<uint32_t>(i + 1));
        ASSERT_TRUE(m.envelope);
        ASSERT_EQ(m.envelope->subject, "Message " + std::to_string(i + 1));
    }
    const auto& first = byUid.messages.front();
    ASSERT_EQ(first.envelope->from.size(), 1u);
    EXPECT_EQ(first.envelope->from[0].name, "Sender Name");
    EXPECT_EQ(first.envelope->from[0].email(), "sender@example.test");
    // Neither the recipient nor the date was passed to testMessage above, so these two
    // expectations depend on what that helper fills in by default.
    EXPECT_EQ(first.envelope->to[0].email(), "rcpt@example.test");
    EXPECT_EQ(first.envelope->date, "Tue, 05 Mar 2024 10:00:00 +0000");
    EXPECT_FALSE(first.envelope->messageId.empty());
    ASSERT_TRUE(first.size);
    EXPECT_GT(*first.size, 100u);
    EXPECT_TRUE(first.internalDate);
    EXPECT_FALSE(first.hasFlag("\\Seen"));
    // The header set does not ask for the source, and what was not asked for stays unset rather
    // than becoming an empty string.
    EXPECT_FALSE(first.body);

    Collected bySeq;
    // The same mailbox by sequence number: 128 + 128 + 44. The UID must be filled in here too,
    // although the request did not name messages by UID.
    n = c->fetch(SequenceSet::all(), FetchItems{}, bySeq.sink(), FetchOptions{128});
    ASSERT_TRUE(n) << n.error().message;
    EXPECT_EQ(bySeq.chunkSizes, (std::vector<size_t>{128, 128, 44}));
    EXPECT_EQ(bySeq.messages.back().uid, static_cast<uint32_t>(kMessages));

    Collected stopped;
    // The range holds 191 messages, but the sink refuses more after the first chunk, so only UIDs
    // 10 to 59 arrive. An early stop counts as success, and the result is the number handed over
    // (50), not the number asked for.
    n = c->uidFetch(SequenceSet::range(10, 200), FetchItems{}, stopped.sink(true), FetchOptions{50});
    ASSERT_TRUE(n) << n.error().message;
    EXPECT_EQ(*n, 50u);
    EXPECT_EQ(stopped.chunkSizes, (std::vector<size_t>{50}));
    EXPECT_EQ(stopped.messages.front().uid, 10u);
}

TEST_F(ImapTest, UidRangesFollowTheUidsThatExist) {
    for (int i = 1; i <= 10; ++i) save("INBOX", t::testMessage("m" + std::to_string(i)));
    // Of UIDs 1 to 10 this leaves 1, 5, 7 and 10. Sequence numbers close up to 1 to 4 while UIDs
    // keep their gaps, so the two can no longer be mixed up unnoticed.
    t::doveadmCommand(env->conf, {"expunge", "-u", user.email, "mailbox", "INBOX", "uid", "2:4,6,8:9"});
    auto c = login();
    ASSERT_TRUE(c) << c.error().message;
    ASSERT_TRUE(c->examine("INBOX"));

    // Each set is matched against the surviving UIDs 1, 5, 7 and 10. An end of 0 stands for "*",
    // the highest UID; since a range may run either way, 11:* means 10:11 here and finds 10. UID 4
    // was expunged, which gives an empty success, not an error.
    struct Case {
        SequenceSet set;
        std::vector<uint32_t> want;
    } cases[] = {
        {SequenceSet::all(), {1, 5, 7, 10}}, {SequenceSet::range(3, 7), {5, 7}},
        {SequenceSet::range(11, 0), {10}},  // n:* always reaches the last message
        {SequenceSet::single(4), {}},        {*SequenceSet::parse("1,10"), {1, 10}},
    };
    for (const auto& k : cases) {
        Collected got;
        // With two messages to a chunk, fetching all four has to cross a chunk boundary as well as
        // the gaps.
        auto n = c->uidFetch(k.set, FetchItems{}, got.sink(), FetchOptions{2});
        ASSERT_TRUE(n) << k.set.toString() << ": " << n.error().message;
        std::vector<uint32_t> uids;
        for (auto& m : got.messages) uids.push_back(m.uid);
        EXPECT_EQ(uids, k.want) << k.set.toString();
        // Only the upper bound is checked, not the exact split, so a chunk that covers missing
        // UIDs may come out smaller.
        for (auto size : got.chunkSizes) EXPECT_LE(size, 2u) << k.set.toString();
    }
}

TEST_F(ImapTest, SourceAndHeaderAreFetchedWithoutMarkingSeen) {
    std::string message =
        t::testMessage("Whole source", "a@example.test", "b@example.test", "Line one\r\nLine two\r\n");
    save("INBOX", message);
    auto c = login();
    ASSERT_TRUE(c) << c.error().message;
    ASSERT_TRUE(c->select("INBOX"));  // read-write: a plain BODY[] would set \Seen

    // Source, header and flags go into one request, so a single answer must fill three separate
    // fields of the same message.
    FetchItems items = FetchItems::source();
    items.header = true;
    items.flags = true;
    Collected got;
    auto n = c->uidFetch(SequenceSet::single(1), items, got.sink());
    ASSERT_TRUE(n) << n.error().message;
    ASSERT_EQ(got.messages.size(), 1u);
    const auto& m = got.messages[0];
    ASSERT_TRUE(m.body);
    EXPECT_EQ(*m.body, message);
    ASSERT_TRUE(m.header);
    // The header part includes the empty line that ends it, hence the 4 for CRLF CRLF. The body
    // has only single line breaks, so the first match is the end of the header.
    EXPECT_EQ(*m.header, message.substr(0, message.find("\r\n\r\n") + 4));
    EXPECT_FALSE(m.hasFlag("\\Seen"));

    // The flags above are what the session was told; this reads the mailbox from outside the
    // session, where a \Seen set by the fetch itself would show.
    auto stored = t::doveadmFetch(env->conf, user.email, "INBOX");
    ASSERT_EQ(stored.size(), 1u);
    EXPECT_FALSE(stored[0].hasFlag("\\Seen"));

    // A UID that does not exist is no error: the count is 0 and the sink is not called at all, not
    // even with an empty chunk.
    Collected none;
    auto missing = c->uidFetch(SequenceSet::single(99), FetchItems::source(), none.sink());
    ASSERT_TRUE(missing) << missing.error().message;
    EXPECT_EQ(*missing, 0u);
    EXPECT_TRUE(none.chunkSizes.empty());

    // Closing leaves no mailbox selected, and a fetch then fails with Invalid, unlike the missing
    // UID above, which succeeds with nothing.
    ASSERT_TRUE(c->close());
    auto notSelected = c->uidFetch(SequenceSet::single(1), FetchItems{}, none.sink());
    ASSERT_FALSE(notSelected);
    EXPECT_EQ(codeOf(notSelected.error()), ErrorCode::Invalid);
}

// Another client changes flags while a fetch runs: the server reports them as
// "* n FETCH (FLAGS ...)" without a UID, in the middle of our answers. Such a
// report is never handed over as a message, by either form of FETCH; a
// message fetched after the change carries it.
TEST_F(ImapTest, FlagNewsFromAnotherClientIsNeverAFetchedMessage) {
    for (int i = 1; i <= 6; ++i) save("INBOX", t::testMessage("m" + std::to_string(i)));
    // In chunks of two the six messages come as 1-2, 3-4 and 5-6, so 1 or 2 is already handed over
    // at the change and 5 or 6 still ahead. The flags of the first round stay in the mailbox, so
    // the second round needs other messages to have something new to report.
    struct Case {
        const char* form;
        bool byUid;
        uint32_t changedAlready;  // in the first chunk, handed over before the change
        uint32_t changedAhead;    // in the last chunk, fetched after it
    } cases[] = {{"FETCH", false, 1, 5}, {"UID FETCH", true, 2, 6}};
    for (const auto& k : cases) {
        SCOPED_TRACE(k.form);
        auto c = login();
        ASSERT_TRUE(c) << c.error().message;
        ASSERT_TRUE(c->examine("INBOX"));
        Collected got;
        bool changed = false;
        // Making the change inside the sink places it after the first chunk and before the end of
        // the fetch, with no timing involved. The changed flag keeps later chunks from repeating
        // it.
        auto sink = [&](std::vector<FetchedMessage>& chunk) {
            if (!changed) {
                changed = true;
                for (uint32_t uid : {k.changedAlready, k.changedAhead})
                    t::doveadmCommand(env->conf, {"flags", "add", "-u", user.email, "\\Flagged", "mailbox", "INBOX",
                                                  "uid", std::to_string(uid)});
            }
            // A new callback is built for every chunk, which is harmless because the collected
            // state lives in got.
            return got.sink()(chunk);
        };
        FetchOptions options{2};
        std::vector<FetchedMessage> news;
        options.onFlagNews = [&](const FetchedMessage& m) { news.push_back(m); };
        auto n = k.byUid ? c->uidFetch(SequenceSet::all(), FetchItems::headers(), sink, options)
                         : c->fetch(SequenceSet::all(), FetchItems::headers(), sink, options);
        ASSERT_TRUE(n) << n.error().message;
        EXPECT_EQ(*n, 6u);
        std::vector<uint32_t> uids;
        for (const auto& m : got.messages) {
            uids.push_back(m.uid);
            EXPECT_TRUE(m.envelope) << "seq " << m.seq << " uid " << m.uid;
        }
        EXPECT_EQ(uids, (std::vector<uint32_t>{1, 2, 3, 4, 5, 6}));
        ASSERT_EQ(got.messages.size(), 6u);
        // UIDs run from 1 without gaps, so UID n sits at index n - 1.
        EXPECT_TRUE(got.messages[k.changedAhead - 1].hasFlag("\\Flagged"));
        // The change of a message already handed over comes as news, by its
        // number (so may that of one still ahead).
        std::set<uint32_t> newsSeqs;
        for (const auto& m : news) {
            newsSeqs.insert(m.seq);
            // The report names no UID, so the field stays 0 and only the sequence number tells
            // which message changed.
            EXPECT_EQ(m.uid, 0u);
            EXPECT_TRUE(m.hasFlag("\\Flagged")) << m.seq;
        }
        EXPECT_TRUE(newsSeqs.contains(k.changedAlready));
        // Whether the message ahead is also reported is left open: erase does nothing if its
        // number is absent. After that a number other than changedAlready fails the comparison.
        newsSeqs.erase(k.changedAhead);
        EXPECT_EQ(newsSeqs, std::set<uint32_t>{k.changedAlready});
        (void)c->logout();
    }
}
