// label_state_keys: every label link with its owner's read state and the
// list's sort key, kept by the triggers of the schema texts. This store fills
// it for a database made before it, tells whether its triggers are there, and
// reads one label in one state in list order for the search.
#pragma once

#include "models/message.h"
#include "platform/result.h"
#include "platform/sql/pool.h"
#include "platform/sql/value.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quillmar::db {

// What a search asks of a label's messages, as label_state_keys holds it.
struct LabelState {
    std::optional<int> readState;  // kUnreadState or kReadState; none: either or neither
    bool starred = false;
};
inline constexpr int kUnreadState = 1;  // is_read FALSE, is_archived FALSE or NULL
inline constexpr int kReadState = 2;    // is_read TRUE, is_archived FALSE or NULL

// Whether every trigger that keeps label_state_keys exists. A MariaDB user
// without the TRIGGER privilege (or without log_bin_trust_function_creators
// under binary logging) gets none, and the table must then not be read.
Result<bool> labelStateTriggersPresent(sql::Queryable& q);

// Refills label_state_keys from the links, flags and messages, in one
// transaction; fails while its triggers are missing.
Result<void> rebuildLabelStateKeys(sql::Queryable& q);
inline constexpr const char* kBuildLabelStateKeys = "build_label_state_keys";

// The rows label_state_keys must hold, derived from the tables it follows:
// message_id, label_id, email, read_state, starred, sort_key.
extern const std::string_view kLabelStateRowsSQL;

// The owner's messages that carry the label (by slug) in the state.
Result<int64_t> countLabelState(sql::Queryable& q, const std::string& owner, const std::string& slug,
                                const LabelState& state);

// One page of them in list order (`sort` as for listOrderExpr), without
// labels or verdicts.
Result<std::vector<models::MessageListItem>> labelStatePage(sql::Queryable& q, const std::string& owner,
                                                            const std::string& slug, const LabelState& state,
                                                            std::string_view sort, int64_t limit, int64_t offset);

// The same messages as a condition on m.id for a statement that adds other
// filters; its arguments are labelStateArgs.
std::string labelStateCondition(const LabelState& state);
std::vector<sql::Value> labelStateArgs(const std::string& owner, const std::string& slug);

}  // namespace quillmar::db
