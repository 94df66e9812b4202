/*
 * Drives the event hub through fake streams and compares the recorded frames with the expected
 * ones. Most tests register a client with openLive, broadcast, and read written() at once, because
 * a live, unstalled stream has its frame by the time broadcast returns. Taps and relay callbacks
 * run inside broadcast as well, so they can record into locals of the test. Heartbeats come from
 * another thread, so those tests poll with eventually and share atomics with the session check.
 */
#include "sse/hub.h"
#include "fake_stream.h"
#include "sse/frames.h"
#include "support/support.h"
#include "support/wait.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace quillmar::test {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using sse::Client;
using sse::Hub;

constexpr const char* kAnn = "ann@example.com";
constexpr const char* kBob = "bob@example.com";
constexpr const char* kDan = "dan@example.com";

// Expected frames go through the real encoder, so a comparison against this helper checks delivery
// and order. The escaping itself is pinned by the Frames test below, which spells the bytes out.
std::string frame(const std::string& type, const json& data) { return sse::eventFrame(type, sse::encodeData(data)); }

// Holds both ends of one connection: the stream shows what arrived, the client is what
// hub.remove() and end() work on. A default-constructed Open has two null pointers, which the
// relay test relies on when it opens no stream.
struct Open {
    std::shared_ptr<FakeStream> stream;
    std::shared_ptr<Client> client;
};

// The list must not be empty, since front() supplies the address the client is created with. An
// omitted verify passes an empty function, so that client comes without a session check.
Open openLive(Hub& hub, const std::vector<std::string>& addresses, Client::Verify verify = {}) {
    Open o;
    o.stream = std::make_shared<FakeStream>();
    o.client = std::make_shared<Client>(addresses.front(), o.stream, std::move(verify));
    // Registration comes before goLive(), so an event broadcast between the two steps is queued
    // for the client instead of missing it.
    hub.add(o.client, addresses);
    o.client->goLive();
    return o;
}

// Leading blanks and one sign are accepted, then digits are read up to the first other character,
// so "1.5" gives 1. Text without digits gives 0. A number one above INT64_MAX also gives 0; it is
// not clamped to the maximum.
TEST(Frames, LeadingIntegerOfTheQueryValue) {
    struct Case {
        std::string text;
        int64_t want;
    } cases[] = {
        {"", 0},
        {"0", 0},
        {"42", 42},
        {"  42", 42},
        {"+7", 7},
        {"-5", -5},
        {"12abc", 12},
        {"abc", 0},
        {"-", 0},
        {"9223372036854775807", INT64_MAX},
        {"9223372036854775808", 0},
        {"1.5", 1},
        {" \t-3 ", -3},
    };
    for (const auto& c : cases) EXPECT_EQ(sse::parseLeadingInt(c.text), c.want) << "'" << c.text << "'";
}

TEST(Frames, EventFrameCarriesTheSafeJsonText) {
    EXPECT_EQ(frame("labels_changed", json{{"email", "a<b>&c"}}),
              "event: labels_changed\ndata: {\"email\":\"a\\u003cb\\u003e\\u0026c\"}\n\n");
    EXPECT_EQ(frame("x", 5), "event: x\ndata: 5\n\n");
}

TEST(HubDelivery, EveryStreamOfTheAddressGetsEachEventInOrder) {
    Hub hub;
    auto a1 = openLive(hub, {kAnn});
    auto a2 = openLive(hub, {kAnn});
    auto b = openLive(hub, {kBob});

    for (int i = 1; i <= 3; ++i) hub.broadcast(kAnn, "new_message", json{{"id", i}});
    hub.broadcast(kBob, "sync_progress", json{{"new_count", 2}, {"email", kBob}});

    std::vector<std::string> forAnn{frame("new_message", json{{"id", 1}}), frame("new_message", json{{"id", 2}}),
                                    frame("new_message", json{{"id", 3}})};
    // Whole lists are compared, so a frame too many, such as Bob's event reaching Ann's streams,
    // fails just like a missing or swapped one.
    EXPECT_EQ(a1.stream->written(), forAnn);
    EXPECT_EQ(a2.stream->written(), forAnn);
    EXPECT_EQ(b.stream->written(),
              std::vector<std::string>{frame("sync_progress", json{{"new_count", 2}, {"email", kBob}})});
}

