// SEARCH, STORE, COPY/MOVE with its fallback, EXPUNGE and APPEND.
#include "imap_fixture.h"

using namespace quillmar::imap;
using quillmar::imap::testing::ImapTest;
namespace t = quillmar::test;

namespace {

// Keeps the order of its input, so comparisons with a fixed list also check the order in which the
// messages were returned.
std::vector<uint32_t> uidsOf(const std::vector<t::StoredMessage>& stored) {
    std::vector<uint32_t> out;
    for (const auto& m : stored) out.push_back(m.uid);
    return out;
}

}  // namespace

TEST_F(ImapTest, SearchCombinesUidsHeadersAndFlags) {
    save("INBOX", t::testMessage("[E2E-AUTO] one", user.email));
    save("INBOX", t::testMessage("plain two", user.email));
    save("INBOX", t::testMessage("[E2E-AUTO] three", "someone@example.test"));
    // Saved fourth, so it has UID 4. The subject is stored as an encoded word for "Grüße aus
    // Köln", and the plain text appears nowhere in the source.
    save("INBOX", t::testMessage("=?UTF-8?Q?Gr=C3=BC=C3=9Fe_aus_K=C3=B6ln?="));
    save("INBOX", t::testMessage("[E2E-AUTO] five", user.email));
    t::doveadmCommand(env->conf, {"flags", "add", "-u", user.email, "\\Seen $Junk", "mailbox", "INBOX", "uid", "1,2"});
    auto c = login();
    ASSERT_TRUE(c) << c.error().message;
    ASSERT_TRUE(c->select("INBOX"));

    // Lets a table row build its query in one expression: the lambda sets only the fields it cares
    // about, and the others keep their defaults, which restrict nothing.
    auto query = [](auto fill) {
        SearchQuery q;
        fill(q);
        return q;
    };
    // The parts of a query are combined with AND. The tag is in subjects 1, 3 and 5 and the sender
    // matches 1, 2 and 5, so both together give 1 and 5. Likewise $Junk is on 1 and 2, and
    // range(2, 0), which means 2:*, leaves only 2.
    struct Case {
        const char* name;
        SearchQuery q;
        std::vector<uint32_t> want;
    } cases[] = {
        {"everything", SearchQuery{}, {1, 2, 3, 4, 5}},
        {"uid range", query([](SearchQuery& q) { q.uids = SequenceSet::range(2, 4); }), {2, 3, 4}},
        {"subject and sender",
         query([&](SearchQuery& q) {
             q.headers = {{"Subject", "[E2E-AUTO]"}, {"From", user.email}};
         }),
         {1, 5}},
        {"decoded non-ASCII subject",
         query([](SearchQuery& q) {
             // The search text is plain UTF-8 while the message holds the encoded form, so this
             // matches only if the server decodes the header first.
             q.headers = {{"Subject", "Grüße aus Köln"}};
         }),
         {4}},
        {"seen", query([](SearchQuery& q) { q.withFlags = {"\\Seen"}; }), {1, 2}},
        {"unseen keyword-less",
         query([](SearchQuery& q) {
             // Both flags must be absent. UIDs 1 and 2 carry them, which leaves 3 to 5.
             q.withoutFlags = {"\\Seen", "$Junk"};
         }),
         {3, 4, 5}},
        {"keyword and range",
         query([](SearchQuery& q) {
             q.withFlags = {"$Junk"};
             q.uids = SequenceSet::range(2, 0);
         }),
         {2}},
        {"nothing",
         query([](SearchQuery& q) {
             // No match is a success with an empty list, not an error.
             q.headers = {{"Subject", "no such words"}};
         }),
         {}},
    };
    for (const auto& k : cases) {
        auto found = c->uidSearch(k.q);
        ASSERT_TRUE(found) << k.name << ": " << found.error().message;
        EXPECT_EQ(*found, k.want) << k.name;
    }

    // The plain form returns sequence numbers. They equal the UIDs here only because nothing has
    // been expunged.
    auto seq = c->search(query([](SearchQuery& q) { q.withFlags = {"\\Seen"}; }));
    ASSERT_TRUE(seq) << seq.error().message;
    EXPECT_EQ(*seq, (std::vector<uint32_t>{1, 2}));

    // A line break inside a value would end the command, and the rest would be read as a command
    // of its own. The client turns the query down with Invalid.
    auto injected = c->uidSearch(query([](SearchQuery& q) { q.headers = {{"Subject", "x\r\nA1 LOGOUT"}}; }));
    ASSERT_FALSE(injected);
    EXPECT_EQ(codeOf(injected.error()), ErrorCode::Invalid);
    // A flag is a single word in the protocol; with a space in it, the second word would be taken
    // for another search key.
    auto badFlag = c->uidSearch(query([](SearchQuery& q) { q.withFlags = {"two words"}; }));
    ASSERT_FALSE(badFlag);
    EXPECT_EQ(codeOf(badFlag.error()), ErrorCode::Invalid);
    // Had the LOGOUT above reached the server as a command, the connection would be closing and
    // this would fail.
    EXPECT_TRUE(c->noop());
}

