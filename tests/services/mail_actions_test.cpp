// The mailbox's actions on both engines: each change and its queued IMAP
// change land together or not at all, and only a change that landed is
// announced.
#include "services/mail_actions.h"

#include "db/labels.h"
#include "db/store_fixture.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <atomic>
#include <functional>
#include <latch>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace quillmar::services {
namespace {

// The outcome without its value.
template <class T>
Result<void> done(const Result<T>& r) {
    // The error is passed on unchanged, so its kind and message can still be checked. Dropping the
    // value lets calls with different value types share one table or one conditional expression.
    if (!r) return std::unexpected(r.error());
    return {};
}

const std::string kAnn = "ann@example.com";
const std::string kBob = "bob@example.com";

// The mutex is needed because the test with several threads publishes from all of them into this
// one list.
struct Recorded {
    std::mutex mu;
    std::vector<nlohmann::json> events;  // the data of each labels_changed, "to" added
};

class MailActionsTest : public test::StoreTest {
protected:
    void SetUp() override {
        StoreTest::SetUp();
        if (HasFatalFailure()) return;
        for (const auto& who : {kAnn, kBob}) {
            addUser(who);
            ASSERT_TRUE(db::ensureSystemLabels(db(), who));
        }
        // The sink captures this fixture, so it may be used only while the fixture lives. Data
        // arrives as const, hence the copy before the recipient is added. Events of other types
        // are ignored, and the counts in the tests cover labels_changed alone.
        sink_ = sync::sinkOf([this](const std::string& to, const std::string& type, const nlohmann::json& data) {
            std::lock_guard lock(recorded_.mu);
            auto d = data;
            d["to"] = to;
            if (type == "labels_changed") recorded_.events.push_back(d);
        });
    }

    // The acting mailbox is fixed when the object is built. The sink is dereferenced here, so this
    // must not be called before SetUp has assigned it.
    MailActions actions(const std::string& as = kAnn) { return MailActions({db(), *sink_}, as); }

    // Plants a message with plain SQL, so that nothing is queued or announced by the setup and the
    // tests can expect both lists to start empty. The flags row starts with the table's defaults
    // and the label files the message in the owner's inbox. The counter gives each message its own
    // Message-ID, beginning with <1@t>.
    int64_t addMessage(const std::string& owner, const std::string& from = "Carol <carol@example.com>") {
        int64_t id = mustExec("INSERT INTO messages (email, message_id, subject, from_address) VALUES (?, ?, ?, ?)",
                              {owner, "<" + std::to_string(++seq_) + "@t>", "Hello", from})
                         .lastInsertId;
        mustExec("INSERT INTO message_flags (email, message_id) VALUES (?, ?)", {owner, id});
        mustExec("INSERT INTO message_labels (email, message_id, label_id) VALUES (?, ?, ?)",
                 {owner, id, labelID(owner, "inbox")});
        return id;
    }

    // The queued IMAP changes as "op [ids] flag".
    std::vector<std::string> queued() {
        // Ordering by id gives the order in which changes were queued, which the tests compare as
        // a whole sequence. A star on message 7 reads as "set_flagged [7] true"; moves carry
        // false.
        auto rows = db().select<std::string, std::string, bool>(
            "SELECT op, message_ids, bool_val FROM imap_outbox ORDER BY id", {});
        EXPECT_TRUE(rows) << rows.error().message;
        std::vector<std::string> out;
        if (rows)
            for (auto& [op, ids, flag] : *rows) out.push_back(op + " " + ids + (flag ? " true" : " false"));
        return out;
    }

    // Returns a copy made under the lock, so callers can walk the list while the sink is free to
    // add to it.
    std::vector<nlohmann::json> events() {
        std::lock_guard lock(recorded_.mu);
        return recorded_.events;
    }

    // A column name cannot be bound as a parameter, so it is joined into the text; callers pass
    // literals. A failed query, a missing row and a stored false all come back as false, so a
    // false answer does not prove that the row exists.
    bool flag(const std::string& column, int64_t id) {
        auto v = db().scalar<bool>("SELECT " + column + " FROM message_flags WHERE message_id = ?", {id});
        return v && *v && **v;
    }

