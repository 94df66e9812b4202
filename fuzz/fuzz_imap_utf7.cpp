// Folder names in modified UTF-7: what decodes encodes back to text that
// decodes to the same name, and every UTF-8 name survives the round trip.
#include "fuzz_check.h"

#include "platform/imap/utf7.h"

using namespace quillmar::imap;

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, std::size_t size) {
    const std::string_view text = fuzzText(data, size);
    if (auto encoded = encodeModifiedUtf7(text)) {
        auto back = decodeModifiedUtf7(*encoded);
        FUZZ_CHECK(back && *back == text);
    }
    if (auto decoded = decodeModifiedUtf7(text)) {
        auto again = encodeModifiedUtf7(*decoded);
        FUZZ_CHECK(again);
        auto back = decodeModifiedUtf7(*again);
        FUZZ_CHECK(back && *back == *decoded);
    }
    return 0;
}
