#include "server/handlers/events.h"

#include "auth/token.h"
#include "db/delegations.h"
#include "db/handle.h"
#include "db/message_list.h"
#include "platform/log.h"
#include "platform/tmpl/template.h"
#include "server/handlers/mailbox.h"
#include "server/middleware/auth.h"
#include "server/middleware/context.h"
#include "server/middleware/delegation.h"
#include "sse/frames.h"
#include "web/template_funcs.h"
#include "web/template_loader.h"

#include <algorithm>
#include <charconv>
#include <optional>

namespace quillmar::handlers {
namespace {

using sse::Client;

// The list template, parsed once: its "message_row" is the row of the list.
const tmpl::Template* rowTemplate() {
    static const std::optional<tmpl::Template> parsed = []() -> std::optional<tmpl::Template> {
        tmpl::Template t("message_rows", web::templateFuncsWithoutBodies());
        auto text = web::loadTemplate("partials/mailbox_list.html");
        Result<void> r = text ? t.parse(*text) : Result<void>(std::unexpected(text.error()));
        if (r) r = t.prepare("message_row");
        if (!r) {
            log::line("[sse] message row template: {}", r.error().message);
            return std::nullopt;
        }
        return t;
    }();
    return parsed ? &*parsed : nullptr;
}

// The `since` parameter: the store's mark at the page's render, a number of
// 0 or more; anything else is none.
std::optional<int64_t> renderMark(std::string_view text) {
    int64_t n = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
    if (text.empty() || ec != std::errc() || end != text.data() + text.size() || n < 0) return std::nullopt;
    return n;
}

// What the view gained between the page's render and this stream, one count
// for the page to draw its list again: a first sync stores far more than a
// catch-up of rows would carry, in batches the page must not miss.
void catchUpFromMark(Client& client, const std::string& address, const std::string& mailbox, int64_t since) {
    auto gained = db::onCurrentDb([&](sql::Pool& q) { return db::countMessagesAbove(q, address, mailbox, since); });
    if (!gained) {
        // An unknown view has nothing to catch up; any other failure is logged.
        if (!gained.error().is(ErrorKind::NotFound))
            log::line("[sse] Catch-up for {} (since={}) failed: {}", address, since, gained.error().message);
        return;
    }
    if (*gained <= 0) return;
    client.writeNow(sse::eventFrame("sync_progress", sse::encodeData(nlohmann::json{
                                                         {"email", address},
                                                         {"new_count", *gained},
                                                     })));
}

bool hasLabel(const models::MessageListItem& row, std::string_view slug) {
    return std::any_of(row.labels.begin(), row.labels.end(), [&](const auto& l) { return l.slug == slug; });
}

}  // namespace

std::string renderMessageRow(const models::MessageListItem& row, std::string_view view) {
    const auto* t = rowTemplate();
    if (!t) return {};
    auto html = t->execute("message_row",
                           tmpl::Value(tmpl::Map{{"Row", listItemValue(row)}, {"LabelSlug", std::string(view)}}));
    if (!html) {
        log::line("[sse] message row {}: {}", row.id, html.error().message);
        return {};
    }
    return std::move(*html);
}

nlohmann::json newMessageEvent(const models::MessageListItem& row, const std::string& email, std::string_view view) {
    auto event = sync::newMessagePayload(row, email);
    event["html"] = renderMessageRow(row, view);
    return event;
}

namespace {

// A new_message event without markup gains its row's; anything else is kept.
std::optional<nlohmann::json> withRowMarkup(const std::string& type, const nlohmann::json& data) {
    if (type != "new_message" || !data.is_object() || data.contains("html")) return std::nullopt;
    auto row = sync::newMessageRow(data);
    if (!row) return std::nullopt;
    nlohmann::json marked = data;
    marked["html"] = renderMessageRow(*row, hasLabel(*row, "spam") ? "spam" : "inbox");
    return marked;
}

}  // namespace

void RowMarkupSink::publish(const std::string& email, const std::string& type, const nlohmann::json& data) {
    if (!next_) return;
    auto marked = withRowMarkup(type, data);
    next_->publish(email, type, marked ? *marked : data);
}

std::optional<sync::Parker> RowMarkupSink::parkerFor(const std::string& email) {
    if (!next_) return std::nullopt;
    auto park = next_->parkerFor(email);
    if (!park) return std::nullopt;
    return [park = std::move(*park)](sql::Queryable& tx, const std::string& type, const nlohmann::json& data) {
        auto marked = withRowMarkup(type, data);
        return park(tx, type, marked ? *marked : data);
    };
}

std::vector<std::string> streamAddresses(const std::string& email, const DelegatorLookup& lookup) {
    std::vector<std::string> addresses{email};
    if (!lookup) return addresses;
    auto delegators = lookup(email);
    if (!delegators) {
        log::line("[sse] Failed to load delegators for {}: {}", email, delegators.error().message);
        return addresses;
    }
    for (const auto& d : *delegators) {
        if (d.empty() || std::find(addresses.begin(), addresses.end(), d) != addresses.end()) continue;
        addresses.push_back(d);
    }
    return addresses;
}

void handleSSE(sse::Hub& hub, http::Request& req, http::Response& res, const std::string& address,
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
        if (auto token = req.cookie("authToken")) held->headers.add("Cookie", "authToken=" + *token);
        check = [held, verify] { return verify(*held); };
    }
    auto stream = res.openStream();
    if (!stream) return;
    auto client = std::make_shared<Client>(address, stream, std::move(check));

