// The scheduled-send worker end to end: rows in the store (both engines),
// submission to the test aiosmtpd, the Sent copy handed to a recorder.
#include "scheduler/worker.h"
#include "db/scheduled_mail.h"
#include "db/store_fixture.h"
#include "smtp/fake_server.h"
#include "support/dovecot.h"
#include "support/smtp.h"
#include "support/wait.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <functional>
#include <mutex>

using namespace quillmar;
using namespace std::chrono_literals;

namespace {

// Rounded down to whole seconds, so the result may lie up to a second behind the clock: now() + 2s
// is really between one and two seconds ahead.
sql::Time now() { return std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now()); }

// Records every Sent-folder append; fails them when told to.
struct AppendRecorder {
    struct Call {
        std::string email, password, raw;
    };
    // Guards calls, which the hook fills from the worker's side while a test polls size().
    std::mutex mu;
    std::vector<Call> calls;
    bool failing = false;

    // The returned function keeps a pointer to this recorder, so the recorder must outlive each
    // worker it is given to. As a member of the fixture it does: the workers are locals of the
    // test bodies.
    scheduler::AppendToSent hook() {
        return [this](const std::string& email, const std::string& password, const config::Config&,
                      std::string_view raw) -> Result<void> {
            std::lock_guard lock(mu);
            // Recorded before the failure is returned, so size() counts failed attempts too. The
            // raw text is copied because the view is good only for the call.
            calls.push_back({email, password, std::string(raw)});
            if (failing) return fail("imap append: NO [OVERQUOTA] Quota exceeded");
            return {};
        };
    }
    size_t size() {
        std::lock_guard lock(mu);
        return calls.size();
    }
    size_t of(const std::string& email) {
        std::lock_guard lock(mu);
        return static_cast<size_t>(
            std::count_if(calls.begin(), calls.end(), [&](const Call& c) { return c.email == email; }));
    }
    void clear() {
        std::lock_guard lock(mu);
        calls.clear();
    }
};

// A header's value in a message as submitted; "" when it has none.
std::string headerOf(const std::string& message, const std::string& name) {
    // Cuts off the body at the blank line and puts a line break on both sides of the head. The
    // first header can then be found like any other and the last one has an end. With the break as
    // part of the key, "Date" does not match inside "X-Date: ".
    std::string head = "\r\n" + message.substr(0, message.find("\r\n\r\n")) + "\r\n";
    std::string key = "\r\n" + name + ": ";
    size_t at = head.find(key);
    if (at == std::string::npos) return "";
    at += key.size();
    // Reads up to the end of that line, so of a folded header just the first line is returned.
    return head.substr(at, head.find("\r\n", at) - at);
}

class SchedulerTest : public test::StoreTest {
protected:
    const test::SmtpEnv& smtpEnv = test::requireSmtp();
    AppendRecorder appends;
    test::LogCapture log;

    void SetUp() override {
        StoreTest::SetUp();
        // A fatal failure in the base class ends only its own function, so without this check the
        // set-up would carry on with what is half prepared.
        if (HasFatalFailure()) return;
        // Replaces the SMTP server alone; the IMAP settings are passed back as they were.
        cfg_.setMailServers(cfg_.imapServer(), {smtpEnv.host, smtpEnv.starttlsPort, true});
    }
    void TearDown() override {
        // The flag belongs to no fixture object, so a test that fails while it is set would leave
        // it on for the next ones.
        db::setMaintenance(false);
        StoreTest::TearDown();
    }

    // An account whose stored password the SMTP server accepts.
    std::string account(const std::string& prefix, const std::string& password = "") {
        // A fresh address for each account lets a test count its own messages by sender on a
        // server that other tests use as well.
        std::string email = test::uniqueSmtpAddress(prefix);
        // An empty password argument stands for the one the SMTP server accepts.
        auto stored = cfg_.encryptPassword(password.empty() ? smtpEnv.password : password);
        EXPECT_TRUE(stored);
        mustExec("INSERT INTO users (email, encrypted_password) VALUES (?, ?)", {email, stored ? *stored : ""});
        return email;
    }