TEST_F(ImapTest, StoreSetsAndClearsFlags) {
    for (int i = 0; i < 3; ++i) save("INBOX", t::testMessage("flags " + std::to_string(i)));
    auto c = login();
    ASSERT_TRUE(c) << c.error().message;
    ASSERT_TRUE(c->select("INBOX"));

    ASSERT_TRUE(c->uidStore(*SequenceSet::parse("1,2"), StoreMode::Add, {"\\Seen", "\\Flagged", "$Junk"}));
    // Remove takes away only the flag it names: message 2 got three flags in the line above and
    // must keep \Seen and $Junk.
    ASSERT_TRUE(c->uidStore(SequenceSet::single(2), StoreMode::Remove, {"\\Flagged"}, false));
    // The one call here that names its message by sequence number; number 3 is also UID 3, as
    // nothing has been expunged yet.
    ASSERT_TRUE(c->store(SequenceSet::single(3), StoreMode::Replace, {"\\Draft", "$NotJunk"}));
    auto stored = t::doveadmFetch(env->conf, user.email, "INBOX");
    ASSERT_EQ(stored.size(), 3u);
    EXPECT_TRUE(stored[0].hasFlag("\\Seen") && stored[0].hasFlag("\\Flagged") && stored[0].hasFlag("$Junk"));
    EXPECT_TRUE(stored[1].hasFlag("\\Seen") && stored[1].hasFlag("$Junk"));
    EXPECT_FALSE(stored[1].hasFlag("\\Flagged"));
    EXPECT_TRUE(stored[2].hasFlag("\\Draft") && stored[2].hasFlag("$NotJunk"));
    EXPECT_FALSE(stored[2].hasFlag("\\Seen"));

    // None of these can be sent as a flag: a space, a parenthesis or a quote would break up the
    // flag list, a lone backslash names nothing, and neither does an empty string. Each must fail
    // as Invalid.
    for (std::string bad : {"two words", "paren(", "\\", "", "quo\"te"}) {
        auto r = c->uidStore(SequenceSet::single(1), StoreMode::Add, {bad});
        ASSERT_FALSE(r) << bad;
        EXPECT_EQ(codeOf(r.error()), ErrorCode::Invalid) << bad;
    }

    // Deleting: \Deleted then EXPUNGE removes exactly the marked messages.
    ASSERT_TRUE(c->uidStore(SequenceSet::single(2), StoreMode::Add, {"\\Deleted"}));
    // A plain EXPUNGE removes whatever is marked \Deleted in the folder; only UID 2 is, so 1 and 3
    // stay.
    ASSERT_TRUE(c->expunge());
    EXPECT_EQ(uidsOf(t::doveadmFetch(env->conf, user.email, "INBOX")), (std::vector<uint32_t>{1, 3}));
    // The client's own count must follow the server's expunge reports without a new SELECT.
    EXPECT_EQ(c->selected()->exists, 2u);
}

