#include "platform/mime/address.h"

#include "platform/mime/gmime_setup.h"
#include "platform/mime/header_decode.h"
#include "platform/mime/utf8.h"

#include <algorithm>

namespace quillmar::mime {
namespace {

std::string text(const char* s) { return s ? toValidUtf8(s) : std::string(); }

void collect(InternetAddressList* list, std::vector<Address>& out) {
    const int count = internet_address_list_length(list);
    for (int i = 0; i < count; ++i) {
        InternetAddress* ia = internet_address_list_get_address(list, i);
        if (INTERNET_ADDRESS_IS_GROUP(ia)) {
            if (InternetAddressList* members = internet_address_group_get_members(INTERNET_ADDRESS_GROUP(ia))) {
                collect(members, out);
            }
        } else if (INTERNET_ADDRESS_IS_MAILBOX(ia)) {
            Address a{text(internet_address_get_name(ia)),
                      text(internet_address_mailbox_get_addr(INTERNET_ADDRESS_MAILBOX(ia)))};
            if (!a.address.empty() || !a.name.empty()) out.push_back(std::move(a));
        }
    }
}

// RFC 5322 atext, the characters a local part may hold unquoted.
bool isAtext(char c) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
    return std::string_view("!#$%&'*+-/=?^_`{|}~").find(c) != std::string_view::npos || (c & 0x80) != 0;
}

bool isDotAtom(std::string_view s) {
    if (s.empty() || s.front() == '.' || s.back() == '.' || s.find("..") != std::string_view::npos) return false;
    return std::all_of(s.begin(), s.end(), [](char c) { return c == '.' || isAtext(c); });
}

// The envelope carries a local part unquoted; one that is not a dot-atom is
// only the same mailbox with its quotes back.
std::string localPart(std::string_view mailbox) {
    if (isDotAtom(mailbox) || (mailbox.size() >= 2 && mailbox.front() == '"' && mailbox.back() == '"'))
        return std::string(mailbox);
    std::string out = "\"";
    for (char c : mailbox) {
        if (c == '"' || c == '\\') out += '\\';
        out += c;
    }
    out += '"';
    return out;
}

// The null sender of bounces (<>): servers fill the envelope with placeholders
// or leave both parts empty.
constexpr std::string_view kMissingMailbox = "MISSING_MAILBOX";
constexpr std::string_view kMissingDomain = "MISSING_DOMAIN";

bool isNullSender(std::string_view mailbox, std::string_view host) {
    return (mailbox.empty() && host.empty()) || (mailbox == kMissingMailbox && host == kMissingDomain);
}

// GMime drops the address, and loses the memory it held for it, when a
// comment left open runs from after a domain literal to the end of the text
// ("b@[1.2.3.4] ("). Such a comment holds nothing a reader keeps, so the
// parentheses left open after the first literal are closed here. Quotes are
// not followed: the parser's recovery from a broken quoted string reads on
// inside it, so a parenthesis in quotes counts too, and one closed too many
// at the end of the text changes no address. The parser stops at the first
// NUL, and so does this.
void closeTrailingComment(std::string& value) {
    value.resize(std::min(value.size(), value.find('\0')));
    const size_t literal = value.find('[');
    if (literal == std::string::npos) return;
    int depth = 0;
    bool escaped = false;
    for (char c : std::string_view(value).substr(literal)) {
        if (escaped) escaped = false;
        else if (c == '\\') escaped = true;
        else if (c == '(') ++depth;
        else if (c == ')' && depth > 0) --depth;
    }
    if (depth == 0) return;
    if (escaped) value += ' ';
    value.append(static_cast<size_t>(depth), ')');
}

}  // namespace

std::vector<Address> parseAddressList(std::string_view raw) {
    std::vector<Address> out;
    std::string value = oneLine(raw);
    if (isBlank(value)) return out;
    closeTrailingComment(value);
    InternetAddressList* list = internet_address_list_parse(parserOptions(), value.c_str());
    if (list == nullptr) return out;
    collect(list, out);
    g_object_unref(list);
    return out;
}

Address firstAddress(std::string_view raw) {
    std::vector<Address> all = parseAddressList(raw);
    return all.empty() ? Address{} : std::move(all.front());
}

Address envelopeAddress(std::string_view name, std::string_view mailbox, std::string_view host) {
    if (isNullSender(mailbox, host)) return Address{decodeHeader(name), std::string()};
    // A part the header lacks comes as the server's placeholder: the address
    // is kept as written, without it.
    std::string address = mailbox == kMissingMailbox ? std::string() : localPart(toValidUtf8(mailbox));
    if (!host.empty() && host != kMissingDomain) {
        address += '@';
        address += toValidUtf8(host);
    }
    return Address{decodeHeader(name), std::move(address)};
}

}  // namespace quillmar::mime
