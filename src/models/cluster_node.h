// One node of a cluster as its heartbeat row shows it, with the age and
// liveness computed when it was read.
#pragma once

#include "models/json_forms.h"

#include <cstdint>
#include <string>

namespace quillmar::models {

struct ClusterNode {
    std::string nodeID;
    std::string role;
    int64_t shardIndex = 0;
    int64_t shardCount = 1;
    std::string hostname;
    std::string version;
    Time startedAt{};
    Time lastSeen{};
    double age = 0;  // seconds since lastSeen, never below 0
    bool live = false;
};

void to_json(Json& j, const ClusterNode& n);

}  // namespace quillmar::models
