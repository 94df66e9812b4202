// A user's mail filters: listed, made, rewritten, switched on and off,
// deleted, and run over the inbox. Every change touches only the owner's
// filters.
#pragma once

#include "models/filter.h"
#include "platform/result.h"
#include "services/context.h"
#include "sync/filters.h"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace quillmar::services {

// A filter as the page sends it; conditions and actions are JSON texts.
struct FilterInput {
    std::string name;
    std::optional<bool> isActive;
    std::string conditions = "[]";
    std::string actions = "[]";
};

class Filters {
public:
    explicit Filters(Context ctx) : ctx_(ctx) {}

    Result<std::vector<models::Filter>> list(const std::string& email);
    // Refuses an empty name; stored inactive when `isActive` is absent.
    Result<models::Filter> create(const std::string& email, const FilterInput& input);
    // A name-less input with `isActive` only switches the filter on or off;
    // anything else rewrites it. A filter of nobody or of another user
    // changes nothing and is no error.
    Result<void> update(const std::string& email, int64_t id, const FilterInput& input);
    Result<void> remove(const std::string& email, int64_t id);
    Result<sync::InboxFilterRun> runOnInbox(const std::string& email);

private:
    Context ctx_;
};

// A "has_attachment" condition holds only as `equals` with "true" or
// "false": under any other operator the engine takes it as always met.
// Conditions that are no list of objects are left to the engine, which runs
// no such filter.
Result<void> checkConditions(const std::string& conditions);

}  // namespace quillmar::services
