/*
 * Packs the mailto helper for Windows or macOS into a zip archive in memory and sends it as a
 * download. Both branches go through a fixed file list below a folder taken from the environment
 * or from the default under "scripts", and gather the contents as entries before building the
 * archive. A file that can't be read ends the request with an error, so a partial archive is never
 * sent. The macOS branch also carries permissions and modification times, which the Windows branch
 * leaves unset.
 */
#include "server/handlers/mailto_helper.h"

#include "platform/fileutil.h"
#include "platform/log.h"
#include "platform/zip_writer.h"
#include "server/handlers/respond.h"

#include <chrono>
#include <cstdlib>
#include <filesystem>

namespace quillmar::handlers {
namespace {

namespace fs = std::filesystem;

// Serves both as the default folder name and as the top folder inside the archive, so the bundle
// unpacks under this name even when the environment points to a folder called something else.
constexpr std::string_view kMacBundleName = "Quillmar Mailto Helper.app";

// A variable that is set but empty counts as unset and gives the fallback.
std::string fromEnv(const char* name, const fs::path& fallback) {
    const char* v = std::getenv(name);
    return v && *v ? std::string(v) : fallback.string();
}

std::string windowsHelperDir() {
    return fromEnv("QUILLMAR_MAILTO_HELPER_DIR", fs::path("scripts") / "mailto-helper" / "windows");
}

void sendArchive(http::Response& res, const std::string& archive, std::string_view fileName) {
    // The name goes between quotes without escaping, so it must not contain a quote or a line
    // break; both callers pass literals.
    res.setHeader("Content-Disposition", "attachment; filename=\"" + std::string(fileName) + "\"");
    res.send(200, "application/zip", archive);
}

// Rounds down to whole seconds. When reading the time fails, `ec` is set and the returned value
// means nothing, so the caller has to test `ec` first.
std::chrono::sys_seconds modifiedAt(const fs::path& p, std::error_code& ec) {
    auto t = fs::last_write_time(p, ec);
    return std::chrono::floor<std::chrono::seconds>(std::chrono::file_clock::to_sys(t));
}

}  // namespace

// The list is built on the first call and lives until the program ends; its views point to
// literals, so the reference and the names stay valid.
const std::vector<std::string_view>& windowsHelperFiles() {
    static const std::vector<std::string_view> files = {"README.txt", "install.bat", "open-mailto.ps1",
                                                        "uninstall.bat"};
    return files;
}

const std::vector<std::string_view>& macHelperFiles() {
    // Each name is used twice, as a path below the bundle and as the entry name in the archive,
    // hence the forward slashes.
    static const std::vector<std::string_view> files = {"Contents/Info.plist", "Contents/MacOS/quillmar-mailto-helper"};
    return files;
}

std::string helperAppBundle() {
    return fromEnv("QUILLMAR_MAILTO_HELPER_APP", fs::path("scripts") / "mailto-helper" / kMacBundleName);
}

void MailtoHelperHandler::download(http::Request& req, http::Response& res) {
    if (req.query("os") == "windows") return downloadWindows(res);
    downloadMacOS(res);
}

void MailtoHelperHandler::downloadWindows(http::Response& res) {
    const fs::path dir = windowsHelperDir();
    std::error_code ec;
    // A missing folder is 404, whereas a listed file that can't be read inside an existing folder
    // is 500.
    if (!fs::is_directory(dir, ec)) return errorText(res, 404, "windows helper bundle not found");
    std::vector<zip::Entry> entries;
    for (auto name : windowsHelperFiles()) {
        auto data = readFile((dir / name).string());
        if (!data) {
            log::line("[mailto] windows helper: {}", data.error().message);
            return errorText(res, 500, "windows helper bundle not readable");
        }
        // The contents are moved, so `data` must not be used after this line. The two empty values
        // leave the optional entry details unset.
        entries.push_back({std::string(name), std::move(*data), std::nullopt, std::nullopt});
    }
    auto archive = zip::build(entries);
    if (!archive) {
        log::line("[mailto] windows helper: {}", archive.error().message);
        return errorText(res, 500, "zip failed");
    }
    sendArchive(res, *archive, "Quillmar Mailto Helper (Windows).zip");
}

// Gives each entry the file's own mode, masked to the nine permission bits: 0755 stays 0755, while
// set-user-ID, set-group-ID and sticky bits are dropped.
void MailtoHelperHandler::downloadMacOS(http::Response& res) {
    const fs::path bundle = helperAppBundle();
    std::vector<zip::Entry> entries;
    for (auto name : macHelperFiles()) {
        const fs::path file = bundle / name;
        std::error_code ec;
        auto status = fs::status(file, ec);
        auto modified = ec ? std::chrono::sys_seconds{} : modifiedAt(file, ec);
        // One `ec` runs through the three steps: a failed status skips the time, and a failure of
        // either skips the read and becomes the error in `data`. The single test below thus covers
        // them all.
        auto data = ec ? Result<std::string>(fail(ec.message())) : readFile(file.string());
        if (!data) {
            log::line("[mailto] macOS helper {}: {}", file.string(), data.error().message);
            // There is no separate folder check here, so a missing bundle shows up as its first
            // file failing, and any such failure answers 404.
            return errorText(res, 404, "helper bundle not found");
        }
        // The bundle's executable must stay executable after unpacking.
        entries.push_back({std::string(kMacBundleName) + "/" + std::string(name), std::move(*data),
                           static_cast<std::uint32_t>(status.permissions()) & 0777u, modified});
    }
    auto archive = zip::build(entries);
    if (!archive) {
        log::line("[mailto] macOS helper: {}", archive.error().message);
        return errorText(res, 500, "zip failed");
    }
    sendArchive(res, *archive, "Quillmar Mailto Helper.app.zip");
}

}  // namespace quillmar::handlers
