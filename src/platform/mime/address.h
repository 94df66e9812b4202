// RFC 5322 address lists, and the addresses of IMAP envelopes.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace quillmar::mime {

// A display name (decoded, empty when none) and an address.
struct Address {
    std::string name;
    std::string address;

    bool operator==(const Address&) const = default;
};

// Parses a raw address-list header value (From, To, Cc, Reply-To ...). Names
// are unquoted and decoded from encoded words; a comment stands in for a
// missing name; the members of groups are listed in place of the group, and an
// empty group gives nothing. Liberal about broken input; never fails: what
// cannot be read is left out, so the list may be empty.
std::vector<Address> parseAddressList(std::string_view raw);

// The first address of a raw list, or an empty one.
Address firstAddress(std::string_view raw);

// One address of an IMAP envelope from its parts as the server sent them:
// the name decoded, the address written mailbox "@" host, the local part
// quoted again where it needs quotes; the null sender (<>) has an empty
// address and keeps its name; an address the header wrote without a domain
// (or local part) is that much, never the server's placeholder for the
// missing part. The group markers
// of an envelope list (host NIL) are the caller's to skip.
Address envelopeAddress(std::string_view name, std::string_view mailbox, std::string_view host);

}  // namespace quillmar::mime
