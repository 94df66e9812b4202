// LIST, STATUS, SELECT and EXAMINE against the test Dovecot.
#include "imap_fixture.h"

#include <algorithm>

using namespace quillmar::imap;
using quillmar::imap::testing::ImapTest;
namespace t = quillmar::test;

namespace {

// Compares the decoded name exactly. The result points into boxes, so it is valid only while that
// vector lives unchanged; nullptr means the name was not listed.
const MailboxInfo* find(const std::vector<MailboxInfo>& boxes, const std::string& name) {
    auto it = std::find_if(boxes.begin(), boxes.end(), [&](auto& b) { return b.name == name; });
    return it == boxes.end() ? nullptr : &*it;
}

}  // namespace

TEST_F(ImapTest, ListGivesAttributesSpecialUseAndDecodedNames) {
    auto c = login();
    ASSERT_TRUE(c) << c.error().message;
    // Only the child is created. The server then lists "Projekte" as well, as a mere parent that
    // cannot be opened, which the checks on parent rely on.
    ASSERT_TRUE(c->create("Projekte/Café ☕"));
    auto boxes = c->list();
    ASSERT_TRUE(boxes) << boxes.error().message;

    // The name went out in modified UTF-7: the server stored what was meant.
    auto onServer = t::doveadmMailboxes(env->conf, user.email);
    // Asking the server directly matters: an encoder and decoder with the same mistake would still
    // agree with each other in the client's own list.
    EXPECT_NE(std::find(onServer.begin(), onServer.end(), "Projekte/Café ☕"), onServer.end());

    const auto* cafe = find(*boxes, "Projekte/Café ☕");
    ASSERT_NE(cafe, nullptr);
    // rawName keeps the form used on the wire. é is U+00E9, whose 16 bits give AOk in base64, and
    // ☕ is U+2615, which gives JhU; each stands between & and -, while the space is sent as it is.
    EXPECT_EQ(cafe->rawName, "Projekte/Caf&AOk- &JhU-");
    EXPECT_EQ(cafe->delimiter, '/');
    EXPECT_TRUE(cafe->selectable());
    EXPECT_TRUE(cafe->hasAttribute("\\HasNoChildren"));

    const auto* parent = find(*boxes, "Projekte");
    ASSERT_NE(parent, nullptr);
    EXPECT_TRUE(parent->hasAttribute("\\Noselect"));
    EXPECT_TRUE(parent->hasAttribute("\\HasChildren"));
    EXPECT_FALSE(parent->selectable());

    // An empty use marks a folder without a special role, for which specialUse() must return an
    // empty string.
    struct Role {
        const char* name;
        const char* use;
    } roles[] = {{"Sent", "\\Sent"},   {"Drafts", "\\Drafts"},   {"Junk", "\\Junk"},
                 {"Trash", "\\Trash"}, {"Archive", "\\Archive"}, {"INBOX", ""}};
    for (const auto& r : roles) {
        const auto* b = find(*boxes, r.name);
        ASSERT_NE(b, nullptr) << r.name;
        EXPECT_EQ(b->specialUse(), r.use) << r.name;
        // INBOX has no role here, so there is no attribute to look for.
        if (*r.use) {
            EXPECT_TRUE(b->hasAttribute(r.use)) << r.name;
        }
        // This means most for "Sent", which does carry \Sent: a comparison that ignored case would
        // find it there.
        EXPECT_FALSE(b->hasAttribute("\\sent")) << "exact matching is case-sensitive";
        EXPECT_TRUE(b->selectable()) << r.name;
    }

    // "%" matches within one level only and the pattern includes the delimiter, so the child is
    // found but "Projekte" itself is not.
    auto pattern = c->list("", "Projekte/%");
    ASSERT_TRUE(pattern) << pattern.error().message;
    ASSERT_EQ(pattern->size(), 1u);
    EXPECT_EQ((*pattern)[0].name, "Projekte/Café ☕");
}

