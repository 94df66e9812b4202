#include "sse/hub.h"
#include "sse/node_role.h"
#include "sse/relay.h"
#include "sync/events.h"

namespace quillmar::sse {

Hub& defaultHub() {
    // Never destroyed: producers on other threads may still broadcast while
    // the process exits.
    static Hub* hub = [] {
        HubOptions options;
        options.relaysUnheard = [] { return relaysUnheardEvents(currentNodeRole()); };
        // Relay inserts run on the writer's thread: a broadcast must stay cheap.
        options.relay = [](const std::string& email, const std::string& type, const nlohmann::json& data) {
            defaultRelayWriter().post(email, type, data);
        };
        auto* made = new Hub(std::move(options));
        installBroadcaster(*made);
        return made;
    }();
    return *hub;
}

void installBroadcaster(Hub& hub) {
    sync::setBroadcaster([&hub](const std::string& email, const std::string& type, const nlohmann::json& data) {
        hub.broadcast(email, type, data);
    });
}

}  // namespace quillmar::sse
