/*
 * Runs a program as a forked child beside a Dovecot and watches it through its log and /proc.
 * openWorkspace comes first: it arms the cleanup and reads the environment map that
 * matchGeneratedFolders and startProgram take their settings from. The caller stores the pid
 * startProgram returns in the workspace, which is how the cleanup finds the child.
 */
#include "program_child.h"

#include "harness.h"

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <utility>
#include <vector>

namespace bench {

long statusKiB(pid_t pid, const std::string& field) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    // The colon makes the whole field name match. From "VmRSS:   1234 kB", atol skips the blanks
    // and stops at the unit, giving 1234.
    for (std::string line; std::getline(in, line);)
        if (line.starts_with(field + ":")) return std::atol(line.c_str() + field.size() + 1);
    return -1;
}

bool logHas(const std::filesystem::path& log, const std::string& text) {
    std::ifstream in(log);
    for (std::string line; std::getline(in, line);)
        if (line.find(text) != std::string::npos) return true;
    return false;
}

void waitFor(const std::function<bool()>& ready, pid_t program, std::chrono::seconds limit, const std::string& what) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!ready()) {
        int status = 0;
        // WNOHANG makes waitpid return 0 while the child still runs, so the loop goes on polling.
        if (::waitpid(program, &status, WNOHANG) == program) die("the program exited before " + what);
        if (std::chrono::steady_clock::now() > end)
            die(what + " took longer than " + std::to_string(limit.count()) + " s");
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

void matchGeneratedFolders(const std::map<std::string, std::string>& dovecotEnv, const std::string& owner) {
    const std::string doveadm = "doveadm -c '" + dovecotEnv.at("DOVECOT_CONF") + "' mailbox ";
    for (const char* folder : {"INBOX", "Archive", "Sent", "Junk"}) {
        // The create may fail because the folder already exists, so its result is dropped; the
        // update must succeed.
        const std::string user = " -u " + owner + " '" + folder + "'";
        (void)std::system((doveadm + "create" + user + " >/dev/null 2>&1").c_str());
        if (std::system((doveadm + "update --uid-validity 1" + user).c_str()) != 0)
            die(std::string("doveadm: the UID validity of ") + folder);
    }
}

pid_t startProgram(const std::string& binary, const std::filesystem::path& work, const std::filesystem::path& db,
                   const std::map<std::string, std::string>& dovecotEnv, uint16_t port,
                   const std::filesystem::path& log) {
    std::fflush(nullptr);  // the child's freopen would write what is buffered again
    const pid_t program = ::fork();
    if (program < 0) die("fork");
    if (program == 0) {
        const std::vector<std::pair<std::string, std::string>> env = {
            {"JWT_SECRET", "bench-session-secret-0123456789abcdef"},
            {"DB_NAME", "sqlite"},
            {"SQLITE_PATH", db.string()},
            {"ATTACHMENT_DIR", (work / "attachments").string()},
            {"PORT", std::to_string(port)},
            {"DOMAIN", "127.0.0.1"},
            {"ORIGIN", "http://127.0.0.1:" + std::to_string(port)},
            {"IMAP_HOST", "127.0.0.1"},
            {"IMAP_PORT", dovecotEnv.at("DOVECOT_TLS_PORT")},
            {"IMAP_TLS", "true"},
            {"SSL_CERT_FILE", dovecotEnv.at("DOVECOT_CA_FILE")},
        };
        // The 1 replaces values inherited from the benchmark's environment; variables not listed
        // pass through unchanged.
        for (const auto& [k, v] : env) ::setenv(k.c_str(), v.c_str(), 1);
        // _exit skips the exit handlers and stdio flushing copied from the parent. After this
        // chdir a relative `binary` or `log` resolves under `work`, while the parent reads `log`
        // from its own folder, so pass absolute paths.
        if (::chdir(work.c_str()) != 0) ::_exit(126);
        // Standard error becomes a duplicate of the log's descriptor, so both streams share one
        // file offset and do not overwrite each other.
        if (!std::freopen(log.c_str(), "w", stdout) || ::dup2(fileno(stdout), 2) < 0) ::_exit(126);
        ::execl(binary.c_str(), binary.c_str(), nullptr);
        ::_exit(127);
    }
    // The closing slash ends the port number: waiting for port 808 does not match a line for 8080.
    waitFor([&] { return logHas(log, "serving on http://127.0.0.1:" + std::to_string(port) + "/"); }, program,
            std::chrono::seconds(120), "serving");
    return program;
}

void openWorkspace(Workspace& ws, const std::string& prefix, const std::string& benchDir) {
    namespace fs = std::filesystem;
    ws.work = fs::temp_directory_path() / (prefix + "-" + std::to_string(getpid()));
    const std::string script = benchDir + "/../scripts/services/dovecot.sh";
    const fs::path state = ws.work / "state" / "dovecot";
    // `ws` is captured by reference so that a pid set later is seen; the local paths are copied
    // because they end with this function. Arming comes before the folder and the Dovecot exist,
    // so a failure in either is undone too.
    cleanup = [&ws, script, state] {
        if (ws.program > 0) {
            ::kill(ws.program, SIGTERM);
            ::waitpid(ws.program, nullptr, 0);
            ws.program = -1;
        }
        (void)std::system(("'" + script + "' stop '" + state.string() + "' >/dev/null 2>&1").c_str());
        // Removed last, once the program has been waited for and the Dovecot told to stop, since
        // both keep files in here.
        fs::remove_all(ws.work);
    };
    fs::create_directories(ws.work);
    fs::permissions(ws.work, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                 fs::perms::others_read | fs::perms::others_exec);
    if (std::system(("'" + script + "' start '" + state.string() + "' >/dev/null").c_str()) != 0)
        die("dovecot did not start");
    ws.dovecot = readEnvFile(ws.work / "state" / "dovecot.env");
}

}  // namespace bench
