// Copying the program's tables from one MySQL/MariaDB database into another
// whose schema is in place: table by table, pages read by primary key and
// written in batches, with the progress kept in a Tracker for the console.
#pragma once

#include "platform/result.h"
#include "platform/sql/pool.h"

#include <nlohmann/json_fwd.hpp>

#include <chrono>
#include <cstdint>
#include <mutex>
#include <stop_token>
#include <string>
#include <vector>

namespace quillmar::dbmigrate {

struct Progress {
    std::string state;  // "", "running", "done" or "error"
    std::string currentTable;
    int64_t tablesDone = 0;
    int64_t tablesTotal = 0;
    int64_t rowsCopied = 0;  // rows of the completed tables
    int64_t tableDone = 0;   // rows of the current table copied so far
    int64_t tableTotal = 0;  // rows of the current table when its copy began
    std::string error;
    std::chrono::system_clock::time_point startedAt{};   // zero before the copy starts
    std::chrono::system_clock::time_point finishedAt{};  // zero until done or error
    double durationSec = 0;                              // filled by Tracker::snapshot
};

// The status route's form: "tableDone" is sent as "tableRows", an empty error
// is left out, unset times are the zero time.
nlohmann::json toJSON(const Progress& p);

class Tracker {
public:
    // A copy with durationSec: finish (or now while unfinished) minus start, 0 without a start.
    Progress snapshot() const;
    void fail(const std::string& error);
    // From "" or "running" to "done"; any other state stays.
    void markDone();
    template <class F>
    void set(F&& change) {
        std::lock_guard lock(mu_);
        change(p_);
    }

private:
    mutable std::mutex mu_;
    Progress p_;  // guarded by mu_
};

struct CopyOptions {
    // A target whose tables already hold rows is refused unless this is set.
    bool replaceExisting = false;
    // Rows per page read and per INSERT.
    int batchRows = 500;
};

// The tables of the program's own schema, by name.
const std::vector<std::string>& programTables();

// Copies every program table both databases have, wiping the target's first.
// Both pools should run their sessions in +00:00 (and the target's without
// foreign-key checks): values then cross unchanged. On failure the tracker is
// in "error" with the failure's text and the error is returned.
Result<void> copyAll(sql::Pool& source, sql::Pool& target, Tracker& tracker, const CopyOptions& options = {},
                     std::stop_token stop = {});

}  // namespace quillmar::dbmigrate
