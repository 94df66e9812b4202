// The administration console's database routes (current target, connection
// test, switch and its status) and the cluster status route.
#pragma once

#include "cluster/settings.h"
#include "config/db_override.h"
#include "platform/http/request.h"
#include "platform/http/response.h"
#include "services/db_settings.h"

#include <memory>
#include <optional>

namespace quillmar::handlers {

// The request's target: host, name and user trimmed, pass as sent, port an
// integer; none when the body is not a JSON object of those types.
struct DBRequest {
    config::DBConfig target;
    bool replaceExisting = false;  // "overwrite": the copy may replace what the target holds
};
std::optional<DBRequest> parseDBConfig(const http::Request& req);

// "true" in any letter case, white space trimmed.
bool headerFlag(const http::Request& req, std::string_view name);

class AdminDBHandler {
public:
    explicit AdminDBHandler(std::shared_ptr<services::DBSettings> settings) : settings_(std::move(settings)) {}

    void info(http::Request& req, http::Response& res);             // GET /api/admin/db-config
    void test(http::Request& req, http::Response& res);             // POST /api/admin/db-config
    void switchDatabase(http::Request& req, http::Response& res);   // /api/admin/db-config/switch
    void migrationStatus(http::Request& req, http::Response& res);  // /api/admin/db-config/migration-status

private:
    std::shared_ptr<services::DBSettings> settings_;
};

class AdminClusterHandler {
public:
    explicit AdminClusterHandler(cluster::ClusterConfig node) : node_(std::move(node)) {}
    void status(http::Request& req, http::Response& res);  // /api/admin/cluster

private:
    cluster::ClusterConfig node_;
};

}  // namespace quillmar::handlers