TEST(HubDelivery, DelegateStreamHearsTheDelegatorUntilRemovedFromEveryAddress) {
    Hub hub;
    auto own = openLive(hub, {kAnn});
    auto delegate = openLive(hub, {kDan, kAnn});  // dan reads ann's mailbox
    auto later = openLive(hub, {kAnn});

    hub.broadcast(kAnn, "labels_changed", json{{"email", kAnn}});
    hub.broadcast(kDan, "labels_changed", json{{"email", kDan}});
    // The delegate has one frame for each of its two addresses, while Ann's own stream has just
    // hers.
    EXPECT_EQ(delegate.stream->written().size(), 2u);
    EXPECT_EQ(own.stream->written().size(), 1u);

    hub.remove(delegate.client);
    // One remove() takes the client out of both lists: Dan's falls from 1 to 0 and Ann's from 3 to
    // 2. An entry left under Ann would show as a third frame on the delegate's stream after the
    // next broadcast.
    EXPECT_EQ(hub.streamCount(kDan), 0u);
    EXPECT_EQ(hub.streamCount(kAnn), 2u);
    hub.broadcast(kAnn, "labels_changed", json{{"email", kAnn}});
    EXPECT_EQ(delegate.stream->written().size(), 2u);
    EXPECT_EQ(own.stream->written().size(), 2u);
    EXPECT_EQ(later.stream->written().size(), 2u);

    hub.remove(delegate.client);  // twice is harmless
    EXPECT_EQ(hub.streamCount(kAnn), 2u);
}

TEST(HubDelivery, RegistrationSkipsEmptyAndRepeatedAddresses) {
    Hub hub;
    auto o = openLive(hub, {kAnn, "", kAnn, kBob, kBob});
    // Five entries shrink to two, in the order first seen. Were Ann listed twice, the single
    // broadcast below would write two frames to this stream.
    EXPECT_EQ(o.client->addresses(), (std::vector<std::string>{kAnn, kBob}));
    EXPECT_EQ(hub.streamCount(""), 0u);
    hub.broadcast(kAnn, "x", 1);
    EXPECT_EQ(o.stream->written().size(), 1u);
}

TEST(HubDelivery, StalledStreamLosesTheSixtyFifthEventOnly) {
    Hub hub;
    auto slow = openLive(hub, {kAnn});
    auto fast = openLive(hub, {kAnn});
    // A stalled stream makes its client's queue fill up. The queue takes 64 events, so number 65
    // is dropped for this client alone, and broadcast neither waits nor holds back the fast
    // stream.
    slow.stream->stall();

    for (int i = 1; i <= 65; ++i) hub.broadcast(kAnn, "new_message", json{{"id", i}});
    EXPECT_EQ(slow.stream->pending(), sse::kQueueSize);
    EXPECT_EQ(fast.stream->written().size(), 65u);

    slow.stream->resume();
    // The queue has room again after resume(), so event 66 is accepted. The stream ends up with 64
    // queued events plus this one, 65 frames in all, with id 66 at index 64 where id 65 would have
    // been.
    hub.broadcast(kAnn, "new_message", json{{"id", 66}});
    auto got = slow.stream->written();
    ASSERT_EQ(got.size(), 65u);
    for (int i = 1; i <= 64; ++i) EXPECT_EQ(got[i - 1], frame("new_message", json{{"id", i}}));
    EXPECT_EQ(got[64], frame("new_message", json{{"id", 66}}));
}

