// Header texts from any sender: encoded words, address lists, dates.
#include "fuzz_check.h"

#include "platform/mime/address.h"
#include "platform/mime/date.h"
#include "platform/mime/header_decode.h"
#include "platform/mime/utf8.h"

using namespace quillmar::mime;

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, std::size_t size) {
    const std::string_view raw = fuzzText(data, size);
    // The input is arbitrary bytes, so the decoder has to give valid UTF-8 even when the raw
    // header is not.
    FUZZ_CHECK(isValidUtf8(decodeHeader(raw)));
    for (const Address& a : parseAddressList(raw)) {
        // Checks the display name only; the address itself is not held to UTF-8 here.
        FUZZ_CHECK(isValidUtf8(a.name));
    }
    (void)firstAddress(raw);
    (void)parseDate(raw);
    FUZZ_CHECK(isValidUtf8(toValidUtf8(raw)));
    return 0;
}
