// How the mail engine publishes live events (new_message, labels_changed,
// sync_progress, imap_auth_failed): through the broadcaster the application
// hands to its tasks, which reaches the application's event hub.
#pragma once

#include <nlohmann/json.hpp>

#include <functional>
#include <string>

namespace quillmar::sync {

// Must be cheap and must never block on a slow reader: it is called between
// two IMAP commands of the real-time loop. An empty one publishes nothing.
using Broadcaster = std::function<void(const std::string& email, const std::string& type, const nlohmann::json& data)>;

}  // namespace quillmar::sync
