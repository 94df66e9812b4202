// The event hub: live events for one user go to the observer tap and to every
// open event stream registered under the user's address. The application
// owns its node's hub; a test makes its own.
#pragma once

#include "platform/http/response.h"
#include "sse/heartbeat.h"
#include "sync/events.h"

#include <nlohmann/json.hpp>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <unordered_map>
#include <vector>

namespace quillmar::sse {

// Events waiting for one stream; one more is dropped for that stream only.
inline constexpr std::size_t kQueueSize = 64;
inline constexpr std::chrono::milliseconds kHeartbeatInterval{15000};
// Open streams per user; a newer one closes the oldest.
inline constexpr std::size_t kMaxStreamsPerUser = 10;

// One pushed event as a value; written as {"data":...,"type":...} where it
// travels as JSON (streams write frames instead).
struct Event {
    std::string type;
    nlohmann::json data;
};

inline void to_json(nlohmann::json& j, const Event& e) { j = nlohmann::json{{"type", e.type}, {"data", e.data}}; }

// Sees every broadcast event on the broadcaster's thread, which waits for it:
// it must be quick. It may broadcast or install another tap itself.
class Tap {
public:
    virtual ~Tap() = default;
    virtual void event(const std::string& email, const std::string& type, const nlohmann::json& data) = 0;
};

// One open event stream. It is shared by every address it is registered
// under; producers write to it from their own threads.
class Client {
public:
    using Clock = HeartbeatWorker::Clock;
    // true while the session behind the stream is still valid.
    using Verify = std::function<bool()>;

    Client(std::string email, std::shared_ptr<http::Stream> stream, Verify verify = {});

    // "<email>-<nanoseconds since the epoch>".
    const std::string& id() const { return id_; }
    const std::string& email() const { return email_; }
    const std::vector<std::string>& addresses() const { return addresses_; }
    const std::shared_ptr<http::Stream>& stream() const { return stream_; }

    // A live event frame. Until the stream is live it waits in the client's
    // own queue (so the connected frame and the catch-up come first); after
    // that it goes to the connection unless kQueueSize frames are still
    // unwritten there. false when dropped or the stream has ended.
    bool offer(const std::string& frame);
    // Writes the frames held so far in order; later ones go straight through.
    void goLive();
    // Written at once, ahead of anything queued, whatever the queue holds.
    void writeNow(std::string bytes);

    // After this, offers are silent no-ops.
    void end();
    bool ended() const;
    // The session check failed: the stream is closing without a departure.
    void markExpired() { expired_ = true; }
    bool expired() const { return expired_; }

    const Verify& verify() const { return verify_; }

private:
    friend class Hub;

    std::string id_;
    std::string email_;
    std::vector<std::string> addresses_;  // written and read by the hub under the hub's lock
    std::shared_ptr<http::Stream> stream_;
    Verify verify_;
    std::atomic<bool> expired_{false};

    mutable std::mutex mu_;  // guards live_, ended_, held_ and the writes to stream_
    bool live_ = false;
    bool ended_ = false;
    std::deque<std::string> held_;
    // Set by the hub under its lock at registration, then moved by the
    // heartbeat thread only (which found the client under that lock).
    Clock::time_point nextBeat_{};
};

struct HubOptions {
    std::chrono::milliseconds heartbeatInterval = kHeartbeatInterval;
    // Whether an event nobody here listens to goes to the relay table (true
    // on a worker node); asked on each such broadcast.
    std::function<bool()> relaysUnheard;
    // Parks an event for the web nodes.
    std::function<void(const std::string& email, const std::string& type, const nlohmann::json& data)> relay;
    // The same in a caller's transaction; none: publishers park nothing themselves.
    std::function<Result<void>(sql::Queryable& tx, const std::string& email, const std::string& type,
                               const nlohmann::json& data)>
        park;
};

// The sink every publisher reaches: a publish is a broadcast.
class Hub : public sync::EventSink {
public:
    explicit Hub(HubOptions options = {});
    ~Hub() override;
    Hub(const Hub&) = delete;
    Hub& operator=(const Hub&) = delete;

    // Replaces any earlier tap; none removes it.
    void setTap(std::shared_ptr<Tap> tap);

    // Never fails and never waits for a stream.
    void broadcast(const std::string& email, const std::string& type, const nlohmann::json& data);
    void publish(const std::string& email, const std::string& type, const nlohmann::json& data) override {
        broadcast(email, type, data);
    }
    // While nobody here listens to `email` (nor taps the events) and
    // unheard events are relayed.
    std::optional<sync::Parker> parkerFor(const std::string& email) override;
    // This node's streams of the address only: no tap, no relay.
    void deliverLocal(const std::string& email, const std::string& type, const nlohmann::json& data);

    // Registers the client under each address (duplicates and empty
    // addresses skipped) and starts its heartbeats.
    void add(const std::shared_ptr<Client>& client, const std::vector<std::string>& addresses);
    // Removes it from every address it was registered under; the others keep
    // their order.
    void remove(const std::shared_ptr<Client>& client);

    std::size_t streamCount(const std::string& email) const;
    // The streams opened by the user themself (not as a delegate), oldest first.
    std::vector<std::shared_ptr<Client>> ownStreams(const std::string& email) const;
    std::chrono::milliseconds heartbeatInterval() const { return options_.heartbeatInterval; }

    // The timer's work: heartbeat or session check for each due stream.
    HeartbeatWorker::Clock::time_point beat(HeartbeatWorker::Clock::time_point now);

private:
    std::vector<std::shared_ptr<Client>> listed(const std::string& email, std::shared_ptr<Tap>* tap) const;
    static void deliver(const std::vector<std::shared_ptr<Client>>& list, const std::string& type,
                        const nlohmann::json& data);
    void expire(const std::shared_ptr<Client>& client);

    HubOptions options_;
    mutable std::shared_mutex mu_;
    std::unordered_map<std::string, std::vector<std::shared_ptr<Client>>> clients_;
    std::shared_ptr<Tap> tap_;
    HeartbeatWorker heartbeat_;
};

}  // namespace quillmar::sse
