// Small text helpers of the IMAP client: protocol words compare without case.
#pragma once

#include "platform/ascii.h"

#include <algorithm>
#include <cctype>
#include <string_view>

namespace quillmar::imap::detail {

using quillmar::equalsIgnoreCase;

}  // namespace quillmar::imap::detail
