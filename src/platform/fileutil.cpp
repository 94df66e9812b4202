/*
 * Reads whole files and replaces them through a temporary file beside the target. A replacement
 * runs in a fixed order: remove the old temporary, create it anew, set the mode, write, sync,
 * close, rename, then sync the directory. The data must reach the disk before the rename, or a
 * crash could leave the final name on an incomplete file.
 */
#include "platform/fileutil.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

namespace quillmar {
namespace {

// Takes the error number as a value, because later calls may overwrite errno. Only ENOENT becomes
// NotFound.
std::unexpected<Error> sysFail(std::string_view op, const std::string& path, int err) {
    return fail(std::string(op) + " " + path + ": " + std::strerror(err),
                err == ENOENT ? ErrorKind::NotFound : ErrorKind::Other, err);
}

// Owns one descriptor and closes it on every return path. After release it holds -1, and the
// destructor does nothing.
class Fd {
public:
    explicit Fd(int fd) : fd_(fd) {}
    ~Fd() {
        if (fd_ >= 0) ::close(fd_);
    }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    int get() const { return fd_; }
    int release() { return std::exchange(fd_, -1); }

private:
    int fd_;
};

// Best effort: makes the rename itself durable. A failure here does not undo
// a replacement that has already happened.
void syncParentDir(const std::string& path) {
    auto slash = path.rfind('/');
    // "/etc/app.conf" gives "/etc", "/app.conf" gives "/", and a bare "app.conf" gives the current
    // directory.
    std::string dir = slash == std::string::npos ? "." : (slash == 0 ? "/" : path.substr(0, slash));
    int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return;
    ::fsync(fd);
    ::close(fd);
}

Result<void> writeAndSync(int fd, const std::string& tmp, std::string_view content, mode_t mode) {
    // The umask may have narrowed the creation mode; the caller asked for exactly this one.
    if (::fchmod(fd, mode) != 0) return sysFail("chmod", tmp, errno);
    const char* p = content.data();
    size_t left = content.size();
    while (left > 0) {
        // write may take fewer bytes than asked: if 6 of 10 go in, the next round offers the
        // remaining 4. An interrupted call is simply repeated.
        ssize_t n = ::write(fd, p, left);
        if (n < 0) {
            if (errno == EINTR) continue;
            return sysFail("write", tmp, errno);
        }
        p += n;
        left -= size_t(n);
    }
    if (::fsync(fd) != 0) return sysFail("sync", tmp, errno);
    return {};
}

}  // namespace

Result<std::string> readFile(const std::string& path) {
    Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (fd.get() < 0) return sysFail("open", path, errno);
    std::string out;
    char buf[16384];
    for (;;) {
        // Reads until 0 marks the end, without asking for the size first.
        ssize_t n = ::read(fd.get(), buf, sizeof buf);
        if (n < 0) {
            if (errno == EINTR) continue;
            return sysFail("read", path, errno);
        }
        if (n == 0) break;
        out.append(buf, size_t(n));
    }
    return out;
}

Result<void> writeFileAtomic(const std::string& path, std::string_view content, mode_t mode) {
    const std::string tmp = path + ".tmp";
    // A leftover temporary (or a link planted at its name) is never written
    // through: it is removed and the file made anew.
    if (::unlink(tmp.c_str()) != 0 && errno != ENOENT) return sysFail("remove", tmp, errno);
    // O_EXCL makes the open fail if something has taken the name since the unlink.
    Fd fd(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode));
    if (fd.get() < 0) return sysFail("open", tmp, errno);

    auto written = writeAndSync(fd.get(), tmp, content, mode);
    // Closed by hand because close can report a write error that the destructor would drop;
    // release prevents a second close.
    int closeErr = ::close(fd.release()) == 0 ? 0 : errno;
    // An earlier write error is kept in preference to the close error.
    if (written && closeErr != 0) written = sysFail("close", tmp, closeErr);
    if (!written) {
        ::unlink(tmp.c_str());
        return written;
    }
    if (::rename(tmp.c_str(), path.c_str()) != 0) {
        // Saved before unlink can change errno.
        int err = errno;
        ::unlink(tmp.c_str());
        return fail("rename " + tmp + " " + path + ": " + std::strerror(err), ErrorKind::Other, err);
    }
    syncParentDir(path);
    return {};
}

}  // namespace quillmar