    int64_t schedule(const std::string& owner, sql::Time at, std::vector<std::string> to,
                     const std::string& subject = "Scheduled", std::vector<std::string> bcc = {}) {
        // Returns 0 when the row could not be created. The check is a non-fatal one because a
        // fatal assertion cannot be used in a function that returns a value.
        auto id = db::createScheduledEmail(db(), owner, to, std::nullopt, bcc, subject, "Sent later.\n", "", at);
        EXPECT_TRUE(id) << id.error().message;
        return id ? *id : 0;
    }

    std::unique_ptr<scheduler::Worker> worker(const std::string& node = "node-a:1",
                                              std::chrono::milliseconds interval = 50ms,
                                              const std::function<void(scheduler::WorkerOptions&)>& tune = {}) {
        scheduler::WorkerOptions o;
        o.node = node;
        o.interval = interval;
        o.sender.caFile = smtpEnv.caFile;
        o.sender.replyTimeout = 10s;
        // Runs after the defaults are set, so a test can override any of them. The worker is
        // returned unstarted.
        if (tune) tune(o);
        return std::make_unique<scheduler::Worker>(cfg_, appends.hook(), o);
    }

    std::string status(int64_t id) {
        // There are two layers to open: the query may fail, or it may find no row. Both read as
        // "(none)", which settled() does not take for an end state.
        auto s = db().scalar<std::string>("SELECT status FROM scheduled_emails WHERE id = ?", {id});
        return s && *s ? **s : "(none)";
    }
    std::string error(int64_t id) {
        // One layer more than for the status, as the column itself may be NULL. A failed query, a
        // missing row and a NULL all give an empty text.
        auto s = db().scalar<std::optional<std::string>>("SELECT error FROM scheduled_emails WHERE id = ?", {id});
        return s && *s && **s ? ***s : "";
    }
    bool settled(const std::vector<int64_t>& ids) {
        for (auto id : ids) {
            // A message that is "pending" or "sending" keeps the wait going. Callers must still
            // check which of the two end states was reached.
            auto s = status(id);
            if (s != "sent" && s != "failed") return false;
        }
        return true;
    }
    // Waits until the worker has run `n` more ticks. A tick may wait out a
    // statement the loaded test server holds up (the 30 s read timeout).
    static void waitTicks(scheduler::Worker& w, uint64_t n) {
        // Fixed once at the call: with 7 ticks done and n = 3 the wait ends at 10.
        uint64_t target = w.ticks() + n;
        ASSERT_TRUE(test::eventually([&] { return w.ticks() >= target; }, 60s));
    }
};

TEST_P(SchedulerTest, AMessageScheduledAheadIsSentOnceWhenDueAndCopiedToSent) {
    auto owner = account("owner");
    const auto& dovecot = test::requireDovecot();
    auto to = test::freshDovecotUser("sched").email, bcc = test::uniqueSmtpAddress("bcc");
    // Far enough ahead that the worker is already ticking and the message can still be seen as
    // "pending" below.
    auto due = now() + 2s;
    int64_t id = schedule(owner, due, {to}, "Später — pünktlich", {bcc});
    auto w = worker();
    w->start();
    EXPECT_EQ(status(id), "pending");
    ASSERT_TRUE(test::eventually([&] { return status(id) == "sent"; }, 20s)) << status(id) << " " << error(id);
    // Needs a wait of its own, since the Sent copy is made after the status has been recorded.
    ASSERT_TRUE(test::eventually([&] { return appends.size() == 1; }));
    waitTicks(*w, 5);  // later ticks find nothing more to send

    auto messages = test::smtpMessagesFrom(owner);
    ASSERT_EQ(messages.size(), 1u);
    // The blind copy's address is one of the envelope's recipients, after the visible one.
    EXPECT_EQ(messages[0].rcpts, (std::vector<std::string>{to, bcc}));
    ASSERT_EQ(appends.size(), 1u);
    EXPECT_EQ(appends.calls[0].email, owner);
    EXPECT_EQ(appends.calls[0].password, smtpEnv.password);
    EXPECT_EQ(appends.calls[0].raw, messages[0].content) << "the Sent copy is the message submitted";
    // The row must show a sending time no earlier than the due time, and no error.
    EXPECT_EQ(count("scheduled_emails", "id = ? AND sent_at >= ? AND error IS NULL", {id, due}), 1);
    // The server hands it on: it arrives in the recipient's inbox, once.
    ASSERT_TRUE(test::eventually([&] { return test::doveadmFetch(dovecot.conf, to, "INBOX").size() == 1; }, 10s));
    EXPECT_TRUE(log.contains("[scheduler] processing scheduled email #" + std::to_string(id) + ": to=[" + to +
                             "] subject=\"Später — pünktlich\""));
    EXPECT_TRUE(log.contains("[scheduler] email #" + std::to_string(id) + " sent successfully"));
    w->stop(5s);
    EXPECT_TRUE(log.contains("[scheduler] worker shutting down"));
    EXPECT_TRUE(log.contains("[scheduler] worker stopped gracefully"));
}