TEST(HubDelivery, EventsBeforeTheStreamIsLiveWaitBehindItsFirstFrames) {
    Hub hub;
    auto stream = std::make_shared<FakeStream>();
    auto client = std::make_shared<Client>(kAnn, stream);
    hub.add(client, {kAnn});
    // The client is registered but not live, so these events are held under the same limit as for
    // a stalled stream: 64 are kept and the last is dropped. writeNow() goes past that queue,
    // which lets the first frames overtake events that were broadcast earlier.
    for (int i = 1; i <= 65; ++i) hub.broadcast(kAnn, "new_message", json{{"id", i}});
    client->writeNow(std::string(sse::kConnectedFrame));
    client->writeNow("catch-up");
    EXPECT_EQ(stream->written().size(), 2u);

    client->goLive();
    auto got = stream->written();
    ASSERT_EQ(got.size(), 2u + 64u);
    EXPECT_EQ(got[0], sse::kConnectedFrame);
    EXPECT_EQ(got[1], "catch-up");
    // Two direct frames come first, so event 1 sits at index 2 and event 64 at index 65.
    for (int i = 1; i <= 64; ++i) EXPECT_EQ(got[i + 1], frame("new_message", json{{"id", i}}));
}

TEST(HubDelivery, EndedStreamIsSkippedSilently) {
    Hub hub;
    auto gone = openLive(hub, {kAnn});
    auto kept = openLive(hub, {kAnn});
    gone.stream->depart();
    gone.client->end();  // a producer that copied the list before the removal
    // The ended client is still registered, because remove() was not called. Broadcast must
    // therefore get past its refusal and go on to the next stream.
    hub.broadcast(kAnn, "x", 1);
    EXPECT_TRUE(gone.stream->written().empty());
    EXPECT_EQ(kept.stream->written().size(), 1u);
    EXPECT_FALSE(gone.client->offer("late"));
}

// Records what the tap is given, and can run an extra callback to probe the hub from inside a
// broadcast. The mutex guards the list because producers on several threads may call the same tap
// at once.
class RecordingTap : public sse::Tap {
public:
    // Read without the lock, so set it before the tap is handed to the hub.
    std::function<void(const std::string&, const std::string&, const json&)> also;
    void event(const std::string& email, const std::string& type, const json& data) override {
        {
            std::lock_guard lock(mu);
            seen.push_back(email + " " + type + " " + data.dump());
        }
        // Runs after the lock is released, because the callback may broadcast again and re-enter
        // event() on this same tap. A std::mutex must not be locked twice by one thread. The event
        // is recorded first, so it stays in the list even if the callback throws.
        if (also) also(email, type, data);
    }
    std::vector<std::string> events() {
        std::lock_guard lock(mu);
        return seen;
    }
    std::mutex mu;
    std::vector<std::string> seen;
};

TEST(HubTap, SeesEveryEventBeforeTheStreams) {
    Hub hub;
    auto tap = std::make_shared<RecordingTap>();
    auto o = openLive(hub, {kAnn});
    // Starts at a value the stream cannot have reached, so the 0 checked later proves that the
    // callback ran and that nothing had been written by then.
    size_t writtenWhenTapped = 99;
    tap->also = [&](const std::string&, const std::string& type, const json&) {
        if (type == "new_message") writtenWhenTapped = o.stream->written().size();
    };
    hub.setTap(tap);

    hub.broadcast(kAnn, "new_message", json{{"id", 1}});
    hub.broadcast(kBob, "labels_changed", json{{"email", kBob}});  // nobody listens
    EXPECT_EQ(tap->events(),
              (std::vector<std::string>{kAnn + std::string(" new_message {\"id\":1}"),
                                        kBob + std::string(" labels_changed {\"email\":\"") + kBob + "\"}"}));
    EXPECT_EQ(writtenWhenTapped, 0u);

    hub.deliverLocal(kAnn, "relayed", 1);
    EXPECT_EQ(tap->events().size(), 2u);  // relayed events pass no tap
    EXPECT_EQ(o.stream->written().size(), 2u);

    // A null tap detaches the old one, so its count stays at 2 through the next broadcast.
    hub.setTap(nullptr);
    hub.broadcast(kAnn, "x", 1);
    EXPECT_EQ(tap->events().size(), 2u);
}