TEST_F(ImapTest, MoveUsesMoveAndReportsTheNewUids) {
    for (int i = 0; i < 3; ++i) save("INBOX", t::testMessage("move " + std::to_string(i)));
    auto c = login();
    ASSERT_TRUE(c) << c.error().message;
    // Makes sure the server offers MOVE, since without it the call would take the fallback that
    // the next test covers.
    ASSERT_TRUE(c->hasCapability("MOVE"));
    ASSERT_TRUE(c->select("INBOX"));
    auto moved = c->uidMove(*SequenceSet::parse("1,3"), "Archive");
    ASSERT_TRUE(moved) << moved.error().message;
    EXPECT_FALSE(moved->usedFallback);
    EXPECT_EQ(moved->sourceUids, (std::vector<uint32_t>{1, 3}));
    // Source and target UIDs pair up by position: 1 became 1 and 3 became 2, because Archive was
    // empty and numbers its messages from 1.
    EXPECT_EQ(moved->targetUids, (std::vector<uint32_t>{1, 2}));
    // UIDs mean something only together with the UIDVALIDITY of their folder, so a result with
    // target UIDs has to carry it.
    EXPECT_NE(moved->uidValidity, 0u);
    EXPECT_EQ(uidsOf(t::doveadmFetch(env->conf, user.email, "INBOX")), (std::vector<uint32_t>{2}));
    EXPECT_EQ(t::doveadmFetch(env->conf, user.email, "Archive").size(), 2u);
    EXPECT_EQ(c->selected()->exists, 1u);

    // A copy leaves the original in place, so INBOX still holds its one message afterwards.
    auto copied = c->uidCopy(SequenceSet::single(2), "Trash");
    ASSERT_TRUE(copied) << copied.error().message;
    EXPECT_EQ(copied->targetUids, (std::vector<uint32_t>{1}));
    EXPECT_EQ(t::doveadmFetch(env->conf, user.email, "INBOX").size(), 1u);

    auto nowhere = c->uidMove(SequenceSet::single(2), "No Such Folder");
    ASSERT_FALSE(nowhere);
    EXPECT_EQ(codeOf(nowhere.error()), ErrorCode::Refused);
}

TEST_F(ImapTest, MoveFallsBackToCopyStoreExpungeWithoutMove) {
    // Mail is saved through the configuration of the server that the client logs in to below; the
    // later checks must read through the same one.
    for (int i = 0; i < 3; ++i) save("INBOX", t::testMessage("fallback " + std::to_string(i)), env->nomoveConf);
    // A message flagged \Deleted by someone else must survive: only the moved UIDs are expunged.
    t::doveadmCommand(env->nomoveConf, {"flags", "add", "-u", user.email, "\\Deleted", "mailbox", "INBOX", "uid", "2"});
    auto c = login(env->nomovePort);
    ASSERT_TRUE(c) << c.error().message;
    ASSERT_FALSE(c->hasCapability("MOVE"));
    ASSERT_TRUE(c->select("INBOX"));
    // The fallback copies UIDs 1 and 3, marks the originals \Deleted and expunges just those UIDs.
    // A plain EXPUNGE would also remove UID 2, which was marked beforehand.
    auto moved = c->uidMove(*SequenceSet::parse("1,3"), "Trash");
    ASSERT_TRUE(moved) << moved.error().message;
    EXPECT_TRUE(moved->usedFallback);
    EXPECT_EQ(moved->targetUids, (std::vector<uint32_t>{1, 2}));
    auto inbox = t::doveadmFetch(env->nomoveConf, user.email, "INBOX");
    ASSERT_EQ(uidsOf(inbox), (std::vector<uint32_t>{2}));
    EXPECT_TRUE(inbox[0].hasFlag("\\Deleted"));
    auto trash = t::doveadmFetch(env->nomoveConf, user.email, "Trash");
    ASSERT_EQ(trash.size(), 2u);
    // This depends on the order of steps: marking the originals before copying them would carry
    // \Deleted over into Trash.
    EXPECT_FALSE(trash[0].hasFlag("\\Deleted")) << "the copies are clean";
}

