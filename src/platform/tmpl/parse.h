// Template text -> parse trees.
#pragma once

#include "platform/result.h"
#include "platform/tmpl/ast.h"

#include <map>
#include <memory>
#include <string>
#include <string_view>

namespace quillmar::tmpl {

using TreeMap = std::map<std::string, std::shared_ptr<Tree>, std::less<>>;

// Parses text as the template `name`; its {{define}}s join trees as well. A
// body that is only white space does not replace a template of the same name.
Result<void> parseInto(TreeMap& trees, std::string_view name, std::string_view text, const FuncMap& funcs);

// The function a template calls by this name: the set's own first, then the
// built-ins; nullptr when neither has it.
const Func* findFunc(const FuncMap& funcs, std::string_view name, Special* special = nullptr);

}  // namespace quillmar::tmpl