TEST(HubTap, AThrowingTapIsLoggedAndTheStreamsStillGetTheEvent) {
    Hub hub;
    auto o = openLive(hub, {kAnn});
    auto tap = std::make_shared<RecordingTap>();
    tap->also = [](const std::string&, const std::string&, const json&) { throw std::runtime_error("tap broke"); };
    hub.setTap(tap);
    LogCapture log;
    // Broadcast catches what the tap throws and turns it into one log line with the event type,
    // the address and the exception text. The full log is compared, so a second line would fail
    // the test.
    hub.broadcast(kAnn, "new_message", json{{"id", 1}});
    EXPECT_EQ(o.stream->written(), std::vector<std::string>{frame("new_message", json{{"id", 1}})});
    EXPECT_EQ(log.lines(), std::vector<std::string>{"[sse] event tap failed on new_message for " + std::string(kAnn) +
                                                    ": tap broke"});
}

TEST(HubTap, TapMayBroadcastAndReplaceItselfWithoutDeadlock) {
    Hub hub;
    auto o = openLive(hub, {kAnn});
    auto tap = std::make_shared<RecordingTap>();
    auto second = std::make_shared<RecordingTap>();
    tap->also = [&](const std::string& email, const std::string& type, const json&) {
        // The nested event has another type, so this condition ends the recursion after one level.
        // If broadcast held its lock while calling the tap, the calls below that need the write
        // side would wait for it forever.
        if (type == "new_message") {
            hub.broadcast(email, "labels_changed", json{{"email", email}});
            hub.setTap(second);
            openLive(hub, {kBob});  // registration takes the write side
        }
    };
    hub.setTap(tap);

    std::atomic<bool> done{false};
    // Broadcasts on its own thread, so the test thread stays free to watch the flag for a limited
    // time.
    std::thread t([&] {
        hub.broadcast(kAnn, "new_message", json{{"id", 1}});
        done = true;
    });
    ASSERT_TRUE(eventually([&] { return done.load(); })) << "broadcast from inside the tap deadlocked";
    t.join();
    // The nested event went out first: the outer one is delivered after its tap returned.
    EXPECT_EQ(o.stream->written(), (std::vector<std::string>{frame("labels_changed", json{{"email", kAnn}}),
                                                             frame("new_message", json{{"id", 1}})}));
    hub.broadcast(kAnn, "x", 1);
    // The first tap received both the outer and the nested event, as it was replaced after the
    // nested broadcast. The second therefore has just "x".
    EXPECT_EQ(second->events().size(), 1u);
}

TEST(HubTap, ThrowingTapDoesNotStopDelivery) {
    Hub hub;
    auto o = openLive(hub, {kAnn});
    auto tap = std::make_shared<RecordingTap>();
    tap->also = [](const std::string&, const std::string&, const json&) { throw std::runtime_error("boom"); };
    hub.setTap(tap);
    hub.broadcast(kAnn, "x", 1);
    EXPECT_EQ(o.stream->written().size(), 1u);
}

TEST(HubRelay, UnheardEventsAreRelayedOnlyWhenTheNodeSaysSo) {
    struct Case {
        bool relays;
        bool localStream;
        // An event is relayed when the node relays and no local stream took it; either condition
        // alone is not enough.
        bool wantRelayed;
    } cases[] = {{true, false, true}, {true, true, false}, {false, false, false}};
    for (const auto& c : cases) {
        // Declared before the hub, so it outlives the callback that appends to it by reference.
        std::vector<std::string> relayed;
        sse::HubOptions opts;
        opts.relaysUnheard = [&] { return c.relays; };
        opts.relay = [&](const std::string& email, const std::string& type, const json&) {
            relayed.push_back(email + " " + type);
        };
        Hub hub(opts);
        auto tap = std::make_shared<RecordingTap>();
        hub.setTap(tap);
        Open o;
        if (c.localStream) o = openLive(hub, {kAnn});
        hub.broadcast(kAnn, "new_message", json{{"id", 1}});
        EXPECT_EQ(relayed.size(), c.wantRelayed ? 1u : 0u) << c.relays << c.localStream;
        if (c.wantRelayed) {
            EXPECT_EQ(relayed[0], std::string(kAnn) + " new_message");
        }
        if (c.localStream) {
            EXPECT_EQ(o.stream->written().size(), 1u);
        }
        // The tap sees the event once in all three cases, whether it was relayed, delivered here
        // or heard by nobody.
        EXPECT_EQ(tap->events().size(), 1u);

        // Bob has no stream here, so on a relaying node broadcast would relay this. If
        // deliverLocal did so too, an event taken from the relay and unheard here would go
        // straight back into it.
        hub.deliverLocal(kBob, "x", 1);  // never relayed
        EXPECT_EQ(relayed.size(), c.wantRelayed ? 1u : 0u);
    }
}

