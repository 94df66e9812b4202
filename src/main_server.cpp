// The browser program's entry: configuration from the environment and the
// working directory, the web application, and its HTTP server on the
// loopback address until a stop signal. Without a configured secret or
// database it keeps them in the desktop program's data folder, so that it runs
// with nothing set. The desktop program, with its proxy and window, is
// main_desktop.cpp.
#include "app/app.h"
#include "config/config.h"
#include "config/db_override.h"
#include "config/setup_file.h"
#include "desktop/data_folder.h"
#include "platform/fileutil.h"
#include "platform/http/server.h"
#include "platform/log.h"
#include "server/handlers/desktop_config.h"

#include <charconv>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>

namespace {

using namespace quillmar;

bool envSet(const char* name) {
    const char* v = std::getenv(name);
    return v && *v;
}

// The mail servers saved in the data folder by the desktop sign-in page.
std::optional<handlers::MailServerConfig> savedMailServers(const std::string& dir) {
    auto text = readFile(dir + "/mailserver.json");
    if (!text) return std::nullopt;
    auto c = handlers::decodeMailServerConfig(*text);
    if (!c) {
        log::line("[desktop] {}/mailserver.json skipped: {}", dir, c.error().message);
        return std::nullopt;
    }
    if (!c->isConfigured()) return std::nullopt;
    return *c;
}

}  // namespace

int main() {
    auto setup = config::loadSetupFile();
    const config::SetupFile* setupFile = setup && *setup ? &**setup : nullptr;
    // An empty secret would make the key of stored mail passwords the same
    // on every installation: it counts as none.
    const bool secretGiven = envSet("JWT_SECRET") || (setupFile && !setupFile->jwtSecret.empty());
    const bool dbGiven = config::dbConfigured();
    std::string dataDir;
    if (!secretGiven || !dbGiven) {
        dataDir = std::filesystem::absolute(desktop::dataFolderPath()).lexically_normal().string();
        if (auto r = desktop::makeDataFolder(dataDir); !r) {
            log::line("[desktop] cannot create data dir {}: {}", dataDir, r.error().message);
            return 1;
        }
    }
    if (!secretGiven) {
        auto secret = desktop::loadOrCreateSecret(dataDir + "/secret.key");
        if (!secret) {
            log::line("[desktop] rand: {}", secret.error().message);
            return 1;
        }
        ::setenv("JWT_SECRET", secret->c_str(), 1);
        log::line("[desktop] JWT_SECRET is not set: the session secret is {}/secret.key", dataDir);
    }
    if (!dbGiven) {
        desktop::setDataFolderDatabase(dataDir);
        log::line("[desktop] no database is configured: SQLite at {}/quillmar.db", dataDir);
    }
    auto loaded = config::Load();
    if (!loaded) {
        log::line("{}", loaded.error().message);
        return 1;
    }
    auto cfg = std::move(*loaded);
    if (auto r = config::requireSessionSecret(*cfg); !r) {
        log::line("[desktop] {}", r.error().message);
        return 1;
    }
    // With the data folder's secret the program runs as the desktop one
    // does, and takes the mail servers saved there when none is configured.
    if (!secretGiven && !envSet("IMAP_HOST") && !(setupFile && setupFile->imap)) {
        if (auto saved = savedMailServers(dataDir)) {
            cfg->setMailServers({saved->imapHost, saved->imapPort, saved->imapTls},
                                {saved->smtpHost, saved->smtpPort, saved->smtpTls});
            log::line("[desktop] mail servers from {}/mailserver.json: IMAP {}:{}", dataDir, saved->imapHost,
                      saved->imapPort);
        }
    }

    // Signals are taken by sigwait below, not by every thread started from here on.
    sigset_t stop;
    sigemptyset(&stop);
    sigaddset(&stop, SIGINT);
    sigaddset(&stop, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &stop, nullptr);

    auto app = app::App::start(*cfg, "");
    if (!app) {
        log::line("[desktop] {}", app.error().message);
        return 1;
    }
    // Every connection takes a descriptor: the soft limit would run out first.
    if (auto limit = http::raiseDescriptorLimit(); !limit)
        log::line("[desktop] descriptor limit: {}", limit.error().message);
    http::ServerOptions opts;
    opts.address = "127.0.0.1";
    opts.bodyLimit = (*app)->bodyLimit;
    opts.admitBody = (*app)->admitBody;
    unsigned port = 0;
    const std::string& portText = cfg->port;
    auto [end, ec] = std::from_chars(portText.data(), portText.data() + portText.size(), port);
    if (ec != std::errc() || end != portText.data() + portText.size() || port == 0 || port > 65535) {
        log::line("[desktop] invalid port {:?}", portText);
        return 1;
    }
    opts.port = static_cast<std::uint16_t>(port);
    auto server = http::Server::listen(opts, (*app)->handler);
    if (!server) {
        log::line("[desktop] listen: {}", server.error().message);
        return 1;
    }
    (*server)->start();
    log::line("[desktop] serving on http://127.0.0.1:{}/", (*server)->port());

    int sig = 0;
    sigwait(&stop, &sig);
    log::line("[desktop] stopping on signal {}", sig);
    (*server)->stop(std::chrono::seconds(5));
    (*app)->stop();
    return 0;
}
