// The desktop program from start to exit.
#pragma once

namespace quillmar::desktop {

// Data folder, log, secret and environment; configuration; the web
// application on a loopback port behind the reverse proxy; the event bridge;
// the web-view host until the user quits; then the server and the
// application are stopped. The headless host is used when no display is
// available or QUILLMAR_HEADLESS is 1 (its port from QUILLMAR_HEADLESS_PORT).
int run();

}  // namespace quillmar::desktop
