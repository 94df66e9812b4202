// The client's insides, shared by its source files: the libetpan session on
// our transport, the capability cache and the translation of libetpan's
// return codes into errors. Not for use outside src/platform/imap.
#pragma once

#include "platform/imap/errors.h"
#include "platform/imap/tls_stream.h"
#include "platform/imap/types.h"

#include <libetpan/libetpan.h>

#include <atomic>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quillmar::imap::detail {

template <auto Free>
struct EtpanFree {
    template <class T>
    void operator()(T* p) const {
        if (p) Free(p);
    }
};
template <class T, auto Free>
using EtpanPtr = std::unique_ptr<T, EtpanFree<Free>>;

using SetPtr = EtpanPtr<mailimap_set, mailimap_set_free>;
using FlagListPtr = EtpanPtr<mailimap_flag_list, mailimap_flag_list_free>;
using ClistSearchPtr = EtpanPtr<clist, mailimap_search_result_free>;
using SearchKeyPtr = EtpanPtr<mailimap_search_key, mailimap_search_key_free>;

struct Session {
    Transport transport;
    mailimap* imap = nullptr;
    bool broken = false;  // a lost stream or an unreadable answer: nothing more can be sent
    bool loggedIn = false;
    std::vector<std::string> capabilities;
    std::string selectedName;
    std::optional<uint64_t> highestModSeq;
    std::atomic<bool> stopIdle{false};
    // Between beginIdle() and endIdle(): what arrived so far.
    bool idling = false;
    IdleUpdate idlePending;

    Session() = default;
    Session(const Session&) = delete;
    Session& operator=(const Session&) = delete;
    ~Session();

    // Fails when the connection is closed or broken.
    Result<void> usable(std::string_view command) const;
    // A libetpan failure as an error: the server's text for a refusal (its
    // bracketed code left out), the transport's reason for a lost stream.
    Error error(int rc, std::string_view command);
    std::unexpected<Error> failed(int rc, std::string_view command) { return std::unexpected(error(rc, command)); }

    // The text of the last tagged answer and its response code ("AUTHENTICATIONFAILED").
    std::string responseText() const;
    std::string responseCode() const;

    bool hasCapability(std::string_view name) const;
    // Copies what libetpan holds; false when it holds nothing.
    bool takeCapabilities();
    Result<void> refreshCapabilities();
    void forgetCapabilities();

    void closeStream();
};

// A malloc'd copy for libetpan, which frees what it is given with free().
char* mallocCopy(std::string_view s);
// A mailbox name on the wire (modified UTF-7), or an Invalid error.
Result<std::string> wireName(std::string_view mailbox);
// Strings that libetpan sends quoted must not carry CR, LF or NUL: they would
// end the command line early.
Result<void> checkSendable(std::string_view value, std::string_view what);
// A set for libetpan, or an Invalid error for an empty one.
Result<SetPtr> toEtpanSet(const SequenceSet& set);
std::vector<uint32_t> fromEtpanSet(const mailimap_set* set);
// A flag as text: "\\Seen", "$Junk", "\\Custom"; nullopt for an empty one.
std::optional<std::string> flagName(const mailimap_flag* flag);
// Flags to send; system flags by name, keywords checked to be atoms.
Result<FlagListPtr> toFlagList(const std::vector<std::string>& flags);

}  // namespace quillmar::imap::detail