    Recorded recorded_;
    sync::EventSinkRef sink_;
    int seq_ = 0;
};

TEST_P(MailActionsTest, EachChangeQueuesItsImapChangeAndIsAnnounced) {
    int64_t id = addMessage(kAnn);
    // The action is the name that is announced, which need not be the method's own: trash
    // announces delete, and toggleStar announces star whichever way it flips.
    struct Case {
        std::string action;
        std::function<Result<void>(MailActions&)> run;
        std::string queued;
    };
    const std::string ids = "[" + std::to_string(id) + "]";
    // The rows run in order on one message and build on each other: the first star sets the flag
    // and the second clears it again. Moving a row can change the values expected after it.
    std::vector<Case> cases = {
        {"star", [&](MailActions& a) { return done(a.toggleStar(id)); }, "set_flagged " + ids + " true"},
        {"star", [&](MailActions& a) { return done(a.toggleStar(id)); }, "set_flagged " + ids + " false"},
        {"mark_read", [&](MailActions& a) { return a.markRead(id, true); }, "set_seen " + ids + " true"},
        {"archive", [&](MailActions& a) { return a.archive(id); }, "move_to_archive " + ids + " false"},
        {"delete", [&](MailActions& a) { return a.trash(id); }, "move_to_trash " + ids + " false"},
        {"mark_read", [&](MailActions& a) { return a.markReadAll(std::vector<int64_t>{id}, false); },
         "set_seen " + ids + " false"},
    };
    auto a = actions();
    std::vector<std::string> expectQueued;
    for (size_t i = 0; i < cases.size(); ++i) {
        auto r = cases[i].run(a);
        ASSERT_TRUE(r) << cases[i].action << ": " << r.error().message;
        expectQueued.push_back(cases[i].queued);
        // The whole queue is compared after each step, not just its newest entry. After the third
        // step it must hold exactly three changes, so a duplicate or a lost one shows up at the
        // step that caused it.
        EXPECT_EQ(queued(), expectQueued) << "after " << cases[i].action;
        auto seen = events();
        ASSERT_EQ(seen.size(), i + 1);
        EXPECT_EQ(seen.back()["action"], cases[i].action);
        EXPECT_EQ(seen.back()["messageIds"], nlohmann::json::array({id}));
        EXPECT_EQ(seen.back()["email"], kAnn);
        EXPECT_EQ(seen.back()["to"], kAnn);
    }
    // The two toggles cancel out, while the archived flag set by archive is still there after the
    // message has gone to trash.
    EXPECT_FALSE(flag("is_starred", id));
    EXPECT_TRUE(flag("is_archived", id));
}

TEST_P(MailActionsTest, AMessageOfAnotherMailboxIsNotFoundAndNothingHappens) {
    // The message really exists, in Bob's mailbox, so NotFound here comes from ownership and not
    // from a bad id.
    int64_t bobs = addMessage(kBob);
    auto a = actions(kAnn);
    auto star = a.toggleStar(bobs);
    ASSERT_FALSE(star);
    EXPECT_TRUE(star.error().is(ErrorKind::NotFound)) << star.error().message;
    auto spam = a.markSpam(bobs);
    ASSERT_FALSE(spam);
    EXPECT_TRUE(spam.error().is(ErrorKind::NotFound)) << spam.error().message;
    EXPECT_FALSE(flag("is_starred", bobs));
    EXPECT_TRUE(queued().empty());
    EXPECT_TRUE(events().empty());
}

TEST_P(MailActionsTest, AChangeWhoseImapChangeCannotBeQueuedIsUndoneAndNotAnnounced) {
    int64_t id = addMessage(kAnn);
    // Without the outbox table the queueing step has to fail while the message itself is intact.
    // If the two writes were not one transaction, the flags checked below would keep the change.
    // The queued helper cannot be used from here on, since it reads the dropped table.
    mustExec("DROP TABLE imap_outbox");
    auto a = actions();
    auto star = a.toggleStar(id);
    ASSERT_FALSE(star);
    EXPECT_FALSE(star.error().is(ErrorKind::NotFound)) << "a database error is no missing message";
    ASSERT_FALSE(a.archiveAll(std::vector<int64_t>{id}));
    EXPECT_FALSE(flag("is_starred", id));
    EXPECT_FALSE(flag("is_archived", id));
    EXPECT_TRUE(events().empty());
}

// Toggles of one message that meet each other each flip what the one before
// left: the stored flag ends where the count of toggles says, every toggle
// queues the value it stored, so the queued changes alternate and the last
// one is the stored value, and the answers are as many stars as unstars.
TEST_P(MailActionsTest, TogglesThatMeetEachFlipTheValueTheOneBeforeLeft) {
    int64_t id = addMessage(kAnn);
    constexpr int kThreads = 4;
    constexpr int kEach = 15;
    std::atomic<int> stars{0}, unstars{0}, failures{0};
    // Each thread reports in and then waits until all four have, so the toggles overlap instead of
    // one thread finishing before the next begins.
    std::latch start(kThreads);
    {
        // A jthread joins in its destructor, so leaving this block waits for all toggles before
        // the counts are read. The latch and the counters are declared outside it and therefore
        // outlive the threads that use them.
        std::vector<std::jthread> threads;
        for (int i = 0; i < kThreads; ++i)
            threads.emplace_back([&] {
                auto a = actions();
                start.arrive_and_wait();
                for (int n = 0; n < kEach; ++n) {
                    // Failures are counted and checked after the join, because an ASSERT inside
                    // the lambda would leave only that lambda and not the test.
                    auto r = a.toggleStar(id);
                    if (!r) ++failures;
                    else if (*r) ++stars;
                    else ++unstars;
                }
            });
    }
    ASSERT_EQ(failures.load(), 0);
    const int total = kThreads * kEach;
    // The message starts unstarred, so odd-numbered toggles star it and even ones unstar it. Four
    // threads with 15 toggles each make 60: 30 stars, 30 unstars and a flag that ends false.
    // Rounding up gives the extra star if the total is ever odd.
    EXPECT_EQ(stars.load(), (total + 1) / 2);
    EXPECT_EQ(unstars.load(), total / 2);
    EXPECT_EQ(flag("is_starred", id), total % 2 == 1);
    auto jobs = queued();
    ASSERT_EQ(jobs.size(), size_t(total));
    const std::string ids = "[" + std::to_string(id) + "]";
    // Job 0 must be true, job 1 false, and so on to job 59, which is false like the stored flag.
    // Two equal neighbours would mean that two toggles had read the same old value.
    for (size_t i = 0; i < jobs.size(); ++i)
        ASSERT_EQ(jobs[i], "set_flagged " + ids + (i % 2 == 0 ? " true" : " false")) << "job " << i;
}

TEST_P(MailActionsTest, SpamNeedsASenderAddress) {
    // The sender is a bare word with no address in it, which leaves markSpam nothing to act on.
    // The request is refused as invalid, not as a missing message.
    int64_t id = addMessage(kAnn, "undisclosed");
    auto r = actions().markSpam(id);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().is(ErrorKind::Invalid));
    EXPECT_EQ(r.error().message, "Could not determine sender email");
    EXPECT_TRUE(events().empty());
}

