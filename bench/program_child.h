// The program as a child process of a benchmark: started on a SQLite file
// against a private Dovecot, watched through its log and /proc.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <sys/types.h>

namespace bench {

// A value of /proc/PID/status in kB, -1 when absent.
long statusKiB(pid_t pid, const std::string& field);

// Whether a line of the log holds `text`.
bool logHas(const std::filesystem::path& log, const std::string& text);

// Waits for `ready`, checking every 10 ms, and stops the run after `limit`
// or when the program has exited.
void waitFor(const std::function<bool()>& ready, pid_t program, std::chrono::seconds limit, const std::string& what);

// The generator's folders say UID validity 1: the owner's folders on the
// Dovecot of `dovecotEnv` are made to say the same, so that a sign-in's
// synchronisation keeps the mailbox as generated.
void matchGeneratedFolders(const std::map<std::string, std::string>& dovecotEnv, const std::string& owner);

// Starts `binary` on the SQLite file `db` with `work` as its working folder
// (attachments beneath it), its mail on the Dovecot of `dovecotEnv`, serving
// on `port`, its output in `log`; returns once it serves.
pid_t startProgram(const std::string& binary, const std::filesystem::path& work, const std::filesystem::path& db,
                   const std::map<std::string, std::string>& dovecotEnv, uint16_t port,
                   const std::filesystem::path& log);

// A benchmark's own folder with a private Dovecot, for the program it starts
// there. It must outlive the run: the harness's cleanup stops the program
// (once `program` is set), then the Dovecot, and removes the folder.
struct Workspace {
    std::filesystem::path work;
    std::map<std::string, std::string> dovecot;  // the Dovecot's env file
    pid_t program = -1;
};

// Makes the folder (temp dir / `prefix`-PID, readable by the Dovecot's
// users), arms the cleanup and starts the Dovecot through the project's
// service script under `benchDir`.
void openWorkspace(Workspace& ws, const std::string& prefix, const std::string& benchDir);

}  // namespace bench