    std::weak_ptr<Client> weak = client;
    stream->onClose([&hub, weak] {
        auto c = weak.lock();
        if (!c || c->ended()) return;
        hub.remove(c);
        c->end();
        if (!c->expired()) log::line("[sse] Client {} disconnected", c->id());
    });
    hub.add(client, addresses);
    if (client->ended() || stream->closed()) {
        // Gone before it was registered.
        hub.remove(client);
        client->end();
        return;
    }

    // A user's streams are bounded: the newest tab wins over the oldest.
    auto own = hub.ownStreams(address);
    for (std::size_t i = 0; i + sse::kMaxStreamsPerUser < own.size(); ++i) {
        hub.remove(own[i]);
        own[i]->end();
        own[i]->stream()->close();
        log::line("[sse] Client {} closed: too many streams for {}", own[i]->id(), address);
    }

    client->writeNow(std::string(sse::kConnectedFrame));

    std::string mailbox = req.query("mailbox");
    if (mailbox.empty()) mailbox = "inbox";
    int64_t lastId = sse::parseLeadingInt(req.query("lastId"));
    if (auto since = renderMark(req.query("since"))) {
        catchUpFromMark(*client, address, mailbox, *since);
    } else if (lastId > 0) {
        auto missed = db::onCurrentDb(
            [&](sql::Pool& q) { return db::getNewMessagesSince(q, address, mailbox, lastId, kCatchUpLimit); });
        // An unknown view has nothing to catch up; any other failure is logged.
        if (!missed && !missed.error().is(ErrorKind::NotFound))
            log::line("[sse] Catch-up for {} (lastId={}) failed: {}", address, lastId, missed.error().message);
        if (missed && !missed->empty()) {
            std::string frames;
            for (const auto& m : *missed) {
                frames += sse::eventFrame("new_message", sse::encodeData(newMessageEvent(m, address, mailbox)));
            }
            client->writeNow(std::move(frames));
            log::line("[sse] Catch-up: sent {} missed messages to {} (lastId={})", missed->size(), address, lastId);
        }
    }
    client->goLive();
}

namespace {

// The check a stream keeps for its heartbeat: it holds the configuration, which
// lives as long as the process, and not the handler, which may go first. It
// is the middleware's own test, so a stream ends on sign-out and when the
// user is removed; a user table that cannot be read just now ends nothing.
bool sessionStillValid(const config::Config* cfg, const http::Request& req) {
    if (!cfg) return true;
    auto token = req.cookie("authToken");
    if (!token) return false;
    auto session = middleware::checkSession(*cfg, *token);
    return session || session.error() == middleware::NoSession::StoreFailed;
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
    if (!pool) return std::vector<std::string>{};
    QM_TRY_ASSIGN(auto accounts, db::getDelegatedAccounts(**pool, email));
    std::vector<std::string> out;
    for (const auto& a : accounts) {
        if (middleware::grants(middleware::parsePerms(a.permissions), middleware::Need::Read)) out.push_back(a.email);
    }
    return out;
}

}  // namespace quillmar::handlers