TEST_P(MailActionsTest, LabelsRefuseBadColoursParentsAndCycles) {
    auto a = actions();
    auto top = a.createLabel({0, "Top", "#112233", std::nullopt});
    ASSERT_TRUE(top) << top.error().message;
    auto child = a.createLabel({0, "Child", "#112233", *top});
    ASSERT_TRUE(child) << child.error().message;
    // Gives the table an id that exists but belongs to another mailbox, so the refusal of that
    // parent rests on its owner.
    auto bobs = actions(kBob).createLabel({0, "Bob's", "#112233", std::nullopt});
    ASSERT_TRUE(bobs);
    const size_t announced = events().size();
    EXPECT_EQ(announced, 3u);

    // An id of 0 makes the row a creation; any other id makes it an update of that label. Child
    // already hangs under Top, so moving Top under Child would close a loop, just as making Top
    // its own parent would.
    struct Case {
        const char* what;
        LabelInput label;
        const char* message;
    } cases[] = {
        {"colour word", {0, "New", "red", std::nullopt}, "Invalid color"},
        {"short colour", {0, "New", "#123", std::nullopt}, "Invalid color"},
        {"another mailbox's parent", {0, "New", "#123456", *bobs}, "Invalid parent label"},
        {"its own parent", {*top, "Top", "#123456", *top}, "Invalid parent label"},
        {"under its own child", {*top, "Top", "#123456", *child}, "Invalid parent label"},
        {"no name", {0, "", "#123456", std::nullopt}, "Name is required"},
    };
    for (const auto& c : cases) {
        // Both branches must have the same type, so done drops the new id that createLabel
        // returns.
        auto r = c.label.id ? a.updateLabel(c.label) : done(a.createLabel(c.label));
        ASSERT_FALSE(r) << c.what;
        EXPECT_TRUE(r.error().is(ErrorKind::Invalid)) << c.what << ": " << r.error().message;
        EXPECT_EQ(r.error().message, c.message) << c.what;
    }
    EXPECT_EQ(events().size(), announced);
    auto labels = db::getLabels(db(), kAnn);
    ASSERT_TRUE(labels);
    for (const auto& l : *labels) {
        if (l.id == *top) {
            EXPECT_FALSE(l.parentID) << "the refused moves left Top at the top";
        }
    }
}

QM_ON_BOTH_ENGINES(MailActionsTest);

}  // namespace
}  // namespace quillmar::services
