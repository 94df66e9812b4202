// The functions every template set has: logic, comparison, len, index,
// slice, print/printf/println and the escapers html, js and urlquery.
#pragma once

#include "platform/tmpl/ast.h"

#include <span>
#include <string>
#include <string_view>

namespace quillmar::tmpl {

const FuncMap& builtins();

std::string_view kindName(Kind k);

// Operands printed one after another, with a blank between two operands
// when neither is text.
void printArgs(std::string& out, std::span<const Value> args);

// printf verbs: %v %s %d %f %e %g %x %X %o %b %q %t %c %%, with flags,
// width and precision.
std::string formatPrintf(std::string_view format, std::span<const Value> args);

// Equality across numeric kinds; an error for values that cannot be compared.
Result<bool> valuesEqual(const Value& a, const Value& b);
Result<bool> valueLess(const Value& a, const Value& b);

}  // namespace quillmar::tmpl
