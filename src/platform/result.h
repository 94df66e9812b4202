// Errors as values. An Error keeps its kind and engine code through every
// context prefix, so a caller far up can still ask "was this a duplicate key?".
//
// A Result cannot be dropped unnoticed: the compiler flags every ignored one.
// A deliberate drop is written `(void)call();` with the reason beside it.
//
// Best-effort work (a cache, a notice, a queue entry the caller goes on
// without): a failure that the caller does not act on is still logged with its
// context, once, where it is dropped; platform/best_effort.h has the helper.
//
// "Not found": a store that looks up one record answers
// Result<std::optional<T>>, empty when there is no such record. An error of
// kind NotFound is for a missing thing outside the stores (a file, a folder on
// the mail server) and for a change whose target is gone.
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
    Invalid,    // the caller's input was refused; the message says why, for the user
    Forbidden,  // the caller may not do this to a record it can see
    // The engine undid the transaction because it met another one (a deadlock,
    // a lock wait given up, a replicated write that lost): running it again
    // from the start may succeed.
    Conflict,
};

struct Error {
    std::string message;
    ErrorKind kind = ErrorKind::Other;
    int code = 0;  // the engine's own error number, 0 when none

    bool is(ErrorKind k) const { return kind == k; }
};

// std::expected with the mark that it must be looked at; otherwise the same type.
template <class T = void>
class [[nodiscard]] Result : public std::expected<T, Error> {
public:
    using Base = std::expected<T, Error>;
    using Base::Base;
    Result() = default;
    Result(const Base& b) : Base(b) {}
    Result(Base&& b) : Base(std::move(b)) {}
};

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

#define QM_TRY_CONCAT_(a, b) a##b
#define QM_TRY_NAME_(line) QM_TRY_CONCAT_(qm_try_result_, line)

// Evaluates a Result and returns its error from the enclosing function when it
// failed: QM_TRY(tx.commit());
#define QM_TRY(...)                                                               \
    do {                                                                          \
        auto&& qm_try_r_ = (__VA_ARGS__);                                         \
        if (!qm_try_r_) return ::std::unexpected(::std::move(qm_try_r_).error()); \
    } while (0)

// Declares or assigns the value of a Result, returning its error from the
// enclosing function when it failed: QM_TRY_ASSIGN(auto rows, pool.query(...));
#define QM_TRY_ASSIGN(lhs, ...) QM_TRY_ASSIGN_(QM_TRY_NAME_(__LINE__), lhs, __VA_ARGS__)
#define QM_TRY_ASSIGN_(tmp, lhs, ...)                             \
    auto tmp = (__VA_ARGS__);                                     \
    if (!tmp) return ::std::unexpected(::std::move(tmp).error()); \
    lhs = ::std::move(*tmp)
