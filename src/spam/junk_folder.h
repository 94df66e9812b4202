// Folders whose mail counts as junk by where it lies.
#pragma once

#include <array>
#include <string_view>

namespace quillmar::spam {

// Lower-case folder names, matched alone or as the last level of a path.
inline constexpr std::array<std::string_view, 8> junkFolderNames = {
    "junk", "spam", "junk e-mail", "junk email", "bulk mail", "[gmail]/spam", "[gmail]/junk", "correo no deseado",
};

// Whether an IMAP folder path names a junk folder, ignoring case: "Junk",
// "INBOX.Junk", "Archive/Spam" do; "Junkyard", "Spam Reports" do not.
bool isJunkFolder(std::string_view path);

}  // namespace quillmar::spam
