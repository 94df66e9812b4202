// Connecting the process-wide handle to a fresh database of either engine.
#pragma once

#include "config/config.h"
#include "db/connect.h"
#include "db/handle.h"
#include "support/support.h"

#include <gtest/gtest.h>

namespace quillmar::test {

struct EngineParam {
    std::string name;  // "sqlite" or "mariadb"
};

inline void PrintTo(const EngineParam& p, std::ostream* os) { *os << p.name; }

inline std::string engineName(const ::testing::TestParamInfo<EngineParam>& info) { return info.param.name; }

// Fills cfg for a fresh database of the engine and connects the handle.
inline void connectFresh(const EngineParam& engine, config::Config& cfg, const TempDir& dir) {
    if (engine.name == "sqlite") {
        cfg.dbName = "sqlite";
        cfg.sqlitePath = dir.file("quillmar.db");
    } else {
        auto target = freshMariaDb("qm_db");
        cfg.dbName = target.database;
        cfg.dbHost = target.host;
        cfg.dbPort = target.port;
        cfg.dbUser = target.user;
        cfg.dbPass = target.password;
    }
    auto r = db::connect(cfg);
    ASSERT_TRUE(r) << r.error().message;
}

}  // namespace quillmar::test
