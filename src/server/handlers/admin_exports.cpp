// The console's export, download and seeding routes (see admin.h).
#include "db/backups.h"
#include "db/handle.h"
#include "db/users.h"
#include "platform/http/file_serve.h"
#include "platform/log.h"
#include "server/handlers/admin.h"
#include "server/handlers/json_body.h"
#include "server/handlers/respond.h"
#include "services/admin.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <charconv>
#include <cstring>
#include <fstream>

namespace quillmar::handlers {
namespace {

constexpr const char* kMaintenance = "maintenance in progress — try again when the database switch finishes";
constexpr const char* kGone = "Export file is no longer available on the server.";

// RFC 6266: the quoted name for every client, and the percent-encoded UTF-8
// name for those that read filename*.
std::string contentDisposition(const std::string& name) {
    // Both forms are built in one pass over the bytes. The name a"b.db gives a\"b.db in the quoted
    // form and a%22b.db in the encoded one; a two-byte letter such as C3 A9 stays as it is in the
    // first and becomes %C3%A9 in the second.
    std::string quoted, encoded;
    for (unsigned char c : name) {
        if (c == '"' || c == '\\') quoted += '\\';
        // Control bytes become an underscore, so a line break in a name can't end the header
        // early.
        quoted += (c < 0x20 || c == 0x7f) ? '_' : char(c);
        const bool plain = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
                           c == '.' || c == '_' || c == '~';
        encoded += plain ? std::string(1, char(c)) : fmt::format("%{:02X}", c);
    }
    return fmt::format("attachment; filename=\"{}\"; filename*=UTF-8''{}", quoted, encoded);
}

// A completed export's file, as both download routes answer it: ranges,
// conditional requests and HEAD by the file server.
void serveExport(const http::Request& req, http::Response& res, const std::string& path) {
    // The file is opened once before it is served, so that one deleted since its export gives the
    // readable 404 text and a log line with the path, which the client does not see.
    std::ifstream probe(path, std::ios::binary);
    if (!probe) {
        log::line("[admin] download: open {}: {}", path, std::strerror(errno));
        return plainText(res, 404, kGone);
    }
    probe.close();
    // Only the last part of the path is sent; the server's folders stay out of the header.
    res.setHeader("Content-Disposition", contentDisposition(std::filesystem::path(path).filename().string()));
    http::serveFile(req, res, path, "application/vnd.sqlite3");
}

}  // namespace

void AdminAPIHandler::exportMailbox(http::Request& req, http::Response& res) {
    // An export writes its record to the database, so none is begun while a switch is under way.
    if (db::inMaintenance()) return errorText(res, 503, kMaintenance);
    const auto email = services::normalizeAddress(req.query("email"));
    if (email.empty()) return errorText(res, 400, "email required");
    auto db = db::currentPool();
    if (!db) return answerError(res, db.error(), "[admin] exportMailbox", "Internal Server Error");
    // The answer below carries the id of the new export, which adminDownload takes as backupId
    // once exportStatus shows it as completed. A second request for a user whose export still runs
    // is refused with 409.
    auto id = exports_.start(**db, email);
    if (!id) {
        if (id.error().is(ErrorKind::NotFound)) return errorText(res, 404, "user not found");
        if (id.error().is(ErrorKind::DuplicateKey))
            return errorText(res, 409, "an export is already running for this user");
        log::line("[admin] export of {}: {}", email, id.error().message);
        return errorText(res, 500, id.error().message);
    }
    jsonAnswer(res, {{"backupId", *id}, {"email", email}, {"status", "started"}});
}

void AdminAPIHandler::exportStatus(http::Request& req, http::Response& res) {
    const auto email = services::normalizeAddress(req.query("email"));
    auto db = db::currentPool();
    if (!db) return answerError(res, db.error(), "[admin] exportStatus", "Internal Server Error");
    // Without an address the console gets the 20 latest exports of all users, with one the latest
    // 5 of that user.
    auto list = email.empty() ? db::getRecentBackups(**db, 20) : db::getBackupsForUser(**db, email, 5);
    if (!list) return errorText(res, 500, list.error().message);
    jsonAnswer(res, {{"email", email}, {"exports", nlohmann::json::array_t(list->begin(), list->end())}});
}

void AdminAPIHandler::adminDownload(http::Request& req, http::Response& res) {
    const auto text = req.query("backupId");
    // Zero doubles as the mark for an unreadable number: from_chars leaves it untouched when there
    // are no digits or the value does not fit. "abc" therefore stays 0 and "-5" reads -5, and the
    // check below refuses both.
    int64_t id = 0;
    // A decimal prefix: "12x" reads 12.
    (void)std::from_chars(text.data(), text.data() + text.size(), id);
    if (id <= 0) return errorText(res, 400, "backupId required");
    auto db = db::currentPool();
    if (!db) return answerError(res, db.error(), "[admin] adminDownload", "Internal Server Error");
    auto backup = db::getBackupByID(**db, id);
    // A failed lookup and an unknown id get the same 404.
    if (!backup || !*backup) return notFound(res);
    const auto& b = **backup;
    // Both conditions are needed: the status tells that the export has finished, the path that
    // there is a file to open. Anything else is a 409 that names the status, so the console can
    // tell waiting from failure.
    if (b.status == "completed" && !b.filePath.empty()) return serveExport(req, res, b.filePath);
    plainText(res, 409, "Export not ready (status: " + b.status + ").");
}

void downloadByToken(http::Request& req, http::Response& res) {
    // The token is cut from the path itself and must be its one remaining segment: "/download/abc"
    // gives "abc", while "/download/" and "/download/a/b" are not found.
    constexpr std::string_view prefix = "/download/";
    std::string_view token = req.path;
    if (!token.starts_with(prefix)) return notFound(res);
    token.remove_prefix(prefix.size());
    if (token.empty() || token.find('/') != std::string_view::npos) return notFound(res);
    auto db = db::currentPool();
    if (!db) return answerError(res, db.error(), "[admin] download", "Internal Server Error");
    auto found = db::getDownloadByToken(**db, std::string(token));
    // An unknown token and a failed lookup look alike to the caller, who has no session.
    if (!found || !*found) return notFound(res);
    const auto& [backup, download] = **found;
    // Expiry comes before the state of the export, so an old link answers 410 whatever became of
    // its file.
    if (std::chrono::system_clock::now() > download.expiresAt)
        return plainText(res, 410, "This download link has expired. Ask your admin to generate a new export.");
    if (backup.status != "completed" || backup.filePath.empty())
        return plainText(res, 409, "This export is not ready (status: " + backup.status + ").");
    // serveExport opens the file again, but the check has to stand here too: without it a link
    // whose file is gone would be marked as downloaded.
    if (!std::ifstream(backup.filePath)) {
        log::line("[admin] download: open {}: {}", backup.filePath, std::strerror(errno));
        return plainText(res, 404, kGone);
    }
    // The mark is set before the file is sent, so it records that a download began and not that it
    // reached its end.
    db::markDownloaded(**db, std::string(token));
    serveExport(req, res, backup.filePath);
}

void AdminAPIHandler::uploadSeedFile(http::Request& req, http::Response& res) {
    http::FormLimits limits;
    // Large parts are spilled under the exports folder, and the folder must exist before req.form
    // reads the body.
    limits.tempDir = services::uploadsDir(exportsDir_);
    std::error_code ec;
    std::filesystem::create_directories(limits.tempDir, ec);
    // Uploads hold a user's mail, so the folder is open to its owner alone. The error code keeps
    // these filesystem calls from throwing.
    std::filesystem::permissions(limits.tempDir, std::filesystem::perms::owner_all, ec);
    auto form = req.form(limits);
    if (!form) return errorText(res, 400, "upload too large or invalid");
    const auto* part = form->file("file");
    if (!part) return errorText(res, 400, "file field required");
    // The client's name is for the check of its extension alone: the
    // stored file is named by the server.
    std::string_view name = part->fileName;
    // Some clients send a whole path, with either kind of slash. "C:\mail\box.v2.db" is cut to
    // "box.v2.db", and the last dot then gives ".db". A name without a dot gives an empty
    // extension, which is refused.
    if (auto slash = name.find_last_of("/\\"); slash != std::string_view::npos) name.remove_prefix(slash + 1);
    const auto dot = name.rfind('.');
    const auto ext = services::normalizeAddress(dot == std::string_view::npos ? "" : name.substr(dot));
    if (ext != ".sqlite" && ext != ".db" && ext != ".sqlite3") return errorText(res, 400, "expected a .sqlite file");
    // The content is handed over in both its forms, as the path of a spilled part and as data held
    // in memory.
    auto stored = services::storeUpload(exportsDir_, part->spillPath, part->data);
    if (!stored) {
        // An invalid file is the sender's matter and its reason is shown; other failures are
        // logged in full and answered with one of two fixed texts. The choice between them rests
        // on how the service's message begins, so rewording it there changes the answer here.
        if (stored.error().is(ErrorKind::Invalid))
            return errorText(res, 400, "not a valid Quillmar export file: " + stored.error().message);
        log::line("[admin] seed upload: {}", stored.error().message);
        return errorText(res, 500,
                         stored.error().message.starts_with("server storage error") ? "server storage error"
                                                                                    : "failed to store upload");
    }
    jsonAnswer(res, {{"uploadId", stored->uploadId}, {"schemaVersion", stored->schemaVersion}, {"status", "ok"}});
}

void AdminAPIHandler::seedAccount(http::Request& req, http::Response& res) {
    if (db::inMaintenance()) return errorText(res, 503, kMaintenance);
    const auto body = jsonBody(req);
    if (!body.is_object()) return errorText(res, 400, "invalid request body");
    int64_t backupID = 0;
    std::string uploadID, target;
    // Reads one optional field. A missing or null one counts as fine and leaves the variable at
    // its default; one of the wrong type returns false. The last argument is the JSON type check
    // that must hold before the value is converted.
    const auto field = [&](const char* key, auto& out, bool (nlohmann::json::*is)() const noexcept) {
        auto it = body.find(key);
        if (it == body.end() || it->is_null()) return true;
        if (!((*it).*is)()) return false;
        it->get_to(out);
        return true;
    };
    if (!field("sourceBackupId", backupID, &nlohmann::json::is_number_integer) ||
        !field("uploadId", uploadID, &nlohmann::json::is_string) ||
        !field("targetEmail", target, &nlohmann::json::is_string))
        return errorText(res, 400, "invalid request body");
    target = services::normalizeAddress(target);
    if (target.empty()) return errorText(res, 400, "targetEmail required");
    auto db = db::currentPool();
    if (!db) return answerError(res, db.error(), "[admin] seedAccount", "Internal Server Error");

    // A backup id above zero wins even when an uploadId is sent as well; zero, a negative number
    // or no id falls through to the upload. The second member is a text that describes the source,
    // such as "backup #7".
    services::SeedSource source;
    if (backupID > 0) {
        auto backup = db::getBackupByID(**db, backupID);
        if (!backup || !*backup) return errorText(res, 404, "backup not found");
        if ((*backup)->status != "completed")
            return errorText(res, 409, "backup not completed (status: " + (*backup)->status + ")");
        source = {(*backup)->filePath, fmt::format("backup #{}", backupID)};
    } else {
        if (uploadID.empty()) return errorText(res, 400, "sourceBackupId or uploadId required");
        // The id from the client is turned into a path by the service and never joined to the
        // folder here.
        auto path = services::uploadPath(exportsDir_, uploadID);
        if (!path) return errorText(res, 404, "upload not found");
        source = {*path, "uploaded file"};
    }
    // Seeding fills an account that exists and does not create one. The check comes before the
    // start, so a mistyped address is answered at once.
    auto user = db::getUser(**db, target);
    if (!user || !*user)
        return errorText(res, 404, "target user not found — the account must log in once before it can be seeded");
    // The source is moved into the job and must not be read after this line. A conflict passes on
    // its own message; other refusals are logged and answered with 503.
    if (auto r = seeding_.start(target, std::move(source)); !r) {
        if (r.error().is(ErrorKind::DuplicateKey)) return errorText(res, 409, r.error().message);
        log::line("[admin] seed {}: {}", target, r.error().message);
        return errorText(res, 503, "the server is shutting down");
    }
    jsonAnswer(res, {{"status", "started"}, {"targetEmail", target}});
}

void AdminAPIHandler::seedStatus(http::Request& req, http::Response& res) {
    const auto email = services::normalizeAddress(req.query("email"));
    if (email.empty()) return errorText(res, 400, "email required");
    auto job = seeding_.status(email);
    // The two answers differ in shape: without a job there is a "state" of "none", with one a
    // "job" object and no outer state.
    if (!job) return jsonAnswer(res, {{"email", email}, {"state", "none"}});
    jsonAnswer(res, {{"email", email}, {"job", *job}});
}

}  // namespace quillmar::handlers
