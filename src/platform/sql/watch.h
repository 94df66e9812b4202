// Seeing the statements that pools run: while a watcher is set, it is shown
// the text of every statement that any pool, transaction or read scope runs,
// from whichever thread runs it. Checks use it to see what a piece of work
// sent to the database.
#pragma once

#include <functional>
#include <string_view>

namespace quillmar::sql {

using StatementWatcher = std::function<void(std::string_view sql)>;

// An empty watcher ends the watch.
void watchStatements(StatementWatcher watcher);

}  // namespace quillmar::sql
