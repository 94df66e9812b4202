// One mutex per user address, for the steps that must not interleave between
// tasks of the same user (finding a message and inserting it when missing).
#pragma once

#include <mutex>
#include <string_view>

namespace quillmar::sync {

// The same mutex for the same address, letter case ignored, for the life of
// the process.
std::mutex& userMutex(std::string_view email);

}  // namespace quillmar::sync
