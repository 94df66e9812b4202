/*
 * Finds, reads and decodes the setup file. loadSetupFile picks the path, reads the text and passes
 * both to parseSetupFile, which parses the JSON and walks it with decode. decode reads the scalar
 * fields itself and sends nested sections to decodeTLS, decodeDB and decodeMail, which write
 * through references into the same SetupFile. A failure can leave that struct half filled, so
 * parseSetupFile keeps it local and returns it on success alone.
 */
#include "config/setup_file.h"

#include "config/json_fields.h"
#include "platform/fileutil.h"

#include <cstdlib>

namespace quillmar::config {
namespace {

namespace jf = jsonfields;
using jf::Json;

Result<void> decodeTLS(const Json& v, SetupTLS& out) {
    return jf::forEachKnown(v, "auto_tls", {"domains", "email", "staging", "disable_http"},
                            [&](std::string_view name, const Json& f) -> Result<void> {
                                auto key = jf::join("auto_tls", name);
                                if (name == "domains") return jf::read(f, key, out.domains);
                                if (name == "email") return jf::read(f, key, out.email);
                                if (name == "staging") return jf::read(f, key, out.staging);
                                // The visitor receives names from the list above, in that
                                // spelling, so the one left over here is disable_http. A name
                                // added to the list without a branch of its own would be read into
                                // this field.
                                return jf::read(f, key, out.disableHTTP);
                            });
}

Result<void> decodeDB(const Json& v, SetupDB& out) {
    return jf::forEachKnown(v, "db", {"engine", "host", "port", "name", "user", "pass", "path"},
                            [&](std::string_view name, const Json& f) -> Result<void> {
                                auto key = jf::join("db", name);
                                if (name == "port") return jf::read(f, key, out.port);
                                // The integer port has been handled, so the rest are strings and
                                // differ just in their target. The final alternative stands for
                                // path.
                                std::string* target = name == "engine" ? &out.engine
                                                      : name == "host" ? &out.host
                                                      : name == "name" ? &out.name
                                                      : name == "user" ? &out.user
                                                      : name == "pass" ? &out.pass
                                                                       : &out.path;
                                return jf::read(f, key, *target);
                            });
}

// Serves both imap and smtp; where tells them apart in errors, as in "smtp.port".
Result<void> decodeMail(const Json& v, std::string_view where, SetupMail& out) {
    return jf::forEachKnown(v, where, {"host", "port", "tls"},
                            [&](std::string_view name, const Json& f) -> Result<void> {
                                auto key = jf::join(where, name);
                                if (name == "host") return jf::read(f, key, out.host);
                                if (name == "port") return jf::read(f, key, out.port);
                                return jf::read(f, key, out.tls);
                            });
}

// A section given twice (in two spellings) merges into one, later keys winning.
template <class T>
T& section(std::optional<T>& s) {
    // Creating the section just when it is absent keeps earlier values:
    // {"db":{"host":"a"},"DB":{"port":5}} yields host "a" and port 5.
    if (!s) s.emplace();
    return *s;
}

Result<void> decode(const Json& doc, SetupFile& out) {
    return jf::forEachKnown(doc, "",
                            {"jwt_secret", "origin", "auto_tls", "db", "imap", "smtp", "port", "attachment_dir",
                             "sync_interval", "spam_log", "spam_log_dir"},
                            [&](std::string_view name, const Json& v) -> Result<void> {
                                if (name == "jwt_secret") return jf::read(v, name, out.jwtSecret);
                                if (name == "origin") return jf::read(v, name, out.origin);
                                // section() runs before the decoder, so an empty object also makes
                                // the section present, with its default values. A null does not
                                // get this far, as forEachKnown skips it.
                                if (name == "auto_tls") return decodeTLS(v, section(out.autoTLS));
                                if (name == "db") return decodeDB(v, section(out.db));
                                if (name == "imap") return decodeMail(v, "imap", section(out.imap));
                                if (name == "smtp") return decodeMail(v, "smtp", section(out.smtp));
                                // This port is a string, unlike those of db, imap and smtp:
                                // "port": "8080" is accepted, while a bare 8080 is a type error.
                                if (name == "port") return jf::read(v, name, out.port);
                                if (name == "attachment_dir") return jf::read(v, name, out.attachmentDir);
                                if (name == "sync_interval") return jf::read(v, name, out.syncInterval);
                                if (name == "spam_log") return jf::read(v, name, out.spamLog);
                                return jf::read(v, name, out.spamLogDir);
                            });
}

}  // namespace

std::string setupPath() {
    const char* p = std::getenv("SETUP_PATH");
    return p && *p ? p : "setup.json";
}

Result<SetupFile> parseSetupFile(std::string_view text, const std::string& path) {
    auto doc = jf::parse(text);
    if (!doc) return failWith("parse " + path + ": ", doc.error());
    SetupFile file;
    if (auto r = decode(*doc, file); !r) return failWith("parse " + path + ": ", r.error());
    return file;
}

Result<std::optional<SetupFile>> loadSetupFile() {
    const std::string path = setupPath();
    auto text = readFile(path);
    if (!text) {
        // A missing file is the one read failure that counts as "no settings". Others go to the
        // caller, so an unreadable file is not mistaken for an absent one.
        if (text.error().is(ErrorKind::NotFound)) return std::nullopt;
        return std::unexpected(text.error());
    }
    QM_TRY_ASSIGN(auto file, parseSetupFile(*text, path));
    return std::optional<SetupFile>(std::move(file));
}

}  // namespace quillmar::config
