/*
 * Builds HTTP handlers that pick another handler by request method, by path or by the admin flag.
 * The builders move the handlers they are given into the returned closure, which then owns them.
 * The method rule sits in changingMethodAccepted by itself, because buildRouter also applies it
 * before a body is read and both places must reach the same verdict.
 */
#include "app/dispatch.h"

#include "platform/http/request.h"
#include "server/handlers/respond.h"
#include "server/middleware/context.h"

#include <string_view>
#include <vector>

namespace quillmar::app {

http::Handler byMethod(std::map<std::string, http::Handler> methods, http::Handler otherwise) {
    return [methods = std::move(methods), otherwise = std::move(otherwise)](http::Request& req, http::Response& res) {
        // Names match exactly, so HEAD is not served by a GET entry. An entry with an empty
        // handler counts as unlisted.
        if (auto it = methods.find(req.method); it != methods.end() && it->second) return it->second(req, res);
        if (otherwise) return otherwise(req, res);
        handlers::methodNotAllowed(res);
    };
}

http::Handler dispatchMailbox(MailboxOperations ops) {
    return [ops = std::move(ops)](http::Request& req, http::Response& res) {
        constexpr std::string_view prefix = "/mailbox/";
        std::string_view rest = req.path;
        // A path outside the prefix leaves nothing, which splits into one empty segment and ends
        // at the list branch.
        rest.remove_prefix(rest.starts_with(prefix) ? prefix.size() : rest.size());
        // Empty segments count: "a/" is two segments, the second empty.
        std::vector<std::string_view> segments;
        for (size_t start = 0;;) {
            auto slash = rest.find('/', start);
            segments.push_back(rest.substr(start, slash == std::string_view::npos ? slash : slash - start));
            if (slash == std::string_view::npos) break;
            start = slash + 1;
        }
        const bool fragment = req.header("HX-Request") == "true";
        auto run = [&](const http::Handler& h) {
            if (h) h(req, res);
            else handlers::notFound(res);
        };
        // Tested before the segment count, or "a/outbox/5" would be taken for a message.
        // "a/outbox/" has three segments and gets the empty 200.
        if (segments.size() >= 2 && segments[1] == "outbox") {
            if (segments.size() == 2) run(fragment ? ops.outboxFragment : ops.outboxPage);
            else res.status = 200;  // nothing lives below an outbox
            return;
        }
        if (segments.size() >= 3) return run(fragment ? ops.messageDetailFragment : ops.messageDetail);
        run(fragment ? ops.messageListFragment : ops.mailboxView);
    };
}

http::Handler dispatchCalendar(std::map<std::string, http::Handler> operations) {
    return [operations = std::move(operations)](http::Request& req, http::Response& res) {
        // The keys are full paths, prefix included, since they are compared with the whole path.
        auto it = operations.find(req.path);
        if (it == operations.end()) return handlers::notFound(res);
        if (!it->second) return handlers::notBuilt(res);
        it->second(req, res);
    };
}

bool changingMethodAccepted(std::string_view method, bool reads, std::string_view changeMethod) {
    return method == changeMethod || (reads && (method == "GET" || method == "HEAD"));
}

// The closure stores `changeMethod` as a view, so its text must outlive the handler, as a string
// literal does.
http::Handler acceptChangingMethods(http::Handler change, http::Handler reads, std::string_view changeMethod) {
    return
        [change = std::move(change), reads = std::move(reads), changeMethod](http::Request& req, http::Response& res) {
            if (!changingMethodAccepted(req.method, bool(reads), changeMethod)) return handlers::methodNotAllowed(res);
            if (req.method == changeMethod) return change(req, res);
            reads(req, res);
        };
}

http::Handler refuseSafeMethods(http::Handler next) { return acceptChangingMethods(std::move(next)); }

void refuseNonAdmin(http::Request& req, http::Response& res) {
    const std::string_view path = req.path;
    // A 303 makes the browser fetch the target with GET, even after a POST.
    if (!path.starts_with("/api/")) return res.redirect(303, "/settings");
    if (path == "/api/admin/cluster") return handlers::errorText(res, 403, "admin only");
    handlers::errorText(res, 403, "Admin access required");
}

http::Handler adminOnly(http::Handler next) {
    return [next = std::move(next)](http::Request& req, http::Response& res) {
        if (!middleware::getIsAdmin(req)) return refuseNonAdmin(req, res);
        next(req, res);
    };
}

}  // namespace quillmar::app
