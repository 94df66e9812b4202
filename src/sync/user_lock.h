// One mutex per user address, for the steps that must not interleave between
// tasks of the same user (finding a message and inserting it when missing).
// The application owns the one set of the process and hands it to the tasks.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

namespace quillmar::sync {

class UserLocks {
public:
    // The same mutex for the same address, letter case ignored, for the life
    // of this object.
    std::mutex& of(std::string_view email);

private:
    std::mutex mu_;  // guards byUser_
    std::unordered_map<std::string, std::unique_ptr<std::mutex>> byUser_;
};

}  // namespace quillmar::sync
