// The program's entry: configuration, then the database. The web application
// and the desktop window are started from here as they are built.
#include "config/config.h"
#include "db/connect.h"
#include "platform/log.h"

#include <csignal>
#include <cstdio>
#include <cstdlib>

int main() {
    using namespace quillmar;
    // The environment's secret is also the key of stored mail passwords: an
    // empty one would make that key the same on every installation.
    const char* envSecret = std::getenv("JWT_SECRET");
    if (!envSecret || !*envSecret) {
        log::line("[desktop] JWT_SECRET is not set: it signs sessions and keys the stored mail passwords");
        return 1;
    }
    auto cfg = config::Load();
    if (auto r = config::requireSessionSecret(*cfg); !r) {
        log::line("[desktop] {}", r.error().message);
        return 1;
    }
    if (auto r = db::connect(*cfg); !r) {
        log::line("[desktop] database: {}", r.error().message);
        return 1;
    }

    sigset_t stop;
    sigemptyset(&stop);
    sigaddset(&stop, SIGINT);
    sigaddset(&stop, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &stop, nullptr);
    int sig = 0;
    sigwait(&stop, &sig);
    log::line("[desktop] stopping on signal {}", sig);
    return 0;
}
