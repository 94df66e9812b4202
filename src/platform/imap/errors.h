// What an IMAP failure was, carried in Error::code so that it survives every
// context prefix the callers add. Timeouts also set ErrorKind::Timeout.
#pragma once

#include "platform/result.h"

namespace quillmar::imap {

// Distinct from the small numbers SQLite and MariaDB use in the same field.
enum class ErrorCode : int {
    None = 0,
    AuthFailed = 0x494D0001,  // the server rejected the address or the password
    Refused,                  // a tagged NO
    Bad,                      // a tagged BAD, or an answer that could not be parsed
    Closed,                   // the connection broke, timed out or got BYE; the client is unusable
    Network,                  // no TCP connection could be made
    Tls,                      // the TLS handshake or the certificate check failed
    Unsupported,              // the server lacks what the call needs
    Invalid,                  // the arguments cannot be sent (a CR or LF in a string, a bad flag)
};

inline ErrorCode codeOf(const Error& e) { return static_cast<ErrorCode>(e.code); }
inline bool isAuthFailed(const Error& e) { return codeOf(e) == ErrorCode::AuthFailed; }

inline std::unexpected<Error> failCode(std::string message, ErrorCode code, ErrorKind kind = ErrorKind::Other) {
    return fail(std::move(message), kind, static_cast<int>(code));
}

}  // namespace quillmar::imap
