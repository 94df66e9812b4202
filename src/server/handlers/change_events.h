// What the handlers of message, label and mailbox changes share: the event
// sink they hold and the id parameter.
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

// The changes' handlers hold the application's event sink (its hub) for as
// long as the routes that call them live.
using HubRef = std::shared_ptr<sync::EventSink>;

// A whole decimal integer (optional sign) and nothing else.
std::optional<int64_t> parseID(std::string_view text);

}  // namespace quillmar::handlers
