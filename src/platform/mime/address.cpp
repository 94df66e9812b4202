#include "platform/mime/address.h"

#include "platform/mime/gmime_setup.h"
#include "platform/mime/header_decode.h"
#include "platform/mime/utf8.h"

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

}  // namespace

std::vector<Address> parseAddressList(std::string_view raw) {
    std::vector<Address> out;
    const std::string value = oneLine(raw);
    if (isBlank(value)) return out;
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
    std::string address = toValidUtf8(mailbox);
    address += '@';
    address += toValidUtf8(host);
    return Address{decodeHeader(name), std::move(address)};
}

}  // namespace quillmar::mime
