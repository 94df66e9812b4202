/*
 * Decides whether an address may be placed in an SMTP command, and only checks it, never rewriting
 * it. checkEnvelopeAddress first refuses bytes that are forbidden anywhere, then splits at the
 * last "@" and matches each side against the two forms allowed for it. The helpers report only yes
 * or no; the reason for a refusal is chosen by the caller.
 */
#include "smtp/envelope.h"

namespace quillmar::smtp {
namespace {

// Bytes from 0x80 are accepted here, unlike in the function of the same name in encode.cpp.
bool isAtext(unsigned char c) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c >= 0x80) return true;
    switch (c) {
        case '!':
        case '#':
        case '$':
        case '%':
        case '&':
        case '\'':
        case '*':
        case '+':
        case '-':
        case '/':
        case '=':
        case '?':
        case '^':
        case '_':
        case '`':
        case '{':
        case '|':
        case '}':
        case '~': return true;
        default: return false;
    }
}

bool dotAtom(std::string_view s) {
    if (s.empty() || s.front() == '.' || s.back() == '.') return false;
    for (size_t i = 0; i < s.size(); ++i) {
        unsigned char c = static_cast<unsigned char>(s[i]);
        if (c == '.') {
            // Index i - 1 is valid because a leading dot was refused above.
            if (s[i - 1] == '.') return false;
        } else if (!isAtext(c)) {
            return false;
        }
    }
    return true;
}

bool quotedLocal(std::string_view s) {
    if (s.size() < 2 || s.front() != '"' || s.back() != '"') return false;
    for (size_t i = 1; i + 1 < s.size(); ++i) {
        unsigned char c = static_cast<unsigned char>(s[i]);
        if (c == '\\') {
            // The escaped character must lie before the closing quote. In "a\" the backslash would
            // escape that quote, so the text is refused.
            if (++i + 1 >= s.size()) return false;
            c = static_cast<unsigned char>(s[i]);
            if (c < 0x20 || c == 0x7F) return false;
            continue;
        }
        if (c == '"' || c < 0x20 || c == 0x7F) return false;
    }
    return true;
}

// Needs at least one character between the brackets and checks only which characters occur, not
// whether they form an IP address.
bool domainLiteral(std::string_view s) {
    if (s.size() < 3 || s.front() != '[' || s.back() != ']') return false;
    for (size_t i = 1; i + 1 < s.size(); ++i) {
        unsigned char c = static_cast<unsigned char>(s[i]);
        if (c <= 0x20 || c >= 0x7F || c == '[' || c == ']' || c == '\\') return false;
    }
    return true;
}

}  // namespace

Result<void> checkEnvelopeAddress(std::string_view address) {
    if (address.empty()) return fail("empty address");
    if (address.size() > 254) return fail("address longer than 254 octets");
    // Runs over the whole address before it is split, so quoting cannot hide an angle bracket or
    // control character. Line breaks and NUL are tested first to get their own message.
    for (unsigned char c : address) {
        if (c == '\r' || c == '\n' || c == '\0') return fail("address holds a line break or NUL");
        if (c == '<' || c == '>') return fail("address holds an angle bracket");
        if (c < 0x20 || c == 0x7F) return fail("address holds a control character");
    }
    // The last "@" is the separator, as a quoted local part may contain others.
    size_t at = address.rfind('@');
    if (at == std::string_view::npos) return fail("address has no @");
    std::string_view local = address.substr(0, at), domain = address.substr(at + 1);
    if (!dotAtom(local) && !quotedLocal(local)) return fail("address has an invalid local part");
    if (!dotAtom(domain) && !domainLiteral(domain)) return fail("address has an invalid domain");
    return {};
}

}  // namespace quillmar::smtp
