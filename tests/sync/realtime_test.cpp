// The real-time loops against the test Dovecot servers: delivery through LMTP
// to the live events and the body fetch, a rejected password, a server that
// goes away and comes back, a new UIDVALIDITY, a server without IDLE; the
// inbox check's limits and position; the registry and the reconciler.
#include "sync/realtime.h"
#include "cluster/ownership.h"
#include "cluster/settings.h"
#include "db/cluster_nodes.h"
#include "db/event_relay.h"
#include "db/labels.h"
#include "db/spam_scores.h"
#include "db/store_fixture.h"
#include "db/sync_import.h"
#include "db/user_leases.h"
#include "db/users.h"
#include "platform/imap/errors.h"
#include "support/current_db.h"
#include "support/dovecot.h"
#include "support/support.h"
#include "support/wait.h"
#include "sync/full_sync.h"
#include "sync/imap_connect.h"
#include "sync/new_mail.h"
#include "sync/reconciler.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <atomic>
#include <mutex>
#include <regex>
#include <string>
#include <vector>

namespace quillmar::sync {
namespace {

namespace t = quillmar::test;
using namespace std::chrono_literals;
using nlohmann::json;

TEST(RealtimeBackoff, DoublesUpToFiveMinutesAndPrintsAsDurations) {
    Backoff b(5s, 300s);
    std::vector<std::string> seen;
    for (int i = 0; i < 9; ++i) seen.push_back(formatDelay(b.take()));
    EXPECT_EQ(seen, (std::vector<std::string>{"5s", "10s", "20s", "40s", "1m20s", "2m40s", "5m0s", "5m0s", "5m0s"}));
    EXPECT_EQ(formatDelay(250ms), "250ms");
    EXPECT_EQ(formatDelay(3'600'000ms), "1h0m0s");
}

// What the loops published and asked for, in order.
struct Recorder {
    struct Entry {
        std::string type;  // an event type, or "fetch" for the body-fetch hook
        json data;
    };
    mutable std::mutex mu;
    std::vector<Entry> entries;

    void add(std::string type, json data) {
        std::lock_guard lock(mu);
        entries.push_back({std::move(type), std::move(data)});
    }
    std::vector<Entry> all() const {
        std::lock_guard lock(mu);
        return entries;
    }
    std::vector<json> of(const std::string& type) const {
        std::vector<json> out;
        for (const auto& e : all())
            if (e.type == type) out.push_back(e.data);
        return out;
    }
    size_t count(const std::string& type) const { return of(type).size(); }
    bool any(const std::string& type, const std::string& key, const json& value) const {
        for (const auto& d : of(type))
            if (d.contains(key) && d[key] == value) return true;
        return false;
    }
};

class Realtime : public t::StoreTest {
protected:
    void SetUp() override {
        t::StoreTest::SetUp();
        if (HasFatalFailure()) return;
        env = &t::requireDovecot();
        server_.mailCAFile = env->caFile;
        useServer(env->port);
    }
    void TearDown() override {
        if (registry) registry->stop();
        registry.reset();
        t::StoreTest::TearDown();
    }

    void useServer(int port) { server_.setMailServers({env->host, port, false}, {env->host, 25, false}); }

    RealtimeOptions quickOptions() {
        RealtimeOptions o;
        o.workers = 2;
        o.fallbackPollInterval = 1h;
        o.firstRetryDelay = 20ms;
        o.maxRetryDelay = 160ms;
        o.idle.pollInterval = 100ms;
        return o;
    }

    RealtimeDeps recordingDeps() {
        RealtimeDeps d;
        d.connect = [this](const std::string& email, const std::string& password) {
            auto c = connectIMAP(email, password, server_);
            (c ? connected : refused)++;
            if (!c && imap::isAuthFailed(c.error())) ++authRefused;
            return c;
        };
        d.events =
            sinkOf([this](const std::string&, const std::string& type, const json& data) { events.add(type, data); });
        d.fetchFullMessage = [this](const std::string& email, imap::Client& conn, const std::string& folder,
                                    uint32_t uid, int64_t id) {
            auto sel = conn.selected();
            events.add("fetch", json{{"email", email},
                                     {"folder", folder},
                                     {"uid", uid},
                                     {"id", id},
                                     {"selected", sel ? sel->name : std::string()}});
        };
        return d;
    }

    void start(const t::DovecotUser& u, RealtimeOptions o) {
        if (!registry) registry = std::make_unique<IdleRegistry>(recordingDeps(), o);
        ASSERT_TRUE(registry->startIdleLoop(u.email, u.password));
    }

    // A user of the fresh domain with a users row and the system labels.
    t::DovecotUser freshUser(const std::string& prefix, const std::string& password = "") {
        auto u = t::freshDovecotUser(prefix, password);
        addUser(u.email);
        EXPECT_TRUE(db::ensureSystemLabels(quillmar::test::currentDb(), u.email));
        return u;
    }

    std::string message(const std::string& subject) { return t::testMessage(subject, "Ann Sender <ann@example.test>"); }

    bool waitFor(const std::string& type, const std::string& key, const json& value,
                 std::chrono::milliseconds limit = 15s) {
        return t::eventually([&] { return events.any(type, key, value); }, limit);
    }

    int64_t storedID(const std::string& email, const std::string& subject) {
        auto id = db().scalar<int64_t>("SELECT id FROM messages WHERE email = ? AND subject = ?", {email, subject});
        return id && *id ? **id : 0;
    }