TEST_P(SchedulerTest, EachFailureIsRecordedAndTheBatchGoesOn) {
    auto good = account("good"), refusedOwner = account("refusing"), badKey = account("badkey");
    // Puts a text in place of the stored password that cannot be decrypted, so this message fails
    // before anything is submitted.
    mustExec("UPDATE users SET encrypted_password = 'not-a-stored-password' WHERE email = ?", {badKey});
    auto refused = test::uniqueSmtpAddress("refused");
    auto past = now() - 10s;
    // The due times lie a second apart with the two failing messages first, so the good one shows
    // that the batch went on after them.
    int64_t undecryptable = schedule(badKey, past - 2s, {test::uniqueSmtpAddress("to")});
    int64_t refusedID = schedule(refusedOwner, past - 1s, {refused});
    int64_t goodID = schedule(good, past, {test::uniqueSmtpAddress("to")});
    // Makes the copy to Sent fail for the good message too, which must not touch its status.
    appends.failing = true;

    auto w = worker();
    w->start();
    ASSERT_TRUE(test::eventually([&] { return settled({undecryptable, refusedID, goodID}); }, 20s));
    EXPECT_EQ(status(undecryptable), "failed");
    EXPECT_TRUE(error(undecryptable).starts_with("decrypt password: ")) << error(undecryptable);
    EXPECT_EQ(status(refusedID), "failed");
    EXPECT_TRUE(error(refusedID).starts_with("smtp RCPT TO " + refused + " failed: 550 ")) << error(refusedID);
    EXPECT_EQ(status(goodID), "sent") << "a failed append never changes the state";
    // The append follows the recorded status, so its log line may come later than the settled
    // state and has to be waited for.
    ASSERT_TRUE(test::eventually([&] {
        return log.contains("[scheduler] email #" + std::to_string(goodID) +
                            ": failed to append to Sent: imap append: NO [OVERQUOTA] Quota exceeded");
    }));
    EXPECT_TRUE(log.contains("[scheduler] email #" + std::to_string(refusedID) + " failed: smtp RCPT TO"));
    EXPECT_EQ(test::smtpMessagesFrom(good).size(), 1u);
    EXPECT_TRUE(test::smtpMessagesFrom(refusedOwner).empty());
}

TEST_P(SchedulerTest, NothingIsClaimedWhileTheDatabaseIsBeingSwitched) {
    auto owner = account("maint");
    int64_t id = schedule(owner, now() - 1s, {test::uniqueSmtpAddress("to")});
    // Set before the worker starts, so that not even its first tick can claim the message, which
    // is already due.
    db::setMaintenance(true);
    auto w = worker();
    w->start();
    // The worker goes on ticking during the switch and merely claims nothing, which is why the
    // same worker can send the message once the flag is cleared.
    waitTicks(*w, 4);
    EXPECT_EQ(status(id), "pending");
    db::setMaintenance(false);
    ASSERT_TRUE(test::eventually([&] { return status(id) == "sent"; }, 20s));
}

