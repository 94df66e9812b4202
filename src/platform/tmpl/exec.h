// Runs an escaped tree. Reads the tree only, so many threads may run the
// same tree at once.
#pragma once

#include "platform/result.h"
#include "platform/tmpl/ast.h"

#include <string>

namespace quillmar::tmpl {

// Appends the output to out; on failure out may hold part of it.
Result<void> executeTree(const Tree& tree, const Value& data, std::string& out);

}  // namespace quillmar::tmpl
