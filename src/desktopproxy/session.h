// The desktop window's persisted session: the authToken cookie the server
// last set, kept in session.json so a restart stays signed in.
#pragma once

#include <mutex>
#include <string>

namespace quillmar::desktopproxy {

class Session {
public:
    // Loads dataDir/session.json; a missing or unreadable file is signed out.
    explicit Session(const std::string& dataDir);

    std::string token() const;
    // Stores the token and rewrites the file (0600, replaced atomically so a
    // crash never leaves half a token); the same token again does nothing.
    void set(const std::string& token);
    // Signs out: empty token, file removed.
    void clear();

private:
    mutable std::mutex mu_;  // guards tok_ and the file, held across the write
    std::string path_;
    std::string tok_;
};

}  // namespace quillmar::desktopproxy
