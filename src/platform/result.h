// Errors as values. An Error keeps its kind and engine code through every
// context prefix, so a caller far up can still ask "was this a duplicate key?".
#pragma once

#include <expected>
#include <string>
#include <string_view>
#include <utility>

namespace quillmar {

enum class ErrorKind {
    Other,
    DuplicateKey,     // a unique or primary key refused the row
    UnknownDatabase,  // the named database does not exist on the server
    NotFound,
    Timeout,
    Canceled,
};

struct Error {
    std::string message;
    ErrorKind kind = ErrorKind::Other;
    int code = 0;  // the engine's own error number, 0 when none

    bool is(ErrorKind k) const { return kind == k; }
};

template <class T = void>
using Result = std::expected<T, Error>;

inline std::unexpected<Error> fail(std::string message, ErrorKind kind = ErrorKind::Other, int code = 0) {
    return std::unexpected(Error{std::move(message), kind, code});
}

// Prefixes context to an error's text, keeping what it is: "open sqlite: " + cause.
inline Error wrap(std::string_view prefix, Error e) {
    e.message.insert(0, prefix);
    return e;
}

inline std::unexpected<Error> failWith(std::string_view prefix, Error e) {
    return std::unexpected(wrap(prefix, std::move(e)));
}

}  // namespace quillmar
