// How this process names itself to the other nodes.
#pragma once

#include "config/config.h"
#include "platform/sql/value.h"

#include <string>

namespace quillmar::cluster {

// The machine's host name, or "unknown" when it is empty or cannot be read.
std::string hostName();

// Host name, ":" and the configured HTTP port.
std::string nodeID(const config::Config& cfg);

// When this process started, sent as the node's start time.
sql::Time startedAt();

}  // namespace quillmar::cluster