TEST(HubConcurrency, ProducersRegistrationsAndTapChangesInterleave) {
    Hub hub;
    auto steady = openLive(hub, {kAnn});
    std::atomic<bool> stop{false};
    std::vector<std::thread> producers;
    for (int p = 0; p < 4; ++p) {
        // The producer number is captured by value, because the loop variable changes while the
        // threads run.
        producers.emplace_back([&, p] {
            for (int i = 0; i < 300; ++i) hub.broadcast(kAnn, "new_message", json{{"p", p}, {"i", i}});
        });
    }
    std::thread churn([&] {
        while (!stop) {
            auto o = openLive(hub, {kBob, kAnn});
            // Replacing the tap may drop the hub's reference to the old one while a producer is
            // still inside it, so a broadcast has to keep its tap alive for the length of the
            // call.
            hub.setTap(std::make_shared<RecordingTap>());
            hub.remove(o.client);
            o.client->end();
        }
    });
    for (auto& t : producers) t.join();
    // Set after the producers are joined, so the churn goes on for as long as events are being
    // sent.
    stop = true;
    churn.join();
    // The steady stream never stalls, so none of its events was dropped, and
    // each producer's events arrived in its own order.
    auto got = steady.stream->written();
    ASSERT_EQ(got.size(), 1200u);
    // Starting at -1 lets index 0 pass. The producers may interleave freely, so order is checked
    // per producer. Four strictly rising series below 300 that total 1200 frames also mean that no
    // index is missing.
    std::vector<int> last(4, -1);
    for (const auto& f : got) {
        // The 6 skips the text "data: " itself, and the JSON parser accepts the newlines left at
        // the end of the frame.
        auto data = json::parse(f.substr(f.find("data: ") + 6));
        int p = data["p"], i = data["i"];
        EXPECT_GT(i, last[p]);
        last[p] = i;
    }
    EXPECT_EQ(hub.streamCount(kBob), 0u);
}

TEST(HubHeartbeat, LiveStreamsGetBeatsAndAFailedSessionCheckEndsTheStream) {
    sse::HubOptions opts;
    opts.heartbeatInterval = 40ms;
    Hub hub(opts);
    LogCapture log;
    std::atomic<bool> valid{true};
    std::atomic<int> checks{0};
    auto checked = openLive(hub, {kAnn}, [&] {
        ++checks;
        return valid.load();
    });
    auto plain = openLive(hub, {kAnn, kBob});
    auto heartbeats = [](const FakeStream& s) {
        int n = 0;
        for (const auto& f : s.written()) n += f == sse::kHeartbeatFrame;
        return n;
    };

    ASSERT_TRUE(eventually([&] { return heartbeats(*checked.stream) >= 2 && heartbeats(*plain.stream) >= 2; }));
    EXPECT_GE(checks.load(), 2);

    valid = false;
    ASSERT_TRUE(eventually([&] { return checked.stream->closed(); }));
    auto expiredFrames = 0;
    for (const auto& f : checked.stream->written()) expiredFrames += f == sse::kAuthExpiredFrame;
    EXPECT_EQ(expiredFrames, 1);
    // The expiry frame has to be written before the stream is closed, and nothing may follow it.
    // The hub also unregisters the client by itself, which leaves one stream under Ann without a
    // call to remove().
    EXPECT_EQ(checked.stream->written().back(), sse::kAuthExpiredFrame);
    EXPECT_EQ(checked.stream->closeCalls(), 1);
    EXPECT_EQ(hub.streamCount(kAnn), 1u);
    EXPECT_EQ(log.count("[sse] Client " + checked.client->id() + ": session expired, closing stream"), 1u);

    // The other stream, registered under two addresses, beats once per
    // interval, not once per address: as often as one under a single address.
    auto single = openLive(hub, {kDan});
    ASSERT_TRUE(eventually([&] { return heartbeats(*single.stream) >= 1; }));
    // Counting starts once the new stream has had a beat, so both are in the same rhythm. A beat
    // per address would give the plain stream about 8 beats against 4. The tolerance of one covers
    // reading the counts in the middle of a round.
    const auto plainBefore = heartbeats(*plain.stream), singleBefore = heartbeats(*single.stream);
    ASSERT_TRUE(eventually([&] { return heartbeats(*single.stream) >= singleBefore + 4; }));
    const auto plainBeats = heartbeats(*plain.stream) - plainBefore;
    const auto singleBeats = heartbeats(*single.stream) - singleBefore;
    EXPECT_GE(plainBeats, singleBeats - 1);
    EXPECT_LE(plainBeats, singleBeats + 1);
    EXPECT_FALSE(plain.stream->closed());
}

