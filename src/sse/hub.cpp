/*
 * Routes events to open streams and keeps those streams alive. The map from address to clients and
 * the tap are guarded by the hub's lock, while each client guards its own queue and writes with a
 * second lock; the two are never held together here. A broadcast copies the client list under the
 * hub's lock and writes after releasing it, so a client may be removed meanwhile and has to reject
 * late offers itself. One timer thread visits the clients through beat(), which also ends expired
 * sessions.
 */
#include "sse/hub.h"

#include "platform/log.h"
#include "sse/frames.h"

#include <algorithm>
#include <unordered_set>

namespace quillmar::sse {
namespace {

std::string clientID(const std::string& email) {
    auto nanos =
        std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
            .count();
    return fmt::format("{}-{}", email, nanos);
}

}  // namespace

// id_ is declared before email_ and so initialised first; clientID reads the email before it is
// moved away.
Client::Client(std::string email, std::shared_ptr<http::Stream> stream, Verify verify)
    : id_(clientID(email)), email_(std::move(email)), stream_(std::move(stream)), verify_(std::move(verify)) {}

bool Client::offer(const std::string& frame) {
    std::lock_guard lock(mu_);
    if (ended_) return false;
    if (!live_) {
        // Before going live the limit counts held frames: with 64 waiting, the next one is dropped
        // and the older ones stay.
        if (held_.size() >= kQueueSize) return false;
        held_.push_back(frame);
        return true;
    }
    // Checked and written under one lock so that concurrent producers cannot
    // together overrun the limit.
    if (stream_->closed() || stream_->pending() >= kQueueSize) return false;
    stream_->write(frame);
    return true;
}

void Client::goLive() {
    std::lock_guard lock(mu_);
    if (live_ || ended_) return;
    // The flag and the flush share one lock, so no concurrent offer can slip its frame in ahead of
    // the held ones. The flush itself does not check the pending limit.
    live_ = true;
    while (!held_.empty()) {
        stream_->write(std::move(held_.front()));
        held_.pop_front();
    }
}

void Client::writeNow(std::string bytes) {
    std::lock_guard lock(mu_);
    // Neither live_ nor ended_ is checked: the connected frame and the catch-up must go out before
    // the stream is live.
    stream_->write(std::move(bytes));
}

void Client::end() {
    std::lock_guard lock(mu_);
    ended_ = true;
    held_.clear();
}

bool Client::ended() const {
    std::lock_guard lock(mu_);
    return ended_;
}

Hub::Hub(HubOptions options) : options_(std::move(options)) {}

// The beat captures this and walks clients_, so the thread has to finish before the members are
// destroyed.
Hub::~Hub() { heartbeat_.stop(); }

void Hub::setTap(std::shared_ptr<Tap> tap) {
    std::unique_lock lock(mu_);
    tap_ = std::move(tap);
}

// Returns a copy whose shared pointers keep the clients alive after the lock is released. The tap
// is read under the same lock, so both belong to one moment.
std::vector<std::shared_ptr<Client>> Hub::listed(const std::string& email, std::shared_ptr<Tap>* tap) const {
    std::shared_lock lock(mu_);
    if (tap) *tap = tap_;
    auto it = clients_.find(email);
    if (it == clients_.end()) return {};
    return it->second;
}

void Hub::deliver(const std::vector<std::shared_ptr<Client>>& list, const std::string& type,
                  const nlohmann::json& data) {
    if (list.empty()) return;
    // Encoded once and shared by all the streams in the list.
    const std::string frame = eventFrame(type, encodeData(data));
    for (const auto& c : list) c->offer(frame);
}

void Hub::broadcast(const std::string& email, const std::string& type, const nlohmann::json& data) {
    std::shared_ptr<Tap> tap;
    auto list = listed(email, &tap);
    if (tap) {
        // The broadcaster never fails because of its observer, but the fault is seen.
        try {
            // Called without the hub's lock; otherwise a tap that calls setTap would deadlock.
            tap->event(email, type, data);
        } catch (const std::exception& e) {
            log::line("[sse] event tap failed on {} for {}: {}", type, email, e.what());
        } catch (...) {
            log::line("[sse] event tap failed on {} for {}", type, email);
        }
    }
    if (list.empty()) {
        // Relaying is only for events with no stream here. A tap does not count as a listener for
        // this, unlike in parkerFor.
        if (options_.relaysUnheard && options_.relay && options_.relaysUnheard()) options_.relay(email, type, data);
        return;
    }
    deliver(list, type, data);
}

std::optional<sync::Parker> Hub::parkerFor(const std::string& email) {
    std::shared_ptr<Tap> tap;
    // A parker lets the publisher bypass broadcast(), so it is refused while a tap is set, which
    // would otherwise miss the event.
    if (!options_.park || !options_.relaysUnheard || !listed(email, &tap).empty() || tap || !options_.relaysUnheard())
        return std::nullopt;
    // Copies the function and the address, so the parker does not depend on the hub or the
    // caller's string.
    return [park = options_.park, email](sql::Queryable& tx, const std::string& type, const nlohmann::json& data) {
        return park(tx, email, type, data);
    };
}

void Hub::deliverLocal(const std::string& email, const std::string& type, const nlohmann::json& data) {
    deliver(listed(email, nullptr), type, data);
}

void Hub::add(const std::shared_ptr<Client>& client, const std::vector<std::string>& addresses) {
    std::vector<std::string> unique;
    for (const auto& a : addresses) {
        // A repeated address would list the client twice and send it each event twice.
        if (a.empty() || std::find(unique.begin(), unique.end(), a) != unique.end()) continue;
        unique.push_back(a);
    }
    {
        // Under the hub lock: a close on the network thread may remove the
        // client while it is being added, and remove() reads its addresses.
        std::unique_lock lock(mu_);
        client->addresses_ = std::move(unique);
        client->nextBeat_ = HeartbeatWorker::Clock::now() + options_.heartbeatInterval;
        for (const auto& a : client->addresses_) clients_[a].push_back(client);
    }
    heartbeat_.start([this](HeartbeatWorker::Clock::time_point now) { return beat(now); });
    // The worker may be waiting for a much later deadline, or for none at all when there were no
    // streams; waking it makes it take the new client into account.
    heartbeat_.wake();
}

void Hub::remove(const std::shared_ptr<Client>& client) {
    std::unique_lock lock(mu_);
    for (const auto& a : client->addresses_) {
        auto it = clients_.find(a);
        if (it == clients_.end()) continue;
        auto& list = it->second;
        auto found = std::find(list.begin(), list.end(), client);
        if (found != list.end()) list.erase(found);
        // Emptied entries go, so the map does not keep every address that ever had a stream.
        if (list.empty()) clients_.erase(it);
    }
}

std::vector<std::shared_ptr<Client>> Hub::ownStreams(const std::string& email) const {
    std::vector<std::shared_ptr<Client>> out;
    std::shared_lock lock(mu_);
    auto it = clients_.find(email);
    if (it == clients_.end()) return out;
    // Delegates' streams are listed under this address too, but carry their own email.
    for (const auto& c : it->second)
        if (c->email() == email) out.push_back(c);
    return out;
}

std::size_t Hub::streamCount(const std::string& email) const {
    std::shared_lock lock(mu_);
    auto it = clients_.find(email);
    return it == clients_.end() ? 0 : it->second.size();
}

// The order matters: the auth_expired frame is written before the close, and the client is ended
// before it so that the close callback finds nothing to do. The expired mark comes first, in case
// the peer disconnects meanwhile.
void Hub::expire(const std::shared_ptr<Client>& client) {
    log::line("[sse] Client {}: session expired, closing stream", client->id());
    client->markExpired();
    client->writeNow(std::string(kAuthExpiredFrame));
    remove(client);
    client->end();
    client->stream()->close();
}

HeartbeatWorker::Clock::time_point Hub::beat(HeartbeatWorker::Clock::time_point now) {
    std::vector<std::shared_ptr<Client>> all;
    {
        std::shared_lock lock(mu_);
        // A client registered under three addresses appears in three lists but must get one
        // heartbeat. The work itself runs on the copy, since expire() needs the lock exclusively.
        std::unordered_set<const Client*> seen;
        for (const auto& [email, list] : clients_) {
            for (const auto& c : list) {
                if (seen.insert(c.get()).second) all.push_back(c);
            }
        }
    }
    auto next = HeartbeatWorker::Clock::time_point::max();
    for (const auto& c : all) {
        if (c->ended()) continue;
        if (c->nextBeat_ <= now) {
            if (c->verify_ && !c->verify_()) {
                expire(c);
                continue;
            }
            {
                std::lock_guard lock(c->mu_);
                // A stream still sending its catch-up gets its beat later; one
                // that is not reading has no use for more bytes.
                if (c->live_ && !c->ended_ && c->stream_->pending() < kQueueSize)
                    c->stream_->write(std::string(kHeartbeatFrame));
            }
            // Adding to the old deadline keeps the rhythm steady. With a 15 s interval, a beat due
            // at 100 and run at 102 is next due at 115; run at 120, 115 has passed too, so it
            // becomes 135.
            c->nextBeat_ += options_.heartbeatInterval;
            if (c->nextBeat_ <= now) c->nextBeat_ = now + options_.heartbeatInterval;
        }
        next = std::min(next, c->nextBeat_);
    }
    return next;
}

}  // namespace quillmar::sse
