/*
 * Opens an event stream for a signed-in user and hands it over to the hub. The client is
 * registered first, while not yet live, so events that arrive during setup are held; then the
 * connected frame and any missed messages are written directly, and goLive releases what was held.
 * That order keeps live events behind the catch-up. The close callback, the stream limit and the
 * hub's heartbeat can each end the stream, and they share the client's ended flag to avoid doing
 * it twice.
 */
#include "sse/handler.h"

#include "auth/token.h"
#include "db/delegations.h"
#include "db/handle.h"
#include "db/message_list.h"
#include "platform/log.h"
#include "platform/timeutil.h"
#include "server/middleware/context.h"
#include "server/middleware/delegation.h"
#include "sse/frames.h"

#include <algorithm>

namespace quillmar::sse {
std::vector<std::string> streamAddresses(const std::string& email, const DelegatorLookup& lookup) {
    std::vector<std::string> addresses{email};
    if (!lookup) return addresses;
    auto delegators = lookup(email);
    if (!delegators) {
        log::line("[sse] Failed to load delegators for {}: {}", email, delegators.error().message);
        return addresses;
    }
    for (const auto& d : *delegators) {
        // The list starts with the user's own address, so this one search drops both repeated
        // delegators and a delegation to oneself.
        if (d.empty() || std::find(addresses.begin(), addresses.end(), d) != addresses.end()) continue;
        addresses.push_back(d);
    }
    return addresses;
}

// "email" is the address the stream belongs to, not the sender, and a message without a date gets
// an empty string rather than null.
nlohmann::json catchUpMessage(const models::MessageListItem& m, const std::string& streamEmail) {
    nlohmann::json labels = nlohmann::json::array();
    for (const auto& l : m.labels) {
        labels.push_back({{"id", l.id}, {"name", l.name}, {"slug", l.slug}, {"color", l.color}});
    }
    return {
        {"id", m.id},
        {"subject", m.subject},
        {"from", m.fromAddress},
        {"fromName", m.fromName},
        {"email", streamEmail},
        {"internalDate", m.internalDate ? timeutil::formatUtc(*m.internalDate) : std::string()},
        {"isRead", m.isRead},
        {"isStarred", m.isStarred},
        {"isSpam", m.isSpam},
        {"isArchived", m.isArchived},
        {"hasAttachments", m.hasAttachments},
        {"labels", std::move(labels)},
    };
}

void handleSSE(Hub& hub, http::Request& req, http::Response& res, const std::string& address,
               const SessionCheck& verify, const DelegatorLookup& lookup) {
    if (address.empty()) {
        res.setHeader("X-Content-Type-Options", "nosniff");
        res.send(401, "text/plain; charset=utf-8", "Unauthorized\n");
        return;
    }
    res.setHeader("Content-Type", "text/event-stream");
    res.setHeader("Cache-Control", "no-cache");
    res.setHeader("Connection", "keep-alive");
    res.setHeader("X-Accel-Buffering", "no");

    std::vector<std::string> addresses = streamAddresses(address, lookup);

    Client::Verify check;
    if (verify) {
        // The request object ends with this call; the heartbeat asks later,
        // and needs no more of it than the session cookie.
        auto held = std::make_shared<http::Request>();
        held->method = req.method;
        held->path = req.path;
        // Without the cookie the copy carries no token, so a check that needs one fails at the
        // first heartbeat.
        if (auto token = req.cookie("authToken")) held->headers.add("Cookie", "authToken=" + *token);
        check = [held, verify] { return verify(*held); };
    }
    auto stream = res.openStream();
    if (!stream) return;
    auto client = std::make_shared<Client>(address, stream, std::move(check));

    // The callback is stored with the stream and the client owns the stream; a strong pointer here
    // could keep both alive in a cycle.
    std::weak_ptr<Client> weak = client;
    stream->onClose([&hub, weak] {
        auto c = weak.lock();
        // An ended client was already removed by whoever ended it, so there is nothing left to do
        // or log.
        if (!c || c->ended()) return;
        hub.remove(c);
        c->end();
        if (!c->expired()) log::line("[sse] Client {} disconnected", c->id());
    });
    hub.add(client, addresses);
    // The callback was installed before add(), so a close in between finds nothing to remove and
    // add() then lists a dead client. Checking again after registration takes it back out.
    if (client->ended() || stream->closed()) {
        // Gone before it was registered.
        hub.remove(client);
        client->end();
        return;
    }

    // A user's streams are bounded: the newest tab wins over the oldest.
    auto own = hub.ownStreams(address);
    // The list is oldest first and includes the new stream. With 12 streams and a limit of 10,
    // indexes 0 and 1 are closed; with 10 the loop does not run.
    for (std::size_t i = 0; i + kMaxStreamsPerUser < own.size(); ++i) {
        hub.remove(own[i]);
        // Ended before closing, so that the close callback returns early and logs no disconnect.
        own[i]->end();
        own[i]->stream()->close();
        log::line("[sse] Client {} closed: too many streams for {}", own[i]->id(), address);
    }

    client->writeNow(std::string(kConnectedFrame));

    std::string mailbox = req.query("mailbox");
    int64_t lastId = parseLeadingInt(req.query("lastId"));
    // Zero also stands for an absent or unreadable lastId; such a stream starts with live events
    // only.
    if (lastId > 0) {
        auto pool = db::currentPool();
        // Only the user's own mailbox is caught up, not those of the delegators. A message stored
        // while this runs may be both in the result and among the held events.
        auto missed = pool ? db::getNewMessagesSince(**pool, address, mailbox.empty() ? "inbox" : mailbox, lastId,
                                                     kCatchUpLimit)
                           : Result<std::vector<models::MessageListItem>>(std::unexpected(pool.error()));
        // An unknown view has nothing to catch up; any other failure is logged.
        if (!missed && !missed.error().is(ErrorKind::NotFound))
            log::line("[sse] Catch-up for {} (lastId={}) failed: {}", address, lastId, missed.error().message);
        if (missed && !missed->empty()) {
            std::string frames;
            for (const auto& m : *missed) {
                frames += eventFrame("new_message", encodeData(catchUpMessage(m, address)));
            }
            client->writeNow(std::move(frames));
            log::line("[sse] Catch-up: sent {} missed messages to {} (lastId={})", missed->size(), address, lastId);
        }
    }
    // Needed on each path that keeps the stream, even after a failed catch-up: until then events
    // pile up in the held queue and heartbeats are skipped.
    client->goLive();
}

namespace {

// The check a stream keeps for its heartbeat: it holds the configuration, which
// lives as long as the process, and not the handler, which may go first.
bool sessionStillValid(const config::Config* cfg, const http::Request& req) {
    if (!cfg) return true;
    auto token = req.cookie("authToken");
    if (!token) return false;
    auto email = auth::resolveEmail(*token, *cfg);
    return email && !email->empty();
}

}  // namespace

void SSEHandler::operator()(http::Request& req, http::Response& res) const {
    handleSSE(hub_, req, res, middleware::getEmail(req),
              [cfg = cfg_](const http::Request& r) { return sessionStillValid(cfg, r); });
}

bool SSEHandler::sessionVerifier(const http::Request& req) const { return sessionStillValid(cfg_, req); }

Result<std::vector<std::string>> readingDelegators(const std::string& email) {
    // Asked before the database is connected: nobody has delegated yet.
    auto pool = db::currentPool();
    // A missing pool counts as an empty list, not an error, so streamAddresses logs nothing for
    // it.
    if (!pool) return std::vector<std::string>{};
    QM_TRY_ASSIGN(auto accounts, db::getDelegatedAccounts(**pool, email));
    std::vector<std::string> out;
    for (const auto& a : accounts) {
        // Delegations without read permission are left out, so their owners' events never reach
        // this stream.
        if (middleware::grants(middleware::parsePerms(a.permissions), middleware::Need::Read)) out.push_back(a.email);
    }
    return out;
}

}  // namespace quillmar::sse
