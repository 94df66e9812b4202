// The escaping pass: walks a template from its entry in element-text
// context, rewrites static text (comments out), fixes each action's escaping
// steps and resolves template calls, cloning a called template for every
// other context it is called in.
#pragma once

#include "platform/result.h"
#include "platform/tmpl/context.h"
#include "platform/tmpl/parse.h"

#include <map>
#include <memory>
#include <string>

namespace quillmar::tmpl {

struct EscapeCache {
    std::map<std::string, Context, std::less<>> output;  // mangled name -> context after it
    TreeMap derived;                                     // mangled name -> clone for that context
};

// The tree to execute for `name`; an error when escaping fails or the
// template does not end in element text.
Result<std::shared_ptr<const Tree>> escapeEntry(TreeMap& trees, EscapeCache& cache, const std::string& name);

}  // namespace quillmar::tmpl
