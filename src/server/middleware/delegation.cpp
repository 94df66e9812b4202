/*
 * Works out which other account a request names, looks up what that account granted the signed-in
 * address, and turns the stored grant into permission words that a route's need is tested against.
 * resolveDelegation runs these steps in order and stops at the first that gives nothing, so a
 * failed lookup and a missing grant both end as no delegation. Nothing is kept between calls.
 */
#include "server/middleware/delegation.h"

#include "db/delegations.h"
#include "db/handle.h"
#include "platform/log.h"
#include "platform/quote.h"

#include <nlohmann/json.hpp>

#include <algorithm>

namespace quillmar::middleware {
namespace {

constexpr std::string_view kMailboxPrefix = "/mailbox/";

struct Named {
    std::string account;
    bool fromQuery = false;
};

// The other account the request names, if any; the query wins over the path.
std::optional<Named> namedAccount(const http::Request& req, const std::string& email) {
    std::string q = req.query("email");
    // Naming one's own address in the query does not end the search: ?email=a sent by a on
    // /mailbox/b/inbox still names b through the path. The comparison is exact, so case matters.
    if (!q.empty() && q != email) return Named{std::move(q), true};
    std::string_view path = req.path;
    if (!path.starts_with(kMailboxPrefix)) return std::nullopt;
    path.remove_prefix(kMailboxPrefix.size());
    // Without a further slash find gives npos and substr takes the rest, so /mailbox/b and
    // /mailbox/b/inbox both name b.
    std::string segment(path.substr(0, path.find('/')));
    if (segment.empty() || segment == email) return std::nullopt;
    return Named{std::move(segment), false};
}

void logDenied(const http::Request& req, const Named& named, const std::string& email, std::string_view error,
               bool exists) {
    const std::string_view err = error.empty() ? std::string_view("<nil>") : error;
    if (named.fromQuery)
        log::line("delegation: API ?email={} denied for {} (err={} exists={})", quote(named.account), email, err,
                  exists);
    else
        log::line("delegation: page path {} denied for {} (db: err={} exists={})", quote(req.path), email, err, exists);
}

bool has(const std::vector<std::string>& words, std::string_view w) {
    return std::find(words.begin(), words.end(), w) != words.end();
}

}  // namespace

std::vector<std::string> parsePerms(std::string_view stored) {
    if (stored.empty()) return {};
    // The last argument turns off exceptions: bad JSON comes back as a discarded value, tested
    // next.
    auto j = nlohmann::json::parse(stored, nullptr, false);
    if (j.is_discarded() || !j.is_array()) return {};
    std::vector<std::string> out;
    out.reserve(j.size());
    for (const auto& w : j) {
        // One element that is no text voids the whole list: ["read", 1] grants nothing, not read.
        if (!w.is_string()) return {};
        out.push_back(w.get<std::string>());
    }
    return out;
}

bool grants(const std::vector<std::string>& permissions, Need need) {
    switch (need) {
        case Need::Read: return has(permissions, "read");
        case Need::Edit: return has(permissions, "edit");
        // The words do not imply each other: ["reply"] meets Send but neither Read nor Edit.
        case Need::Send: return has(permissions, "send") || has(permissions, "compose") || has(permissions, "reply");
        case Need::Never: return false;
    }
    return false;
}

std::optional<DelegationContext> resolveDelegation(const http::Request& req, const std::string& email) {
    auto db = db::currentPool();
    if (!db) {
        log::line("[db] resolveDelegation: {}", db.error().message);
        return {};
    }
    auto pool = *db;
    auto named = namedAccount(req, email);
    if (!named) return std::nullopt;
    auto stored = db::hasDelegation(*pool, named->account, email);
    // An error and an absent grant are told apart only in the log line.
    if (!stored) {
        logDenied(req, *named, email, stored.error().message, false);
        return std::nullopt;
    }
    if (!*stored) {
        logDenied(req, *named, email, {}, false);
        return std::nullopt;
    }
    // A grant whose permission text is unreadable still gives a context, but with no words, so
    // grants() refuses every need.
    return DelegationContext{named->account, email, parsePerms(**stored)};
}

void logDelegationDenied(const http::Request& req, const std::string& email, std::string_view error, bool exists) {
    if (auto named = namedAccount(req, email)) logDenied(req, *named, email, error, exists);
}

}  // namespace quillmar::middleware
