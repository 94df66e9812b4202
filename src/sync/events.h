// Where the mail engine publishes live events (new_message, labels_changed,
// sync_progress, imap_auth_failed). The web application's event hub installs
// itself here at start; until then events go nowhere.
#pragma once

#include <nlohmann/json.hpp>

#include <functional>
#include <string>

namespace quillmar::sync {

// Must be cheap and must never block on a slow reader: it is called between
// two IMAP commands of the real-time loop.
using Broadcaster = std::function<void(const std::string& email, const std::string& type, const nlohmann::json& data)>;

void setBroadcaster(Broadcaster b);

void broadcast(const std::string& email, const std::string& type, const nlohmann::json& data);

}  // namespace quillmar::sync