    // One check of the user's INBOX on `c`, as the loop makes it.
    void checkInbox(const std::string& email, imap::Client& c, const CheckDeps& deps) {
        auto sel = c.select("INBOX");
        ASSERT_TRUE(sel);
        auto r = checkNewMessages(email, c, *sel, deps);
        EXPECT_TRUE(r) << r.error().message;
    }

    std::optional<models::SyncState> inboxState(const std::string& email) {
        auto s = db::getSyncStateForMailbox(quillmar::test::currentDb(), email, "INBOX");
        EXPECT_TRUE(s);
        return s ? *s : std::nullopt;
    }

    const t::DovecotEnv* env = nullptr;
    config::Config server_;
    Recorder events;
    std::atomic<int> connected{0}, refused{0}, authRefused{0};
    std::unique_ptr<IdleRegistry> registry;
};

class RealtimeBoth : public Realtime {};

TEST_P(RealtimeBoth, DeliveredMailIsAnnouncedOnceThenItsBodyIsFetched) {
    t::LogCapture log;
    auto u = freshUser("rt-deliver");
    t::lmtpDeliver(env->lmtpSocket, u.email, {message("before the loop")});
    start(u, quickOptions());
    // The initial check finds the waiting message; the loop idles after it.
    ASSERT_TRUE(waitFor("sync_progress", "new_count", 1));

    t::lmtpDeliver(env->lmtpSocket, u.email, {message("while idling")});
    ASSERT_TRUE(t::eventually([&] { return events.count("sync_progress") == 2; }, 15s));
    EXPECT_TRUE(log.contains("IDLE push notification received"));

    auto news = events.of("new_message");
    ASSERT_EQ(news.size(), 2u);
    const json& m = news[1];
    const int64_t id = storedID(u.email, "while idling");
    ASSERT_GT(id, 0);
    EXPECT_EQ(m["id"], id);
    EXPECT_EQ(m["subject"], "while idling");
    EXPECT_EQ(m["from"], "ann@example.test");
    EXPECT_EQ(m["fromName"], "Ann Sender");
    EXPECT_EQ(m["email"], u.email);
    // The server runs two hours east of UTC; the event writes the arrival in
    // UTC, as the stream's catch-up and the list's own rows do.
    EXPECT_TRUE(
        std::regex_match(m["internalDate"].get<std::string>(), std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ)")))
        << m["internalDate"];
    EXPECT_EQ(m["isRead"], false);
    EXPECT_EQ(m["isStarred"], false);
    EXPECT_EQ(m["hasAttachments"], false);
    EXPECT_EQ(m["isArchived"], false);
    ASSERT_TRUE(m["labels"].is_array());
    bool inbox = false;
    for (const auto& l : m["labels"]) {
        EXPECT_TRUE(l["id"].is_number_integer() && l["name"].is_string() && l["color"].is_string()) << l;
        if (l["slug"] == "inbox") inbox = l["id"] == labelID(u.email, "inbox");
    }
    EXPECT_TRUE(inbox) << m["labels"];
    auto score = db::getSpamScore(quillmar::test::currentDb(), u.email, id);
    ASSERT_TRUE(score);
    if (*score) {
        EXPECT_EQ(m["spamScore"], (*score)->score);
        EXPECT_EQ(m["isSpam"], (*score)->isSpam);
    } else {
        EXPECT_TRUE(m["spamScore"].is_null());
        EXPECT_EQ(m["isSpam"], false);
    }

    // The event, then the body fetch on the session's connection, then the
    // two counts events of the check.
    std::vector<std::string> order;
    for (const auto& e : events.all())
        if (e.type != "new_message" || e.data["id"] == id) order.push_back(e.type);
    auto tail = std::vector<std::string>(order.end() - 4, order.end());
    EXPECT_EQ(tail, (std::vector<std::string>{"new_message", "fetch", "labels_changed", "sync_progress"}));
    auto fetches = events.of("fetch");
    ASSERT_EQ(fetches.size(), 2u);
    EXPECT_EQ(fetches[1]["id"], id);
    EXPECT_EQ(fetches[1]["folder"], "INBOX");
    EXPECT_EQ(fetches[1]["selected"], "INBOX");
    auto state = inboxState(u.email);
    ASSERT_TRUE(state);
    EXPECT_EQ(state->highestUID, fetches[1]["uid"].get<int64_t>());
    auto last = db::getLastSyncUID(quillmar::test::currentDb(), u.email);
    ASSERT_TRUE(last);
    EXPECT_EQ(*last, state->highestUID);
    EXPECT_EQ(connected.load(), 1);
}

TEST_P(Realtime, RejectedPasswordEndsTheLoopWithOneEvent) {
    // The second server keeps one process per session, which kick can end.
    useServer(env->nomovePort);
    auto u = freshUser("rt-auth", "pw-aaaaaaaa");
    start(u, quickOptions());
    ASSERT_TRUE(t::eventually([&] { return connected.load() == 1; }, 10s));

    t::changeDovecotPassword(u, "pw-bbbbbbbb");
    // Ends the session; the reconnection meets the new password.
    ASSERT_TRUE(t::eventually(
        [&] {
            t::kickDovecotUser(env->nomoveConf, u.email);
            return refused.load() > 0 || !registry->isIdleRunning(u.email);
        },
        10s));
    ASSERT_TRUE(t::eventually([&] { return !registry->isIdleRunning(u.email); }, 15s));

    auto failed = events.of("imap_auth_failed");
    ASSERT_EQ(failed.size(), 1u);
    EXPECT_EQ(failed[0],
              json({{"email", u.email}, {"error", "Mail server rejected the saved password. Please re-enter it."}}));
    EXPECT_EQ(authRefused.load(), 1);  // no retries after the refusal
    EXPECT_TRUE(registry->passwordRejected(u.email, u.password));
    EXPECT_FALSE(registry->passwordRejected(u.email, "pw-bbbbbbbb"));
    registry->forgetRejectedPassword(u.email);
    EXPECT_FALSE(registry->passwordRejected(u.email, u.password));
}

TEST_P(Realtime, ReconnectsWithGrowingDelayWhenTheServerComesBack) {
    t::LogCapture log;
    useServer(env->restartPort);
    auto u = freshUser("rt-restart");
    start(u, quickOptions());
    ASSERT_TRUE(t::eventually([&] { return connected.load() == 1; }, 10s));

    t::stopRestartDovecot();
    struct Restart {
        bool down = true;
        void up() {
            if (std::exchange(down, false)) t::startRestartDovecot();
        }
        ~Restart() { up(); }  // whatever happens, the server is back for the others
    } restart;
    ASSERT_TRUE(t::eventually([&] { return refused.load() >= 4; }, 15s));
    restart.up();
    ASSERT_TRUE(t::eventually([&] { return connected.load() >= 2; }, 15s));
    t::doveadmSave(env->restartConf, u.email, "INBOX", message("after the restart"));
    ASSERT_TRUE(waitFor("new_message", "subject", "after the restart"));

    std::vector<std::string> delays;
    std::regex delay(R"(IDLE error: .*\(reconnecting in (\w+)\))");
    for (const auto& l : log.lines()) {
        std::smatch m;
        if (l.find(u.email) != std::string::npos && std::regex_search(l, m, delay)) delays.push_back(m[1]);
    }
    ASSERT_GE(delays.size(), 5u);
    EXPECT_EQ(std::vector<std::string>(delays.begin(), delays.begin() + 5),
              (std::vector<std::string>{"20ms", "40ms", "80ms", "160ms", "160ms"}));
}

TEST_P(Realtime, NewUidValidityResetsThePositionAndDeliveryGoesOn) {
    auto u = freshUser("rt-validity");
    start(u, quickOptions());
    t::lmtpDeliver(env->lmtpSocket, u.email, {message("first")});
    ASSERT_TRUE(waitFor("new_message", "subject", "first"));
    ASSERT_TRUE(t::eventually([&] { return events.count("sync_progress") == 1; }));

    t::doveadmCommand(env->conf, {"mailbox", "update", "--uid-validity", "777", "-u", u.email, "INBOX"});
    t::lmtpDeliver(env->lmtpSocket, u.email, {message("second")});
    ASSERT_TRUE(waitFor("new_message", "subject", "second"));
    ASSERT_TRUE(t::eventually([&] {
        auto s = db::getSyncStateForMailbox(quillmar::test::currentDb(), u.email, "INBOX");
        return s && *s && (*s)->uidValidity == 777;
    }));
    // The message stored before is found again, not announced again.
    EXPECT_EQ(events.count("new_message"), 2u);
    EXPECT_EQ(count("messages", "email = ?", {u.email}), 2);
    EXPECT_EQ(count("message_mailboxes", "email = ? AND mailbox = 'INBOX' AND is_current = 1", {u.email}), 2);
}

TEST_P(Realtime, ServerWithoutIdleIsPolledWithNoop) {
    useServer(env->noidlePort);
    auto u = freshUser("rt-noidle");
    start(u, quickOptions());
    ASSERT_TRUE(t::eventually([&] { return connected.load() == 1; }, 10s));
    t::doveadmSave(env->noidleConf, u.email, "INBOX", message("polled"));
    ASSERT_TRUE(waitFor("new_message", "subject", "polled"));
    EXPECT_EQ(connected.load(), 1);  // found by the session's NOOP, not by a new connection
}

TEST_P(Realtime, CheckTakesTwoHundredAtATimeAndStopsBeforeAFailedMessage) {
    auto u = freshUser("rt-check");
    std::vector<std::string> batch;
    for (int i = 1; i <= 250; ++i) batch.push_back(message("bulk " + std::to_string(i)));
    t::lmtpDeliver(env->lmtpSocket, u.email, batch);

    auto c = connectIMAP(u.email, u.password, server_);
    ASSERT_TRUE(c) << c.error().message;
    CheckDeps deps{
        sinkOf([this](const std::string&, const std::string& type, const json& data) { events.add(type, data); }), {}};
    auto check = [&] { checkInbox(u.email, *c, deps); };
    auto uids = t::doveadmFetch(env->conf, u.email, "INBOX");
    ASSERT_EQ(uids.size(), 250u);

    check();
    EXPECT_EQ(events.count("new_message"), 200u);
    EXPECT_EQ(inboxState(u.email)->highestUID, uids[199].uid);
    EXPECT_EQ(events.of("sync_progress").back()["new_count"], 200);
    check();
    EXPECT_EQ(events.count("new_message"), 250u);
    EXPECT_EQ(events.of("sync_progress").back()["new_count"], 50);
    EXPECT_EQ(inboxState(u.email)->highestUID, uids[249].uid);
    check();  // nothing new: no events at all
    EXPECT_EQ(events.count("sync_progress"), 2u);

    // A message stored earlier from another folder is counted, not announced.
    const std::string known = message("known");
    t::doveadmSave(env->conf, u.email, "Archive", known);
    ASSERT_TRUE(fullSync(EngineContext{}, u.email, u.password, server_));
    t::lmtpDeliver(env->lmtpSocket, u.email, {known});
    check();
    EXPECT_EQ(events.count("new_message"), 250u);
    EXPECT_EQ(events.of("sync_progress").back()["new_count"], 1);

    // A message that cannot be stored holds the position before it, so the
    // next check asks for it again; the one after it is stored meanwhile.
    poisonMessageInserts();
    const auto before = inboxState(u.email)->highestUID;
    t::lmtpDeliver(env->lmtpSocket, u.email, {message("poison"), message("after poison")});
    check();
    EXPECT_EQ(inboxState(u.email)->highestUID, before);
    EXPECT_GT(storedID(u.email, "after poison"), 0);
    check();
    EXPECT_EQ(inboxState(u.email)->highestUID, before);
    EXPECT_EQ(events.count("new_message"), 251u);  // "after poison" once only
    (void)c->logout();
}

// A message whose store fails part-way (here its folder mapping) is neither
// announced nor passed over: announced once when it can be stored.
TEST_P(RealtimeBoth, MessageNotStoredWithItsMappingIsNotAnnouncedNorPassedOver) {
    auto u = freshUser("rt-mapping");
    t::lmtpDeliver(env->lmtpSocket, u.email, {message("first")});
    auto c = connectIMAP(u.email, u.password, server_);
    ASSERT_TRUE(c) << c.error().message;
    CheckDeps deps{
        sinkOf([this](const std::string&, const std::string& type, const json& data) { events.add(type, data); }), {}};
    auto check = [&] { checkInbox(u.email, *c, deps); };
    check();
    ASSERT_EQ(events.count("new_message"), 1u);
    const auto before = inboxState(u.email)->highestUID;

    t::lmtpDeliver(env->lmtpSocket, u.email, {message("refused")});
    auto uids = t::doveadmFetch(env->conf, u.email, "INBOX");
    ASSERT_EQ(uids.size(), 2u);
    refuseMappingsOf(uids[1].uid);
    check();
    EXPECT_EQ(events.count("new_message"), 1u);
    EXPECT_EQ(storedID(u.email, "refused"), 0);
    EXPECT_EQ(inboxState(u.email)->highestUID, before);

    allowMappings();
    check();
    check();
    ASSERT_EQ(events.count("new_message"), 2u);
    EXPECT_EQ(events.of("new_message").back()["id"], storedID(u.email, "refused"));
    EXPECT_EQ(inboxState(u.email)->highestUID, uids[1].uid);
    (void)c->logout();
}

// The same for every row of the message: whichever of them cannot be
// written, nothing of the message stays, the position stays before it, and
// once it can be stored it is stored whole and announced once.
TEST_P(RealtimeBoth, MessageWithAnyRowRefusedIsNotAnnouncedNorPassedOver) {
    auto u = freshUser("rt-rows");
    auto c = connectIMAP(u.email, u.password, server_);
    ASSERT_TRUE(c) << c.error().message;
    CheckDeps deps{
        sinkOf([this](const std::string&, const std::string& type, const json& data) { events.add(type, data); }), {}};
    auto check = [&] { checkInbox(u.email, *c, deps); };
    t::lmtpDeliver(env->lmtpSocket, u.email, {message("first")});
    check();
    ASSERT_EQ(events.count("new_message"), 1u);
    size_t announced = 1;
    for (const char* table : {"message_flags", "message_labels", "spam_scores"}) {
        SCOPED_TRACE(table);
        const std::string subject = std::string("refused ") + table;
        const auto before = inboxState(u.email)->highestUID;
        refuseRowsOf(table, subject);
        t::lmtpDeliver(env->lmtpSocket, u.email, {message(subject)});
        check();
        EXPECT_EQ(events.count("new_message"), announced);
        EXPECT_EQ(storedID(u.email, subject), 0);
        EXPECT_EQ(count("message_flags", "message_id NOT IN (SELECT id FROM messages)"), 0);
        EXPECT_EQ(count("message_labels", "message_id NOT IN (SELECT id FROM messages)"), 0);
        EXPECT_EQ(inboxState(u.email)->highestUID, before);

        allowRowsOf(table);
        check();
        check();
        ASSERT_EQ(events.count("new_message"), ++announced);
        const int64_t id = storedID(u.email, subject);
        ASSERT_GT(id, 0);
        EXPECT_EQ(events.of("new_message").back()["id"], id);
        EXPECT_EQ(count("message_flags", "message_id = ?", {id}), 1);
        EXPECT_EQ(count("message_labels", "message_id = ? AND label_id = ?", {id, labelID(u.email, "inbox")}), 1);
        EXPECT_EQ(count("spam_scores", "message_id = ?", {id}), 1);
        EXPECT_GT(inboxState(u.email)->highestUID, before);
    }
    (void)c->logout();
}

// Where events go to another node's streams, a new message's announcement is
// stored in the transaction that stores the message: a worker killed after
// the commit has nothing left to lose, and the node that checks next finds
// the message stored and announced. An announcement that cannot be stored
// undoes its message, which is then asked for again.
class ParkingSink final : public EventSink {
public:
    explicit ParkingSink(Recorder& published) : published_(published) {}
    void publish(const std::string&, const std::string& type, const json& data) override { published_.add(type, data); }
    std::optional<Parker> parkerFor(const std::string& email) override {
        return [email](sql::Queryable& tx, const std::string& type, const json& data) {
            return db::relaySSEEvent(tx, email, type, data.dump());
        };
    }

private:
    Recorder& published_;
};

TEST_P(RealtimeBoth, AnnouncementForAnotherNodeCommitsWithItsMessage) {
    auto u = freshUser("rt-parked");
    auto c = connectIMAP(u.email, u.password, server_);
    ASSERT_TRUE(c) << c.error().message;
    CheckDeps deps{std::make_shared<ParkingSink>(events), {}};
    auto check = [&] { checkInbox(u.email, *c, deps); };
    auto parked = [&] {
        auto rows = db::drainRelay(db(), 0, 100);
        EXPECT_TRUE(rows);
        std::vector<json> out;
        for (const auto& r : rows ? *rows : std::vector<db::RelayRow>{})
            if (r.eventType == "new_message" && r.email == u.email) out.push_back(json::parse(r.payload));
        return out;
    };

    t::lmtpDeliver(env->lmtpSocket, u.email, {message("first")});
    check();
    auto first = parked();
    ASSERT_EQ(first.size(), 1u);
    EXPECT_EQ(first[0]["id"], storedID(u.email, "first"));
    EXPECT_EQ(first[0]["subject"], "first");
    EXPECT_EQ(events.count("new_message"), 0u) << "parked, not published";
    check();  // the next check finds it stored
    EXPECT_EQ(parked().size(), 1u);

    const auto before = inboxState(u.email)->highestUID;
    if (sqlite())
        mustExec("CREATE TRIGGER refuse_sse_relay BEFORE INSERT ON sse_relay BEGIN SELECT RAISE(ABORT, 'full'); END");
    else
        mustExec(
            "CREATE TRIGGER refuse_sse_relay BEFORE INSERT ON sse_relay FOR EACH ROW "
            "SIGNAL SQLSTATE '45000' SET MESSAGE_TEXT = 'full'");
    t::lmtpDeliver(env->lmtpSocket, u.email, {message("second")});
    check();
    EXPECT_EQ(storedID(u.email, "second"), 0);
    EXPECT_EQ(inboxState(u.email)->highestUID, before);

    allowRowsOf("sse_relay");
    check();
    auto both = parked();
    ASSERT_EQ(both.size(), 2u);
    EXPECT_EQ(both[1]["id"], storedID(u.email, "second"));
    EXPECT_GT(inboxState(u.email)->highestUID, before);
    EXPECT_EQ(events.count("new_message"), 0u);
    (void)c->logout();
}

// Before the first sync has finished INBOX, the mail above the position is
// old: the loop announces none of it (nor fetches its bodies), and once the
// sync is done only what arrives afterwards is news.
TEST_P(Realtime, LoopIsQuietUntilTheFirstSyncHasFinishedInbox) {
    auto u = freshUser("rt-quiet");
    t::lmtpDeliver(env->lmtpSocket, u.email, {message("old 1"), message("old 2"), message("old 3")});
    auto c = connectIMAP(u.email, u.password, server_);
    ASSERT_TRUE(c) << c.error().message;
    CheckDeps deps{
        sinkOf([this](const std::string&, const std::string& type, const json& data) { events.add(type, data); }), {}};
    auto check = [&] { checkInbox(u.email, *c, deps); };
    auto status = c->status("INBOX");
    ASSERT_TRUE(status && status->uidValidity);
    auto& q = quillmar::test::currentDb();

    // The first sync has done another folder and not reached INBOX yet.
    ASSERT_TRUE(db::upsertSyncStateFull(q, u.email, "Sent", 0, std::nullopt, 7));
    check();
    // It was interrupted in INBOX: before anything was stored, and with the
    // older mail below the newest still to come.
    ASSERT_TRUE(db::upsertSyncStateFull(q, u.email, "INBOX", 0, 3, *status->uidValidity));
    check();
    ASSERT_TRUE(db::upsertSyncStateFull(q, u.email, "INBOX", 0, 2, *status->uidValidity));
    check();
    EXPECT_EQ(events.count("new_message"), 0u);
    EXPECT_EQ(events.count("sync_progress"), 0u);
    EXPECT_EQ(count("messages", "email = ?", {u.email}), 0);

    ASSERT_TRUE(fullSync(EngineContext{}, u.email, u.password, server_));
    EXPECT_EQ(count("messages", "email = ?", {u.email}), 3);
    check();
    EXPECT_EQ(events.count("new_message"), 0u);
    t::lmtpDeliver(env->lmtpSocket, u.email, {message("new")});
    check();
    ASSERT_EQ(events.count("new_message"), 1u);
    EXPECT_EQ(events.of("new_message")[0]["subject"], "new");
    (void)c->logout();
}

// A position that cannot be read is not a position of zero: the check fails
// and takes nothing, instead of taking the whole inbox for new mail.
TEST_P(Realtime, CheckWithAnUnreadablePositionTakesNothing) {
    auto u = freshUser("rt-unread");
    t::lmtpDeliver(env->lmtpSocket, u.email, {message("one"), message("two"), message("three")});
    ASSERT_TRUE(fullSync(EngineContext{}, u.email, u.password, server_));
    ASSERT_EQ(count("messages", "email = ?", {u.email}), 3);
    auto c = connectIMAP(u.email, u.password, server_);
    ASSERT_TRUE(c) << c.error().message;
    CheckDeps deps{
        sinkOf([this](const std::string&, const std::string& type, const json& data) { events.add(type, data); }), {}};
    auto& q = quillmar::test::currentDb();

    ASSERT_TRUE(q.exec("ALTER TABLE sync_state RENAME TO sync_state_away"));
    auto sel = c->select("INBOX");
    ASSERT_TRUE(sel);
    auto r = checkNewMessages(u.email, *c, *sel, deps);
    ASSERT_TRUE(q.exec("ALTER TABLE sync_state_away RENAME TO sync_state"));
    EXPECT_FALSE(r) << "a check without its position went ahead";
    EXPECT_TRUE(events.all().empty());
    EXPECT_EQ(count("messages", "email = ?", {u.email}), 3);

    // Readable again, the check goes on from where the sync left off.
    t::lmtpDeliver(env->lmtpSocket, u.email, {message("four")});
    sel = c->select("INBOX");
    ASSERT_TRUE(sel);
    ASSERT_TRUE(checkNewMessages(u.email, *c, *sel, deps));
    ASSERT_EQ(events.count("new_message"), 1u);
    EXPECT_EQ(events.of("new_message")[0]["subject"], "four");
    (void)c->logout();
}

// A check that fails (the database away) is tried again soon: the mail it
// missed must not wait for the next message or the fallback poll.
TEST_P(Realtime, AFailedCheckIsTriedAgainWithoutMoreMail) {
    t::LogCapture log;
    auto u = freshUser("rt-recheck");
    t::lmtpDeliver(env->lmtpSocket, u.email, {message("before")});
    start(u, quickOptions());
    ASSERT_TRUE(waitFor("sync_progress", "new_count", 1));

    auto& q = quillmar::test::currentDb();
    ASSERT_TRUE(q.exec("ALTER TABLE sync_state RENAME TO sync_state_away"));
    t::lmtpDeliver(env->lmtpSocket, u.email, {message("during the outage")});
    const bool failed = t::eventually([&] { return log.contains("checkNewMessages error"); }, 15s);
    ASSERT_TRUE(q.exec("ALTER TABLE sync_state_away RENAME TO sync_state"));
    ASSERT_TRUE(failed);
    EXPECT_TRUE(waitFor("new_message", "subject", "during the outage"));
    EXPECT_EQ(events.count("new_message"), 2u);
}

TEST_P(Realtime, RegistryKeepsOneLoopPerUserAndStopsThem) {
    RealtimeDeps deps;
    std::atomic<int> attempts{0};
    deps.connect = [&](const std::string&, const std::string&) -> Result<imap::Client> {
        ++attempts;
        return imap::failCode("connect: refused", imap::ErrorCode::Network);
    };
    deps.events = sinkOf([](const std::string&, const std::string&, const json&) {});
    RealtimeOptions o = quickOptions();
    o.firstRetryDelay = 1h;  // the loops wait out their delay until stopped
    IdleRegistry reg(deps, o);

    std::vector<std::thread> starters;
    std::atomic<int> started{0};
    for (int i = 0; i < 8; ++i)
        starters.emplace_back([&] { started += reg.startIdleLoop("same@example.test", "x") ? 1 : 0; });
    for (auto& s : starters) s.join();
    EXPECT_EQ(started.load(), 1);
    ASSERT_TRUE(reg.startIdleLoop("other@example.test", "x"));
    ASSERT_TRUE(t::eventually([&] { return attempts.load() == 2; }));
    auto running = reg.runningIdleUsers();
    std::sort(running.begin(), running.end());
    EXPECT_EQ(running, (std::vector<std::string>{"other@example.test", "same@example.test"}));

    EXPECT_FALSE(reg.stopIdleLoop("nobody@example.test", 5s));
    auto t0 = std::chrono::steady_clock::now();
    EXPECT_TRUE(reg.stopIdleLoop("same@example.test", 5s));
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 1s);  // the delay's wait ends at once
    EXPECT_FALSE(reg.isIdleRunning("same@example.test"));
    EXPECT_EQ(reg.stopAllIdleLoops(5s), 1u);
    EXPECT_TRUE(reg.runningIdleUsers().empty());
    EXPECT_EQ(reg.stopAllIdleLoops(5s), 0u);
}

// Two nodes of a cluster never run one user's loop at once: the second
// starts only once the first has ended its loop and given the lease up.
TEST_P(Realtime, UserLoopRunsOnOneNodeAtATimeThroughItsLease) {
    auto nodeDeps = [](const std::string& node) {
        RealtimeDeps deps;
        deps.connect = [](const std::string&, const std::string&) -> Result<imap::Client> {
            return imap::failCode("connect: refused", imap::ErrorCode::Network);
        };
        deps.events = sinkOf([](const std::string&, const std::string&, const json&) {});
        useUserLeases(deps, node);
        return deps;
    };
    RealtimeOptions o = quickOptions();
    o.firstRetryDelay = 1h;  // the loops wait out their delay until stopped
    auto a = std::make_unique<IdleRegistry>(nodeDeps("node-a:1"), o);
    IdleRegistry b(nodeDeps("node-b:1"), o);
    const std::string user = "moving@example.test";
    auto holder = [&] {
        auto h = db::userLeaseHolder(quillmar::test::currentDb(), user);
        EXPECT_TRUE(h);
        return h ? *h : std::string("?");
    };

    ASSERT_TRUE(a->startIdleLoop(user, "x"));
    EXPECT_EQ(holder(), "node-a:1");
    EXPECT_FALSE(b.startIdleLoop(user, "x")) << "b started beside a";
    EXPECT_FALSE(b.isIdleRunning(user));
    ASSERT_TRUE(a->renewLease(user));
    EXPECT_TRUE(*a->renewLease(user));
    EXPECT_FALSE(*b.renewLease(user));

    // a gives the user up (no longer its own): b takes over, and a, the
    // user's home node once more, waits until b has given it back.
    ASSERT_TRUE(a->stopIdleLoop(user, 5s));
    EXPECT_EQ(holder(), "");
    ASSERT_TRUE(b.startIdleLoop(user, "x"));
    EXPECT_FALSE(a->startIdleLoop(user, "x"));
    ASSERT_TRUE(b.stopIdleLoop(user, 5s));
    ASSERT_TRUE(a->startIdleLoop(user, "x"));

    // A node shutting down gives its users up with its loops.
    a->stop();
    a.reset();
    EXPECT_EQ(holder(), "");
    EXPECT_TRUE(b.startIdleLoop(user, "x"));
}

TEST_P(Realtime, ReconcilerStartsOwnedUsersOnceAndNotAgainWithARejectedPassword) {
    auto storeUser = [&](const std::string& email, const std::string& password, bool synced) {
        addUser(email);
        auto enc = cfg_.encryptPassword(password);
        ASSERT_TRUE(enc);
        ASSERT_TRUE(db::updateUserPassword(quillmar::test::currentDb(), email, *enc));
        if (synced) {
            ASSERT_TRUE(db::upsertSyncState(quillmar::test::currentDb(), email, "INBOX", 0, 1));
        }
    };
    storeUser("ready@example.test", "good", true);
    storeUser("never@example.test", "good", false);
    storeUser("refused@example.test", "stale", true);
    addUser("garbled@example.test");
    ASSERT_TRUE(db::updateUserPassword(quillmar::test::currentDb(), "garbled@example.test", "not:a:cipher"));
    ASSERT_TRUE(db::upsertSyncState(quillmar::test::currentDb(), "garbled@example.test", "INBOX", 0, 1));

    RealtimeDeps deps;
    deps.connect = [](const std::string&, const std::string& password) -> Result<imap::Client> {
        if (password == "stale") return imap::failCode("Authentication failed.", imap::ErrorCode::AuthFailed);
        return imap::failCode("connect: refused", imap::ErrorCode::Network);
    };
    deps.events = sinkOf([this](const std::string& email, const std::string& type, const json&) {
        events.add(type, json{{"email", email}});
    });
    RealtimeOptions o = quickOptions();
    o.firstRetryDelay = 1h;
    IdleRegistry reg(deps, o);
    ASSERT_TRUE(reg.startIdleLoop("never@example.test", "good"));  // e.g. started by a page, not wanted here

    OwnershipReconciler rec(reg, {}, cfg_);
    rec.reconcile();
    ASSERT_TRUE(t::eventually([&] { return events.count("imap_auth_failed") == 1; }));
    ASSERT_TRUE(t::eventually([&] { return !reg.isIdleRunning("refused@example.test"); }));
    EXPECT_TRUE(reg.isIdleRunning("ready@example.test"));
    EXPECT_FALSE(reg.isIdleRunning("never@example.test"));
    EXPECT_FALSE(reg.isIdleRunning("garbled@example.test"));

    rec.reconcile();
    rec.reconcile();
    EXPECT_FALSE(reg.isIdleRunning("refused@example.test"));
    EXPECT_EQ(events.count("imap_auth_failed"), 1u);

    // A new stored password is tried at once; so is the old one after sign-in.
    auto enc = cfg_.encryptPassword("fresh");
    ASSERT_TRUE(enc && db::updateUserPassword(quillmar::test::currentDb(), "refused@example.test", *enc));
    rec.reconcile();
    EXPECT_TRUE(reg.isIdleRunning("refused@example.test"));
    ASSERT_TRUE(reg.stopIdleLoop("refused@example.test"));
    auto stale = cfg_.encryptPassword("stale");
    ASSERT_TRUE(stale && db::updateUserPassword(quillmar::test::currentDb(), "refused@example.test", *stale));
    rec.reconcile();
    EXPECT_FALSE(reg.isIdleRunning("refused@example.test"));  // still the refused one
    reg.forgetRejectedPassword("refused@example.test");
    rec.reconcile();
    ASSERT_TRUE(t::eventually([&] { return events.count("imap_auth_failed") == 2; }));
}

// A pass stops a loop only on what it read: the user is owned elsewhere, has
// no sync state or is gone. A read that fails (a database node not ready
// yet) says nothing, and the loops go on until a later pass can tell.
TEST_P(Realtime, ReconcilerStopsLoopsOnAnswersNeverOnAFailedRead) {
    // Two shards, the other one down: this node serves the users of both.
    const cluster::ClusterConfig node{"worker", 0, 2};
    auto& q = quillmar::test::currentDb();
    ASSERT_TRUE(db::upsertClusterNode(q, "here:1", "worker", 0, 2, "here", "1.0", sql::Time{}));
    auto userOfShard = [](int shard, const std::string& prefix) {
        for (int i = 0;; ++i) {
            auto email = prefix + std::to_string(i) + "@example.test";
            if (cluster::homeShard(email, 2) == shard) return email;
        }
    };
    const std::string home = userOfShard(0, "home"), taken = userOfShard(1, "taken");
    auto enc = cfg_.encryptPassword("good");
    ASSERT_TRUE(enc);
    for (const auto& email : {home, taken}) {
        addUser(email);
        ASSERT_TRUE(db::updateUserPassword(q, email, *enc));
        ASSERT_TRUE(db::upsertSyncState(q, email, "INBOX", 0, 1));
    }

    RealtimeDeps deps;
    deps.connect = [](const std::string&, const std::string&) -> Result<imap::Client> {
        return imap::failCode("connect: refused", imap::ErrorCode::Network);
    };
    deps.events = sinkOf([](const std::string&, const std::string&, const json&) {});
    RealtimeOptions o = quickOptions();
    o.firstRetryDelay = 1h;
    IdleRegistry reg(deps, o);
    OwnershipReconciler rec(reg, node, cfg_);
    auto running = [&] {
        auto r = reg.runningIdleUsers();
        std::sort(r.begin(), r.end());
        return r;
    };
    const std::vector<std::string> both = [&] {
        std::vector<std::string> v{home, taken};
        std::sort(v.begin(), v.end());
        return v;
    }();
    rec.reconcile();
    ASSERT_EQ(running(), both);

    struct Unreadable {
        const char* what;
        const char* table;
    };
    for (const auto& c : std::vector<Unreadable>{
             {"node rows", "cluster_nodes"}, {"sync state", "sync_state"}, {"user list", "users"}}) {
        SCOPED_TRACE(c.what);
        t::LogCapture log;
        const std::string table = c.table, away = table + "_away";
        ASSERT_TRUE(q.exec("ALTER TABLE " + table + " RENAME TO " + away));
        rec.reconcile();
        rec.reconcile();
        ASSERT_TRUE(q.exec("ALTER TABLE " + away + " RENAME TO " + table));
        EXPECT_EQ(running(), both) << "a failed read stopped loops";
        EXPECT_FALSE(log.contains("stopped IDLE"));
        EXPECT_TRUE(log.contains("[sync] reconciler: ")) << "the failed read is not logged";
        rec.reconcile();
        EXPECT_EQ(running(), both);
    }

    // Answers do stop them: the other shard's node is back and takes its
    // user; a user whose sync state is gone has no loop here either.
    t::LogCapture log;
    ASSERT_TRUE(db::upsertClusterNode(q, "there:1", "worker", 1, 2, "there", "1.0", sql::Time{}));
    rec.reconcile();
    EXPECT_EQ(running(), std::vector<std::string>{home});
    EXPECT_TRUE(log.contains("[sync] reconciler: stopped IDLE for " + taken + " (no longer owned here)"));
    ASSERT_TRUE(q.exec("DELETE FROM sync_state WHERE email = ?", {home}));
    rec.reconcile();
    EXPECT_TRUE(running().empty());
}

TEST_P(Realtime, StartUpStartsSyncedUsersWhosePasswordDecrypts) {
    t::LogCapture log;
    for (const char* email : {"a@example.test", "never@example.test", "garbled@example.test"}) addUser(email);
    auto enc = cfg_.encryptPassword("good");
    ASSERT_TRUE(enc);
    ASSERT_TRUE(db::updateUserPassword(quillmar::test::currentDb(), "a@example.test", *enc));
    ASSERT_TRUE(db::updateUserPassword(quillmar::test::currentDb(), "never@example.test", *enc));
    ASSERT_TRUE(db::updateUserPassword(quillmar::test::currentDb(), "garbled@example.test", "not:a:cipher"));
    ASSERT_TRUE(db::upsertSyncState(quillmar::test::currentDb(), "a@example.test", "INBOX", 0, 1));
    ASSERT_TRUE(db::upsertSyncState(quillmar::test::currentDb(), "garbled@example.test", "INBOX", 0, 1));

    RealtimeDeps deps;
    deps.connect = [](const std::string&, const std::string&) -> Result<imap::Client> {
        return imap::failCode("connect: refused", imap::ErrorCode::Network);
    };
    deps.events = sinkOf([](const std::string&, const std::string&, const json&) {});
    RealtimeOptions o = quickOptions();
    o.firstRetryDelay = 1h;
    IdleRegistry reg(deps, o);
    startIdleLoopsForAllUsers(reg, {}, cfg_);
    EXPECT_EQ(reg.runningIdleUsers(), std::vector<std::string>{"a@example.test"});
    EXPECT_TRUE(log.contains("[sync] startup: never@example.test has never synced, skipping IDLE"));
    EXPECT_TRUE(log.contains("[sync] startup: failed to decrypt password for garbled@example.test"));
    EXPECT_TRUE(log.contains("[sync] startup: IDLE loops started for 1/3 users"));
    // The loop marks the inbox as idling while it runs.
    ASSERT_TRUE(t::eventually([&] {
        auto s = db::getSyncStateForMailbox(quillmar::test::currentDb(), "a@example.test", "INBOX");
        return s && *s && (*s)->isIdling;
    }));
    ASSERT_TRUE(reg.stopIdleLoop("a@example.test"));
    EXPECT_TRUE(t::eventually([&] {  // the last step of the loop's end
        auto s = db::getSyncStateForMailbox(quillmar::test::currentDb(), "a@example.test", "INBOX");
        return s && *s && !(*s)->isIdling;
    }));
}

TEST(RealtimeReconcilerStart, RunsOnlyOnMailNodesOfAShardedCluster) {
    struct Case {
        std::string role;
        int shards;
        bool runs;
    };
    for (const auto& c : std::vector<Case>{
             {"all", 1, false}, {"worker", 1, false}, {"web", 3, false}, {"all", 2, true}, {"worker", 3, true}}) {
        IdleRegistry reg(RealtimeDeps{}, RealtimeOptions{});
        config::Config cfg;
        auto r = startOwnershipReconciler(reg, {c.role, 0, c.shards}, cfg, {});
        EXPECT_EQ(r != nullptr, c.runs) << c.role << " " << c.shards;
    }
}

QM_ON_BOTH_ENGINES(RealtimeBoth);
INSTANTIATE_TEST_SUITE_P(Engines, Realtime, ::testing::Values(::quillmar::test::EngineParam{"sqlite"}),
                         ::quillmar::test::engineName);

}  // namespace
}  // namespace quillmar::sync
