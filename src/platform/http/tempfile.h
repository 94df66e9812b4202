// Temporary files for request bodies and spilled form parts.
#pragma once

#include "platform/result.h"

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

namespace quillmar::http {

// A file open for writing; the path stays on disk after close.
class TempFile {
public:
    TempFile() = default;
    TempFile(const TempFile&) = delete;
    TempFile& operator=(const TempFile&) = delete;
    TempFile(TempFile&& o) noexcept;
    TempFile& operator=(TempFile&& o) noexcept;
    ~TempFile();

    // In dir, or the system's temporary folder when dir is empty.
    static Result<TempFile> create(const std::filesystem::path& dir, std::string_view prefix);

    Result<void> write(std::string_view bytes);
    void close();
    const std::filesystem::path& path() const { return path_; }
    std::uint64_t size() const { return size_; }
    bool open() const { return fd_ >= 0; }

private:
    int fd_ = -1;
    std::filesystem::path path_;
    std::uint64_t size_ = 0;
};

}  // namespace quillmar::http