TEST_P(SchedulerTest, TwoNodesSendEachMessageOnce) {
    std::vector<int64_t> ids;
    std::vector<std::string> owners;
    for (int i = 0; i < 6; ++i) {
        // One account for each message, so that a second submission can be traced to its message
        // by the sender.
        owners.push_back(account("pair"));
        // Due a little later, so both workers are running by the time there is something to claim.
        ids.push_back(schedule(owners.back(), now() + 1s, {test::uniqueSmtpAddress("to")}));
    }
    auto a = worker("node-a:1", 20ms), b = worker("node-b:1", 20ms);
    a->start();
    b->start();
    ASSERT_TRUE(test::eventually([&] { return settled(ids); }, 30s));
    // Further ticks on both nodes give a repeated submission the time to show before the counts
    // are taken.
    waitTicks(*a, 3);
    waitTicks(*b, 3);
    for (size_t i = 0; i < ids.size(); ++i) {
        EXPECT_EQ(status(ids[i]), "sent");
        EXPECT_EQ(test::smtpMessagesFrom(owners[i]).size(), 1u) << owners[i];
    }
    ASSERT_TRUE(test::eventually([&] { return appends.size() == ids.size(); }));
}

TEST_P(SchedulerTest, AStartingNodeResumesItsOwnInterruptedSendsOnly) {
    auto owner = account("resume");
    int64_t mine = schedule(owner, now() - 5s, {test::uniqueSmtpAddress("to")}, "mine");
    int64_t theirs = schedule(owner, now() - 5s, {test::uniqueSmtpAddress("to")}, "theirs");
    // Stands in for a run that was cut off: both messages are claimed under the node's name but
    // never sent. The lease of an hour cannot run out during the test, so an expired claim is no
    // reason for what follows.
    auto claimed = db::claimDueScheduledEmails(db(), "node-a:1", now(), 3600s);
    ASSERT_TRUE(claimed);
    ASSERT_EQ(claimed->size(), 2u);
    mustExec("UPDATE scheduled_emails SET claimed_by = 'node-b:1' WHERE id = ?", {theirs});

    auto w = worker("node-a:1");  // the same node, started again
    w->start();
    // Checked without a wait, so the requeueing has to be done by the time start() returns. It
    // counts one message, the one still claimed under this node's name.
    EXPECT_TRUE(log.contains("[scheduler] requeued 1 stale scheduled emails"));
    ASSERT_TRUE(test::eventually([&] { return status(mine) == "sent"; }, 20s));
    waitTicks(*w, 3);
    EXPECT_EQ(status(theirs), "sending") << "node b is still sending it";
    EXPECT_EQ(test::smtpMessagesFrom(owner).size(), 1u);
}

