// What every message, label and mailbox change shares: its `labels_changed`
// event, the id parameter, and the plain-text error answers.
#pragma once

#include "platform/http/request.h"
#include "platform/http/response.h"
#include "server/handlers/respond.h"
#include "sync/events.h"

#include <nlohmann/json_fwd.hpp>

#include <memory>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace quillmar::handlers {

// Publishes `labels_changed` to every open page of the mailbox; `data` gains
// the "email" key.
void publishLabelsChanged(sync::EventSink& hub, const std::string& email, nlohmann::json data);

// The changes' handlers hold the application's event sink (its hub) for as
// long as the routes that call them live.
using HubRef = std::shared_ptr<sync::EventSink>;

// A whole decimal integer (optional sign) and nothing else.
std::optional<int64_t> parseID(std::string_view text);

}  // namespace quillmar::handlers
