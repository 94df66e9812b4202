#include "cluster/node.h"

#include <unistd.h>

#include <chrono>
#include <climits>

namespace quillmar::cluster {
namespace {

// Taken while the program initialises, before any task starts.
const sql::Time kStartedAt = std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now());

}  // namespace

std::string hostName() {
    char buf[HOST_NAME_MAX + 1] = {};
    if (gethostname(buf, sizeof buf - 1) != 0 || buf[0] == '\0') return "unknown";
    return buf;
}

std::string nodeID(const config::Config& cfg) { return hostName() + ":" + cfg.port; }

sql::Time startedAt() { return kStartedAt; }

}  // namespace quillmar::cluster