TEST(HubHeartbeat, StalledStreamGetsNoMoreBeatsButItsSessionIsStillChecked) {
    sse::HubOptions opts;
    opts.heartbeatInterval = 20ms;
    Hub hub(opts);
    std::atomic<bool> valid{true};
    std::atomic<int> checks{0};
    auto o = openLive(hub, {kAnn}, [&] {
        ++checks;
        return valid.load();
    });
    o.stream->stall();
    // Fills the queue so that a beat finds no room. If a beat slips in during the loop, it takes a
    // place and one event is dropped instead, and the pending count is the same.
    for (int i = 0; i < 64; ++i) hub.broadcast(kAnn, "x", i);
    ASSERT_TRUE(eventually([&] { return checks >= 3; }));
    EXPECT_EQ(o.stream->pending(), sse::kQueueSize);

    valid = false;
    ASSERT_TRUE(eventually([&] { return o.stream->closed(); }));
    o.stream->resume();
    // The expiry frame still arrives as the last one although the queue was full, so ending a
    // session does not depend on free room in it.
    EXPECT_EQ(o.stream->written().back(), sse::kAuthExpiredFrame);
}

TEST(HubHeartbeat, StreamStillSendingItsCatchUpGetsNoBeat) {
    sse::HubOptions opts;
    opts.heartbeatInterval = 20ms;
    Hub hub(opts);
    auto stream = std::make_shared<FakeStream>();
    auto client = std::make_shared<Client>(kAnn, stream);
    hub.add(client, {kAnn});
    // A live stream beside it shows that beats went out meanwhile.
    auto live = openLive(hub, {kBob});
    ASSERT_TRUE(eventually([&] { return live.stream->written().size() >= 3; }));
    EXPECT_TRUE(stream->written().empty());
    client->goLive();
    // Nothing was broadcast to Ann, so the first frame after goLive() can only be a beat.
    ASSERT_TRUE(eventually([&] { return !stream->written().empty(); }));
    EXPECT_EQ(stream->written().front(), sse::kHeartbeatFrame);
}

TEST(HubClient, IdIsTheAddressAndTheTimeInNanoseconds) {
    // Read before the client is created, so it is a lower bound for the time in the id. A time in
    // microseconds would be a thousand times smaller and fail that bound.
    auto before =
        std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
            .count();
    Client c(kAnn, std::make_shared<FakeStream>());
    std::string prefix = std::string(kAnn) + "-";
    ASSERT_TRUE(c.id().starts_with(prefix)) << c.id();
    int64_t nanos = std::stoll(c.id().substr(prefix.size()));
    EXPECT_GE(nanos, before);
    EXPECT_LT(nanos - before, int64_t{10'000'000'000});
}

}  // namespace
}  // namespace quillmar::test