TEST_P(SchedulerTest, AWorkerKilledMidSendLeavesTheSameMessageAndOneSentCopyAfterTheRestart) {
    struct Case {
        const char* name;
        scheduler::SendPoint killedAt;
        size_t arrivals;
    } cases[] = {
        // The restart cannot know that the server has it, and submits it again:
        // the same message, which the receiving side can tell for a repeat.
        {"between the acceptance and the record", scheduler::SendPoint::Accepted, 2},
        {"after the record, before the Sent copy", scheduler::SendPoint::Recorded, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The recorder is shared by both cases, and the count of copies below must start from
        // zero.
        appends.clear();
        auto owner = account("killed");
        int64_t id = schedule(owner, now() - 1s, {test::uniqueSmtpAddress("to")});
        std::atomic<bool> killed{false};
        {
            auto dying = worker("node-a:1", 50ms, [&](scheduler::WorkerOptions& o) {
                // The hook is asked at each point of a send, and false makes the worker drop
                // everything there as if it had been killed. Other points and other messages pass.
                o.syncPoint = [&, at = c.killedAt](scheduler::SendPoint p, int64_t m) {
                    if (p != at || m != id) return true;
                    killed = true;
                    return false;
                };
            });
            dying->start();
            ASSERT_TRUE(test::eventually([&] { return killed.load(); }, 20s));
        }
        // The first worker is gone by now, and in both cases it had submitted the message once and
        // not yet made a Sent copy.
        ASSERT_TRUE(test::eventually([&] { return test::smtpMessagesFrom(owner).size() == 1; }));
        EXPECT_EQ(appends.size(), 0u);

        auto restarted = worker("node-a:1");
        restarted->start();
        // Both conditions are needed: in the second case the status was recorded before the kill,
        // so it alone would not show that the restarted worker has done anything.
        ASSERT_TRUE(test::eventually([&] { return status(id) == "sent" && appends.size() == 1; }, 20s))
            << status(id) << ", Sent copies: " << appends.size();
        waitTicks(*restarted, 3);
        auto arrived = test::smtpMessagesFrom(owner);
        ASSERT_EQ(arrived.size(), c.arrivals);
        const auto messageID = headerOf(arrived[0].content, "Message-ID");
        const auto date = headerOf(arrived[0].content, "Date");
        // headerOf() gives an empty text for a missing header, and the comparisons below would
        // then agree without proving anything.
        EXPECT_FALSE(messageID.empty());
        for (const auto& m : arrived) {
            EXPECT_EQ(headerOf(m.content, "Message-ID"), messageID);
            EXPECT_EQ(headerOf(m.content, "Date"), date);
        }
        ASSERT_EQ(appends.size(), 1u);
        EXPECT_EQ(appends.calls[0].raw, arrived.back().content) << "the Sent copy is the message submitted";
    }
}

TEST_P(SchedulerTest, ALiveWorkerKeepsItsBatchAndAnotherTakesItOverWithinAMinuteOfItsDeath) {
    // Two messages go out and the third stalls, so three of the five stay claimed by the first
    // node.
    constexpr size_t kMessages = 5, kSentBeforeStall = 2;
    // Atomic because the test moves it on while the workers read it through their clock.
    std::atomic<int64_t> ahead{0};  // seconds the claims' clock has been moved on
    auto clock = [&] { return std::chrono::system_clock::now() + std::chrono::seconds(ahead.load()); };
    auto claimsOn = [&](scheduler::WorkerOptions& o) {
        o.now = clock;
        // The renewals come every 20 ms of real time against a lease of 60 seconds on the shifted
        // clock, so a living worker renews soon after each jump.
        o.lease = 60s;
        o.renewEvery = 20ms;
    };
    std::vector<std::string> owners;
    std::vector<int64_t> ids;
    for (size_t i = 0; i < kMessages; ++i) {
        owners.push_back(account("batch"));
        // Due times a second apart give the batch a known order, in which ids[2] comes third.
        ids.push_back(schedule(owners.back(), now() - 10s + std::chrono::seconds(i), {test::uniqueSmtpAddress("to")}));
    }

    std::mutex mu;
    std::condition_variable cv;
    bool stalled = false, released = false;
    auto a = worker("node-a:1", 50ms, [&](scheduler::WorkerOptions& o) {
        claimsOn(o);
        o.syncPoint = [&](scheduler::SendPoint p, int64_t id) {
            // Stops ahead of the submission, so the server has not seen the third message when the
            // first node dies.
            if (p != scheduler::SendPoint::BeforeSend || id != ids[kSentBeforeStall]) return true;
            std::unique_lock lock(mu);
            stalled = true;
            cv.notify_all();
            // Blocks the send itself; the claims must be renewed meanwhile all the same.
            cv.wait(lock, [&] { return released; });
            return false;  // and dies there
        };
    });
    auto release = [&] {
        {
            std::lock_guard lock(mu);
            released = true;
        }
        cv.notify_all();
    };
    // If an assertion ends the test early, the sync point would still be waiting and the worker
    // could not be torn down. Declared after the worker, this guard is destroyed before it and
    // lets it go in time.
    struct Guard {
        std::function<void()> f;
        ~Guard() { f(); }
    } releasedAtTheEnd{release};
    a->start();
    {
        std::unique_lock lock(mu);
        ASSERT_TRUE(cv.wait_for(lock, 20s, [&] { return stalled; }));
    }

    // More than a lease passes while the worker lives: its renewals keep the batch.
    ahead += 61;
    // Waits until the three claims end later than the clock that was moved on, which takes a
    // renewal after the jump. The second node must not start earlier, or it could find claims that
    // had run out and rightly take them.
    ASSERT_TRUE(test::eventually(
        [&] {
            return count("scheduled_emails", "status = 'sending' AND claimed_by = 'node-a:1' AND claim_until > ?",
                         {std::chrono::floor<std::chrono::seconds>(clock())}) ==
                   static_cast<int64_t>(kMessages - kSentBeforeStall);
        },
        10s))
        << "the claims were not renewed";
    auto b = worker("node-b:1", 20ms, claimsOn);
    b->start();
    waitTicks(*b, 3);
    for (size_t i = kSentBeforeStall; i < kMessages; ++i) {
        EXPECT_EQ(status(ids[i]), "sending");
        EXPECT_TRUE(test::smtpMessagesFrom(owners[i]).empty()) << "sent beside the live holder";
    }

    // It dies holding the rest; once its claims run out the other node sends them.
    release();
    // Has to follow release(), as the worker's send is held at the sync point until then.
    a.reset();
    // Claims last renewed with the clock 61 seconds ahead end at 121 at the latest. The clock now
    // stands at 122, so the second node may take them.
    ahead += 61;
    ASSERT_TRUE(test::eventually([&] { return settled(ids); }, 20s));
    ASSERT_TRUE(test::eventually([&] { return appends.size() == kMessages; }, 20s)) << appends.size();
    waitTicks(*b, 3);
    for (size_t i = 0; i < kMessages; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(status(ids[i]), "sent");
        EXPECT_EQ(test::smtpMessagesFrom(owners[i]).size(), 1u);
        EXPECT_EQ(appends.of(owners[i]), 1u);
    }
}

TEST_P(SchedulerTest, StopWaitsForARunningSendAtMostItsTimeout) {
    std::mutex mu;
    std::condition_variable cv;
    bool released = false, reached = false;
    // Holds back the server's answer until the test lets go, then gives none. The handler runs
    // outside the test's thread, hence the lock around both flags.
    test::FakeSmtpServer stalling("127.0.0.1", [&](const std::string&) -> std::optional<std::string> {
        std::unique_lock lock(mu);
        reached = true;
        cv.notify_all();
        cv.wait(lock, [&] { return released; });
        return std::nullopt;
    });
    ASSERT_TRUE(stalling.listening());
    cfg_.setMailServers(cfg_.imapServer(), {"127.0.0.1", stalling.port(), false});
    auto owner = account("stall");
    int64_t id = schedule(owner, now() - 1s, {test::uniqueSmtpAddress("to")});

    auto w = worker();
    w->start();
    {
        std::unique_lock lock(mu);
        ASSERT_TRUE(cv.wait_for(lock, 20s, [&] { return reached; }));
    }
    // Gives up waiting after 100 ms and returns while the send is still held by the server.
    w->stop(100ms);
    EXPECT_TRUE(log.contains("[scheduler] worker stop timed out after 100ms"));
    {
        // Must come before the worker is destroyed, since that waits for the running batch, and
        // the batch waits for this flag.
        std::lock_guard lock(mu);
        released = true;
    }
    cv.notify_all();
    w.reset();  // the batch ends with the dropped connection
    // Read without polling: once the worker is destroyed, the outcome of its last send must
    // already be in the row.
    EXPECT_EQ(status(id), "failed");
    EXPECT_TRUE(error(id).starts_with("smtp connect failed: ")) << error(id);
}

QM_ON_BOTH_ENGINES(SchedulerTest);

TEST(SchedulerCleanup, RunsOnItsIntervalAndStopsAtOnce) {
    test::LogCapture log;
    scheduler::CleanupLoop loop;
    std::stop_source ctx;
    loop.start(ctx.get_token(), 30, 10ms);
    // No database is connected here: every run logs its error.
    ASSERT_TRUE(test::eventually([&] { return log.count("[scheduler] cleanup error: ") >= 2; }));
    ctx.request_stop();
    loop.stop();
}

}  // namespace
