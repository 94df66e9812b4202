/*
 * Prepares the folder, log file, secret and environment variables that the desktop program starts
 * from. The results live in the file system and the process environment, not in objects, so the
 * order of calls matters: the folder must exist before the log and secret are written, the log is
 * rotated before it is opened, and the environment and working directory are set before the
 * configuration is read.
 */
#include "desktop/data_folder.h"

#include "platform/fileutil.h"
#include "platform/log.h"

#include <fcntl.h>
#include <openssl/rand.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <system_error>

namespace quillmar::desktop {

namespace fs = std::filesystem;

std::string dataFolderPath() {
    const char* xdg = std::getenv("XDG_CONFIG_HOME");
    // Only an absolute path counts; a relative or empty value falls through to HOME.
    if (xdg && *xdg == '/') return std::string(xdg) + "/Quillmar";
    const char* home = std::getenv("HOME");
    if (home && *home) return std::string(home) + "/.config/Quillmar";
    return "./Quillmar";
}

Result<void> makeDataFolder(const std::string& dir) {
    std::error_code ec;
    // A bare name such as "Quillmar" has an empty parent, which stands for the working directory.
    fs::create_directories(fs::path(dir).parent_path().empty() ? fs::path(".") : fs::path(dir).parent_path(), ec);
    if (ec) return fail(ec.message());
    // An existing entry is not yet a success: it may be a plain file or have another mode, which
    // the checks below settle.
    if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return fail(std::strerror(errno));
    struct stat st {};
    if (::stat(dir.c_str(), &st) != 0) return fail(std::strerror(errno));
    if (!S_ISDIR(st.st_mode)) return fail("not a directory");
    // The mask includes the setuid, setgid and sticky bits, so 02700 is also reset to 0700.
    if ((st.st_mode & 07777) != 0700 && ::chmod(dir.c_str(), 0700) != 0) return fail(std::strerror(errno));
    return {};
}

void rotateLog(const std::string& dir) {
    const std::string path = dir + "/quillmar.log";
    struct stat st {};
    // A missing log or one of exactly 5 MiB is left alone. A rename replaces the previous .old
    // file, so one older log is kept.
    if (::stat(path.c_str(), &st) != 0 || std::uint64_t(st.st_size) <= kLogRotateBytes) return;
    (void)std::rename(path.c_str(), (path + ".old").c_str());
}

Result<void> openLog(const std::string& dir) {
    const std::string path = dir + "/quillmar.log";
    // Created 0600 before the logger appends to it; an older, looser file is tightened.
    int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) return fail(std::strerror(errno));
    int rc = ::fchmod(fd, 0600);
    // Saved at once, because close may overwrite errno.
    int err = errno;
    ::close(fd);
    if (rc != 0) return fail(std::strerror(err));
    if (!log::openFile(path)) return fail(std::strerror(errno));
    return {};
}

Result<std::string> randomHex32() {
    std::array<unsigned char, 32> bytes{};
    if (RAND_bytes(bytes.data(), int(bytes.size())) != 1) return fail("no random bytes");
    static constexpr char hex[] = "0123456789abcdef";
    std::string out;
    for (unsigned char b : bytes) {
        // High half first, so the byte 0xAF becomes "af".
        out += hex[b >> 4];
        out += hex[b & 15];
    }
    return out;
}

Result<std::string> loadOrCreateSecret(const std::string& path) {
    // An unreadable file and one of 31 bytes are treated alike: both lead to a new secret.
    if (auto have = readFile(path); have && have->size() >= 32) return *have;
    auto secret = randomHex32();
    if (!secret) return secret;
    if (auto w = writeFileAtomic(path, *secret, 0600); !w)
        log::line("[desktop] warning: could not persist secret: {}", w.error().message);
    return secret;
}

void setDataFolderDatabase(const std::string& dir) {
    ::setenv("DB_NAME", "sqlite", 1);
    ::setenv("SQLITE_PATH", (dir + "/quillmar.db").c_str(), 1);
    ::setenv("ATTACHMENT_DIR", (dir + "/attachments").c_str(), 1);
}

void setDesktopEnvironment(const std::string& dir, const std::string& secret) {
    setDataFolderDatabase(dir);
    ::setenv("JWT_SECRET", secret.c_str(), 1);
}

void fixWorkingDirectory() {
    std::error_code ec;
    // Where web/static is found the directory stays as it is; it also stays when the executable's
    // path cannot be read.
    if (fs::is_directory("web/static", ec) && !ec) return;
    auto exe = fs::read_symlink("/proc/self/exe", ec);
    if (ec || exe.empty()) return;
    fs::current_path(exe.parent_path(), ec);
}

}  // namespace quillmar::desktop