// Without UIDPLUS only a plain EXPUNGE could remove the originals, and it
// would take the bystander along: they stay flagged instead.
TEST_F(ImapTest, MoveWithoutUidplusLeavesTheCopiedOriginalsFlagged) {
    for (int i = 0; i < 3; ++i) save("INBOX", t::testMessage("bare " + std::to_string(i)), env->bareConf);
    t::doveadmCommand(env->bareConf, {"flags", "add", "-u", user.email, "\\Deleted", "mailbox", "INBOX", "uid", "2"});
    auto c = login(env->barePort);
    ASSERT_TRUE(c) << c.error().message;
    // Both must be missing: with MOVE there would be no fallback, and with UIDPLUS the originals
    // could be expunged by UID.
    ASSERT_FALSE(c->hasCapability("MOVE"));
    ASSERT_FALSE(c->hasCapability("UIDPLUS"));
    // This server has no Trash yet, and COPY does not create its target.
    ASSERT_TRUE(c->create("Trash"));
    ASSERT_TRUE(c->select("INBOX"));
    auto moved = c->uidMove(*SequenceSet::parse("1,3"), "Trash");
    ASSERT_TRUE(moved) << moved.error().message;
    EXPECT_TRUE(moved->usedFallback);
    ASSERT_TRUE(c->logout());
    auto inbox = t::doveadmFetch(env->bareConf, user.email, "INBOX");
    ASSERT_EQ(uidsOf(inbox), (std::vector<uint32_t>{1, 2, 3}));
    // UIDs 1 and 3 were marked by the fallback and UID 2 by the other client. All three are still
    // there, so the move reports success although its originals remain in the folder.
    for (const auto& m : inbox) EXPECT_TRUE(m.hasFlag("\\Deleted")) << m.uid;
    EXPECT_EQ(t::doveadmFetch(env->bareConf, user.email, "Trash").size(), 2u);
}

TEST_F(ImapTest, AppendStoresFlagsDateAndCrlfSource) {
    // The same message with both kinds of line ending: the LF form is handed to append, and the
    // CRLF form is what must come back.
    std::string lf = "From: me@example.test\nTo: you@example.test\nSubject: appended\n\nfirst line\nsecond line\n";
    std::string crlf =
        "From: me@example.test\r\nTo: you@example.test\r\nSubject: appended\r\n\r\nfirst line\r\nsecond line\r\n";
    auto c = login();
    ASSERT_TRUE(c) << c.error().message;
    using namespace std::chrono;
    // The time is kept as a UTC instant, with the offset beside it in minutes: 07:08:07 plus 120
    // minutes is 09:08:07.
    auto when = sys_days(year(2024) / 3 / 5) + hours(7) + minutes(8) + seconds(7);  // 09:08:07 at +02:00
    auto appended = c->append("Sent", lf, {"\\Seen", "$Sent"}, InternalDate{when, 120});
    ASSERT_TRUE(appended) << appended.error().message;
    EXPECT_EQ(appended->uid, 1u);
    EXPECT_NE(appended->uidValidity, 0u);

    // APPEND does not select its target, so the folder has to be opened before the new message can
    // be fetched.
    ASSERT_TRUE(c->examine("Sent"));
    FetchItems items = FetchItems::headers();
    items.body = true;
    std::vector<FetchedMessage> got;
    auto n = c->uidFetch(SequenceSet::single(appended->uid), items, [&](std::vector<FetchedMessage>& chunk) {
        for (auto& m : chunk) got.push_back(std::move(m));
        return true;
    });
    ASSERT_TRUE(n) << n.error().message;
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(*got[0].body, crlf);
    // The size counts the converted text: six lines, each one byte longer than in the LF form.
    EXPECT_EQ(got[0].size, static_cast<uint32_t>(crlf.size()));
    ASSERT_TRUE(got[0].internalDate);
    // The instant and the offset are checked apart: time alone would still match if the +02:00 had
    // been lost on the way.
    EXPECT_EQ(got[0].internalDate->time, when);
    EXPECT_EQ(got[0].internalDate->rfc3339(), "2024-03-05T09:08:07+02:00");
    EXPECT_TRUE(got[0].hasFlag("\\Seen"));
    EXPECT_TRUE(got[0].hasFlag("$Sent"));
    EXPECT_EQ(got[0].envelope->subject, "appended");

    // The other variant: text that already has CRLF, no flags, and a date without an offset.
    auto utc = c->append("Drafts", crlf, {}, InternalDate::utc(when));
    ASSERT_TRUE(utc) << utc.error().message;

    // The server refuses a missing folder. The NOOP after it succeeds only if no part of the
    // message is left on the connection to be read as a command.
    auto missing = c->append("No Such Folder", crlf);
    ASSERT_FALSE(missing);
    EXPECT_EQ(codeOf(missing.error()), ErrorCode::Refused);
    EXPECT_TRUE(c->noop());
}