TEST_F(ImapTest, StatusSelectAndExamineReportTheFolderState) {
    for (int i = 0; i < 3; ++i) save("INBOX", t::testMessage("status " + std::to_string(i)));
    // A chosen value shows that the number really comes from the server and is the same through
    // STATUS and SELECT.
    t::doveadmCommand(env->conf, {"mailbox", "update", "-u", user.email, "--uid-validity", "777", "INBOX"});
    auto c = login();
    ASSERT_TRUE(c) << c.error().message;

    // These two are asked for on top of the defaults, which already cover the message count,
    // UIDNEXT and UIDVALIDITY checked below. An item not asked for, such as recent, stays unset.
    StatusItems items;
    items.unseen = true;
    items.highestModSeq = true;
    auto st = c->status("INBOX", items);
    ASSERT_TRUE(st) << st.error().message;
    EXPECT_EQ(st->messages, 3u);
    EXPECT_EQ(st->uidNext, 4u);
    EXPECT_EQ(st->uidValidity, 777u);
    EXPECT_EQ(st->unseen, 3u);
    ASSERT_TRUE(st->highestModSeq);
    EXPECT_FALSE(st->recent) << "not asked";

    auto sel = c->select("INBOX");
    ASSERT_TRUE(sel) << sel.error().message;
    EXPECT_EQ(sel->name, "INBOX");
    EXPECT_FALSE(sel->readOnly);
    EXPECT_EQ(sel->exists, 3u);
    EXPECT_EQ(sel->uidNext, 4u);
    EXPECT_EQ(sel->uidValidity, 777u);
    // This is a sequence number, not a count: no message has been read, so the first unseen one is
    // number 1.
    EXPECT_EQ(sel->firstUnseen, 1u);
    ASSERT_TRUE(sel->highestModSeq);
    // Modification sequences only grow, so the later SELECT may report the same value or a higher
    // one.
    EXPECT_GE(*sel->highestModSeq, *st->highestModSeq);
    EXPECT_NE(std::find(sel->flags.begin(), sel->flags.end(), "\\Seen"), sel->flags.end());
    // "\*" among the permanent flags means that clients may create new keywords in this folder.
    EXPECT_NE(std::find(sel->permanentFlags.begin(), sel->permanentFlags.end(), "\\*"), sel->permanentFlags.end());

    // Opening another folder replaces the selected one without a CLOSE in between; selected() must
    // follow to "Sent".
    auto ex = c->examine("Sent");
    ASSERT_TRUE(ex) << ex.error().message;
    EXPECT_TRUE(ex->readOnly);
    EXPECT_EQ(ex->exists, 0u);
    EXPECT_EQ(c->selected()->name, "Sent");
    ASSERT_TRUE(c->close());
    EXPECT_FALSE(c->selected());
}

TEST_F(ImapTest, RefusalsCarryTheServerTextAndLeaveTheSessionUsable) {
    auto c = login();
    ASSERT_TRUE(c) << c.error().message;
    auto sel = c->select("Nope");
    ASSERT_FALSE(sel);
    EXPECT_EQ(codeOf(sel.error()), ErrorCode::Refused);
    EXPECT_NE(sel.error().message.find("Mailbox doesn't exist"), std::string::npos) << sel.error().message;
    // A failed SELECT leaves no folder selected, so the client must not report one.
    EXPECT_FALSE(c->selected());

    auto st = c->status("Nope");
    ASSERT_FALSE(st);
    EXPECT_EQ(codeOf(st.error()), ErrorCode::Refused);

    ASSERT_TRUE(c->create("Scratch"));
    auto again = c->create("Scratch");
    ASSERT_FALSE(again);
    EXPECT_EQ(codeOf(again.error()), ErrorCode::Refused);
    ASSERT_TRUE(c->deleteMailbox("Scratch"));

    // The byte 0xff cannot occur in UTF-8, so the name cannot be encoded and the error is the
    // client's own Invalid, not the server's Refused. The escape ends at the space; a hex digit
    // straight after it would be read as part of the number.
    auto bad = c->create("bad\xff name");
    ASSERT_FALSE(bad);
    EXPECT_EQ(codeOf(bad.error()), ErrorCode::Invalid);
    // After five failed calls a plain command still gets its answer, so requests and replies have
    // not fallen out of step.
    EXPECT_TRUE(c->noop());
}

// Leaving a read-write folder must not expunge what another client marked
// \Deleted, which CLOSE would.
TEST_F(ImapTest, UnselectLeavesDeletedMessagesInPlace) {
    for (int i = 0; i < 2; ++i) save("INBOX", t::testMessage("kept " + std::to_string(i)));
    t::doveadmCommand(env->conf, {"flags", "add", "-u", user.email, "\\Deleted", "mailbox", "INBOX", "uid", "1"});
    auto c = login();
    ASSERT_TRUE(c) << c.error().message;
    ASSERT_TRUE(c->select("INBOX"));
    // Now one message is marked by another client and one by this session. In a folder opened
    // read-write, CLOSE would remove both.
    ASSERT_TRUE(c->uidStore(SequenceSet::single(2), StoreMode::Add, {"\\Deleted"}));
    auto r = c->unselect();
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_FALSE(c->selected());
    // The session goes on as after CLOSE: another folder opens, commands run.
    ASSERT_TRUE(c->select("Trash"));
    ASSERT_TRUE(c->unselect());
    ASSERT_TRUE(c->logout());
    // Counted after the logout, so an expunge at any point of the session would show.
    EXPECT_EQ(t::doveadmFetch(env->conf, user.email, "INBOX").size(), 2u);

    auto bare = login(env->barePort);
    ASSERT_TRUE(bare) << bare.error().message;
    ASSERT_TRUE(bare->select("INBOX"));
    // Without the extension the call fails with Unsupported instead of turning to CLOSE, which
    // would expunge marked messages.
    auto refused = bare->unselect();
    ASSERT_FALSE(refused);
    EXPECT_EQ(codeOf(refused.error()), ErrorCode::Unsupported);
}
