/*
 * Creates a uniquely named file, appends bytes to it through a raw descriptor and counts them. One
 * object owns the descriptor at a time and a moved-from one holds -1, so it is closed once; the
 * file itself is not removed here.
 */
#include "platform/http/tempfile.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>
#include <utility>

namespace quillmar::http {

TempFile::TempFile(TempFile&& o) noexcept : fd_(std::exchange(o.fd_, -1)), path_(std::move(o.path_)), size_(o.size_) {}

TempFile& TempFile::operator=(TempFile&& o) noexcept {
    if (this != &o) {
        // The descriptor held so far is closed first, or taking over the other one would leak it.
        close();
        fd_ = std::exchange(o.fd_, -1);
        path_ = std::move(o.path_);
        size_ = o.size_;
    }
    return *this;
}

TempFile::~TempFile() { close(); }

Result<TempFile> TempFile::create(const std::filesystem::path& dir, std::string_view prefix) {
    std::error_code ec;
    std::filesystem::path base = dir.empty() ? std::filesystem::temp_directory_path(ec) : dir;
    if (ec) base = "/tmp";
    std::string pattern = (base / (std::string(prefix) + "XXXXXX")).string();
    int fd = ::mkostemp(pattern.data(), O_CLOEXEC);
    if (fd < 0) return fail("create temporary file: " + std::string(std::strerror(errno)));
    TempFile f;
    f.fd_ = fd;
    f.path_ = pattern;
    return f;
}

Result<void> TempFile::write(std::string_view bytes) {
    while (!bytes.empty()) {
        ssize_t n = ::write(fd_, bytes.data(), bytes.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return fail("write temporary file: " + std::string(std::strerror(errno)));
        }
        // A short write is normal: 10 bytes with 4 taken leave 6 for the next round.
        bytes.remove_prefix(size_t(n));
        size_ += std::uint64_t(n);
    }
    return {};
}

void TempFile::close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
}

}  // namespace quillmar::http
