/*
 * Keeps one libetpan session on its transport and translates between the client's types and
 * libetpan's. A command should pass usable() before it reaches libetpan, and a failing return code
 * goes through error(), which words the failure and sets broken when the stream or the answer can
 * no longer be relied on; from then on usable() refuses. Server capabilities are copied out of
 * libetpan's record into a list that hasCapability() searches. The free functions check and
 * convert names, sets and flags, handing ownership to libetpan through malloc'd copies and smart
 * pointers.
 */
#include "platform/imap/session.h"

#include "platform/imap/text.h"
#include "platform/imap/utf7.h"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <cstring>

namespace quillmar::imap::detail {
namespace {

// RFC 3501 atom characters, less the list wildcards and the backslash.
bool isAtom(std::string_view s) {
    // An empty string is no atom, which is how toFlagList comes to refuse an empty flag.
    if (s.empty()) return false;
    for (unsigned char c : s) {
        // This range test must precede strchr, which would find a NUL byte at the end of its own
        // list. It also drops spaces, control characters and bytes outside ASCII.
        if (c <= 0x20 || c >= 0x7F) return false;
        if (std::strchr("(){%*\"\\]", c)) return false;
    }
    return true;
}

}  // namespace

// The stream has to be gone before mailimap_free, which then finds no connection to log out from.
Session::~Session() {
    closeStream();
    if (imap) mailimap_free(imap);
}

void Session::closeStream() {
    // Closing here rather than in mailimap_free, which would send LOGOUT and
    // wait for an answer from a server that may be gone.
    if (imap && imap->imap_stream) {
        // Closing the stream runs the transport's close() through the low driver. The pointer is
        // cleared afterwards so that usable() reports the session as closed.
        mailstream_close(imap->imap_stream);
        imap->imap_stream = nullptr;
        imap->imap_state = MAILIMAP_STATE_DISCONNECTED;
    }
    // Needed when a socket was connected but no stream was opened on it; after a stream close this
    // second call does nothing.
    transport.close();
}

// A closed session and a broken one both give the Closed code, with different texts. It only reads
// local state, so a connection that has died unnoticed still passes.
Result<void> Session::usable(std::string_view command) const {
    if (!imap || !imap->imap_stream) return failCode(fmt::format("{}: not connected", command), ErrorCode::Closed);
    if (broken)
        return failCode(fmt::format("{}: the connection was lost earlier and cannot be used", command),
                        ErrorCode::Closed);
    return {};
}

std::string Session::responseText() const {
    return imap && imap->imap_response ? std::string(imap->imap_response) : std::string();
}

// Gives the bracketed code in upper case so that callers can compare it directly, or an empty
// string when the answer had none that is handled here.
std::string Session::responseCode() const {
    if (!imap || !imap->imap_response_info) return {};
    const auto* info = imap->imap_response_info;
    std::string code;
    if (info->rsp_atom) code = info->rsp_atom;
    else if (info->rsp_trycreate) code = "TRYCREATE";
    std::transform(code.begin(), code.end(), code.begin(), [](unsigned char c) { return std::toupper(c); });
    return code;
}

// Turns a return code into an error and, as a side effect, may mark the session broken for good.
// Call it right after the failed command, while the response text and the transport's last error
// still belong to it.
Error Session::error(int rc, std::string_view command) {
    auto text = responseText();
    auto make = [](std::string message, ErrorCode code, ErrorKind kind = ErrorKind::Other) {
        return Error{std::move(message), kind, static_cast<int>(code)};
    };
    switch (rc) {
        case MAILIMAP_ERROR_STREAM: {
            broken = true;
            // libetpan only knows that the stream failed; the transport recorded why, and whether
            // it was a timeout.
            const auto& why = transport.lastError();
            return make(fmt::format("{}: {}", command, why.empty() ? "connection lost" : why), ErrorCode::Closed,
                        transport.timedOut() ? ErrorKind::Timeout : ErrorKind::Other);
        }
        case MAILIMAP_ERROR_PARSE:
            // After an answer that could not be parsed, the position in the stream is unknown, so
            // a later answer could not be matched to its command.
            broken = true;
            return make(fmt::format("{}: could not parse the server's answer", command), ErrorCode::Bad);
        case MAILIMAP_ERROR_FATAL:
        case MAILIMAP_ERROR_DONT_ACCEPT_CONNECTION:
            broken = true;
            return make(fmt::format("{}: the server ended the session{}{}", command, text.empty() ? "" : ": ", text),
                        ErrorCode::Closed);
        case MAILIMAP_ERROR_PROTOCOL:
            return make(text.empty() ? fmt::format("{}: protocol error", command) : text, ErrorCode::Bad);
        case MAILIMAP_ERROR_BAD_STATE:
            return make(fmt::format("{}: not possible in this state of the session", command), ErrorCode::Invalid);
        case MAILIMAP_ERROR_MEMORY: return make(fmt::format("{}: out of memory", command), ErrorCode::Closed);
        case MAILIMAP_ERROR_INVAL: return make(fmt::format("{}: invalid argument", command), ErrorCode::Invalid);
        // Other codes count as a refusal by the server. The session stays usable, and the server's
        // text is passed on without the command name when there is one.
        default: return make(text.empty() ? fmt::format("{} refused", command) : text, ErrorCode::Refused);
    }
}

bool Session::hasCapability(std::string_view name) const {
    return std::any_of(capabilities.begin(), capabilities.end(),
                       [&](const std::string& c) { return equalsIgnoreCase(c, name); });
}

// Replaces the cached list as a whole. When libetpan holds nothing, the old list is kept and false
// is returned.
bool Session::takeCapabilities() {
    if (!imap || !imap->imap_connection_info || !imap->imap_connection_info->imap_capability) return false;
    std::vector<std::string> caps;
    clist* list = imap->imap_connection_info->imap_capability->cap_list;
    for (clistiter* it = list ? clist_begin(list) : nullptr; it; it = clist_next(it)) {
        auto* cap = static_cast<struct mailimap_capability*>(clist_content(it));
        // libetpan stores the mechanism without its prefix, so PLAIN goes back to "AUTH=PLAIN",
        // the form to use with hasCapability.
        if (cap->cap_type == MAILIMAP_CAPABILITY_AUTH_TYPE && cap->cap_data.cap_auth_type)
            caps.push_back(std::string("AUTH=") + cap->cap_data.cap_auth_type);
        else if (cap->cap_type == MAILIMAP_CAPABILITY_NAME && cap->cap_data.cap_name)
            caps.emplace_back(cap->cap_data.cap_name);
    }
    capabilities = std::move(caps);
    return true;
}

// Drops libetpan's record only, leaving the cached list alone. takeCapabilities then returns false
// until libetpan has received a new one.
void Session::forgetCapabilities() {
    if (imap && imap->imap_connection_info && imap->imap_connection_info->imap_capability) {
        mailimap_capability_data_free(imap->imap_connection_info->imap_capability);
        imap->imap_connection_info->imap_capability = nullptr;
    }
}

Result<void> Session::refreshCapabilities() {
    if (auto ok = usable("CAPABILITY"); !ok) return ok;
    mailimap_capability_data* data = nullptr;
    int rc = mailimap_capability(imap, &data);
    if (data) mailimap_capability_data_free(data);  // a copy; the session keeps its own
    if (rc != MAILIMAP_NO_ERROR) return failed(rc, "CAPABILITY");
    // Reads the session's own record, which the command has just renewed, not the copy freed
    // above.
    takeCapabilities();
    return {};
}

// The view need not end in NUL, so the terminator is added here. Returns null when memory runs
// out.
char* mallocCopy(std::string_view s) {
    char* p = static_cast<char*>(std::malloc(s.size() + 1));
    if (p) {
        std::memcpy(p, s.data(), s.size());
        p[s.size()] = '\0';
    }
    return p;
}

Result<std::string> wireName(std::string_view mailbox) {
    auto encoded = encodeModifiedUtf7(mailbox);
    // Keeps the encoder's message but sets the code to Invalid, so a bad name is told apart from a
    // refusal by the server.
    if (!encoded) return failCode(encoded.error().message, ErrorCode::Invalid);
    return encoded;
}

Result<void> checkSendable(std::string_view value, std::string_view what) {
    // The length 3 is spelled out because a view made from the bare literal would stop before the
    // NUL and never look for it.
    if (value.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos)
        return failCode(fmt::format("{} contains a line break or NUL and cannot be sent", what), ErrorCode::Invalid);
    return {};
}

// An empty set is refused since IMAP has no way to write one. Ranges are passed on in their given
// order.
Result<SetPtr> toEtpanSet(const SequenceSet& set) {
    if (set.empty()) return failCode("empty message set", ErrorCode::Invalid);
    SetPtr out(mailimap_set_new_empty());
    if (!out) return failCode("out of memory", ErrorCode::Closed);
    for (auto [first, last] : set.ranges)
        if (mailimap_set_add_interval(out.get(), first, last) != MAILIMAP_NO_ERROR)
            return failCode("out of memory", ErrorCode::Closed);
    return out;
}

// Expands ranges to single numbers in list order, with each range ascending: 7:5 gives 5, 6, 7. A
// null set gives an empty vector.
std::vector<uint32_t> fromEtpanSet(const mailimap_set* set) {
    std::vector<uint32_t> out;
    if (!set || !set->set_list) return out;
    for (clistiter* it = clist_begin(set->set_list); it; it = clist_next(it)) {
        auto* item = static_cast<mailimap_set_item*>(clist_content(it));
        uint32_t a = std::min(item->set_first, item->set_last), b = std::max(item->set_first, item->set_last);
        if (a == 0) continue;  // a "*" in COPYUID does not occur; skip rather than guess
        // The counter is 64 bits wide because a 32-bit one would wrap to 0 after 4294967295 and
        // the loop would not end.
        for (uint64_t n = a; n <= b; ++n) out.push_back(static_cast<uint32_t>(n));
    }
    return out;
}

std::optional<std::string> flagName(const mailimap_flag* f) {
    switch (f->fl_type) {
        case MAILIMAP_FLAG_ANSWERED: return "\\Answered";
        case MAILIMAP_FLAG_FLAGGED: return "\\Flagged";
        case MAILIMAP_FLAG_DELETED: return "\\Deleted";
        case MAILIMAP_FLAG_SEEN: return "\\Seen";
        case MAILIMAP_FLAG_DRAFT: return "\\Draft";
        case MAILIMAP_FLAG_KEYWORD:
            if (f->fl_data.fl_keyword) return std::string(f->fl_data.fl_keyword);
            return std::nullopt;
        case MAILIMAP_FLAG_EXTENSION:
            // libetpan keeps extension flags without the backslash; toFlagList strips it and this
            // puts it back.
            if (f->fl_data.fl_extension) return std::string("\\") + f->fl_data.fl_extension;
            return std::nullopt;
        default: return std::nullopt;
    }
}

// Used both to send flags and, in the search code, merely to check one. An empty vector gives an
// empty list.
Result<FlagListPtr> toFlagList(const std::vector<std::string>& flags) {
    FlagListPtr list(mailimap_flag_list_new_empty());
    if (!list) return failCode("out of memory", ErrorCode::Closed);
    for (const auto& f : flags) {
        mailimap_flag* flag = nullptr;
        // System flags are tested before the extension form, which "\\Seen" would match as well. A
        // lone backslash fits neither form and ends as Invalid.
        if (equalsIgnoreCase(f, "\\Seen")) flag = mailimap_flag_new_seen();
        else if (equalsIgnoreCase(f, "\\Answered")) flag = mailimap_flag_new_answered();
        else if (equalsIgnoreCase(f, "\\Flagged")) flag = mailimap_flag_new_flagged();
        else if (equalsIgnoreCase(f, "\\Deleted")) flag = mailimap_flag_new_deleted();
        else if (equalsIgnoreCase(f, "\\Draft")) flag = mailimap_flag_new_draft();
        else if (f.size() > 1 && f[0] == '\\' && isAtom(std::string_view(f).substr(1)))
            flag = mailimap_flag_new_flag_extension(mallocCopy(std::string_view(f).substr(1)));
        else if (isAtom(f)) flag = mailimap_flag_new_flag_keyword(mallocCopy(f));
        else return failCode(fmt::format("flag \"{}\" is not a valid IMAP flag", f), ErrorCode::Invalid);
        // The list owns the flag only once it has been added, so a flag that could not be added is
        // freed here.
        if (!flag || mailimap_flag_list_add(list.get(), flag) != MAILIMAP_NO_ERROR) {
            if (flag) mailimap_flag_free(flag);
            return failCode("out of memory", ErrorCode::Closed);
        }
    }
    return list;
}

}  // namespace quillmar::imap::detail
