// The desktop program's per-user data folder, its log and session secret.
#pragma once

#include "platform/result.h"

#include <cstdint>
#include <string>

namespace quillmar::desktop {

inline constexpr std::uint64_t kLogRotateBytes = 5 * 1024 * 1024;

// "Quillmar" in the user's configuration folder ($XDG_CONFIG_HOME, else
// $HOME/.config), or in the working directory when neither is known.
std::string dataFolderPath();

// Creates the folder with its parents; the folder itself is 0700, also when
// it was there before with a looser mode, since it holds the secret.
Result<void> makeDataFolder(const std::string& dir);

// Moves quillmar.log aside to quillmar.log.old when larger than 5 MiB.
void rotateLog(const std::string& dir);

// Opens quillmar.log (0600) for appending beside standard error.
Result<void> openLog(const std::string& dir);

// The session secret in `path`: as stored when it holds at least 32 bytes,
// else 64 new hexadecimal characters, stored with the atomic writer (0600).
// Fails only when no random bytes can be had; a failed store is logged and
// the new secret returned all the same.
Result<std::string> loadOrCreateSecret(const std::string& path);

// The web application's environment: SQLite in the data folder and the
// secret; replaces what the environment held.
void setDesktopEnvironment(const std::string& dir, const std::string& secret);

// The database half of it: the SQLite file and attachments in the data folder.
void setDataFolderDatabase(const std::string& dir);

// When the working directory holds no web/static, moves to the executable's
// folder, so that files read and written relative to it (dbconfig.json
// among them) are the same ones on every start.
void fixWorkingDirectory();

// 32 random bytes as 64 hexadecimal characters.
Result<std::string> randomHex32();

}  // namespace quillmar::desktop
