// A small server for the browser check of the app shell: a fresh SQLite
// database with one user, a delegation and a saved search, the shell rendered
// with a fixture record on every /mailbox/ path, and the static files.
// Prints "listening <port>" once it accepts connections; runs until killed.
#include "config/config.h"
#include "db/connect.h"
#include "db/delegations.h"
#include "db/saved_searches.h"
#include "db/users.h"
#include "platform/http/server.h"
#include "server/handlers/app_shell.h"
#include "server/middleware/context.h"
#include "support/current_db.h"
#include "support/support.h"
#include "web/static_files.h"

#include <csignal>
#include <cstdio>
#include <filesystem>
#include <pthread.h>

using namespace quillmar;

namespace {

models::Label label(int64_t id, std::string name, std::string slug, int unread, bool system,
                    std::optional<int64_t> parent = std::nullopt, std::string color = "#6b7280") {
    models::Label l;
    l.id = id;
    l.name = std::move(name);
    l.slug = std::move(slug);
    l.color = std::move(color);
    l.isSystem = system;
    l.parentID = parent;
    l.unreadCount = unread;
    return l;
}

handlers::PageRecord fixtureRecord(bool dark) {
    handlers::PageRecord rec;
    rec.kind = handlers::PageKind::Mailbox;
    rec.labels = {
        label(1, "Inbox", "inbox", 12, true),
        label(2, "Starred", "starred", 0, true),
        label(3, "Sent", "sent", 0, true),
        label(4, "Drafts", "drafts", 1, true),
        label(5, "All Mail", "all-mail", 0, true),
        label(6, "Spam", "spam", 3, true),
        label(7, "Trash", "trash", 0, true),
        label(10, "Work", "work", 4, false, std::nullopt, "#3b82f6"),
        label(11, "Work/Reports", "work-reports", 2, false, 10, "#22c55e"),
        label(12, "Travel", "travel", 0, false, std::nullopt, "#f97316"),
    };
    rec.totalUnread = 12;
    rec.totalRead = 240;
    rec.darkMode = dark;
    rec.settings = models::UserSettings{};
    rec.settings->darkMode = dark;
    rec.labelSlug = "inbox";
    return rec;
}

// The mirror header as the page sent it, so the check can see the script work.
void echoMirror(http::Request& req, http::Response& res) {
    res.send(200, "text/plain; charset=utf-8", std::string(req.header("X-QM-Body-Mirror")));
}

}  // namespace

int main() {
    // Blocked before any thread starts, so that sigwait below receives them
    // and the temporary folder is removed on the way out.
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGINT);
    pthread_sigmask(SIG_BLOCK, &set, nullptr);

    test::TempDir dir;
    // The built-in static files are served, and the pages name them by their
    // versions: no web/static folder in this working directory replaces them.
    std::filesystem::current_path(dir.path());
    config::Config cfg;
    cfg.dbName = "sqlite";
    cfg.sqlitePath = dir.file("quillmar.db");
    if (auto r = db::connect(cfg); !r) {
        std::fprintf(stderr, "connect: %s\n", r.error().message.c_str());
        return 1;
    }
    const std::string ann = "ann@example.com";
    (void)db::createUser(quillmar::test::currentDb(), ann, "Ann Lee", "", true);
    (void)db::createUser(quillmar::test::currentDb(), "bob@example.com", "Bob Stone", "", false);
    (void)db::createDelegation(quillmar::test::currentDb(), "bob@example.com", ann, R"(["read"])");
    (void)db::createSavedSearch(quillmar::test::currentDb(), ann, "From the boss", "from:boss is:unread");
    if (auto t = handlers::shellTemplates(); !t) {
        std::fprintf(stderr, "templates: %s\n", t.error().message.c_str());
        return 1;
    }

    auto files = web::staticHandler("/static/", dir.file("no-static-override"));
    http::Handler handler = [&](http::Request& req, http::Response& res) {
        if (req.path.starts_with("/static/")) return files(req, res);
        // Stands in for the desktop host's runtime script.
        if (req.path == "/qm-host/runtime.js")
            return res.send(
                200, "text/javascript",
                "window.qmHost = { call: function () { return Promise.resolve(null); }, on: function () {} };");
        if (req.path == "/echo-mirror") return echoMirror(req, res);
        // The live routes the shell calls when it starts, answered as a mailbox without news.
        if (req.path == "/api/events")
            return res.send(200, "text/event-stream", "retry: 60000\nevent: connected\ndata: {}\n\n");
        if (req.path == "/api/sync/start")
            return res.send(200, "application/json", "{\"status\":\"owned_elsewhere\"}\n");
        if (req.path == "/api/messages/since")
            return res.send(200, "application/json", "{\"count\":0,\"messages\":null}\n");
        if (req.path == "/api/compose/scheduled") return res.send(200, "application/json", "[]\n");
        if (req.path.starts_with("/mailbox/")) {
            req.context.email = ann;
            req.context.sessionEmail = ann;
            req.context.isAdmin = true;
            return handlers::renderAppShell(quillmar::test::currentDb(), req, res, "mailbox",
                                            fixtureRecord(req.query("dark") == "1"));
        }
        res.send(404, "text/plain; charset=utf-8", "404 page not found\n");
    };

    http::ServerOptions opts;
    opts.address = "127.0.0.1";
    opts.workerThreads = 4;
    auto server = http::Server::listen(opts, handler);
    if (!server) {
        std::fprintf(stderr, "listen: %s\n", server.error().message.c_str());
        return 1;
    }
    (*server)->start();
    std::printf("listening %u\n", static_cast<unsigned>((*server)->port()));
    std::fflush(stdout);

    int sig = 0;
    sigwait(&set, &sig);
    (*server)->stop(std::chrono::milliseconds(500));
    return 0;
}
