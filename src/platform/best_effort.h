// Best-effort work: the caller goes on whether it worked or not, so a failure
// is logged here with its context ("[sync] queue move: " + cause) instead of
// vanishing.
#pragma once

#include "platform/log.h"
#include "platform/result.h"

#include <string_view>

namespace quillmar {

// Logs "<context>: <error>" when `r` failed; answers whether it succeeded.
template <class T>
bool logIfFailed(const Result<T>& r, std::string_view context) {
    if (r) return true;
    log::line("{}: {}", context, r.error().message);
    return false;
}

}  // namespace quillmar
