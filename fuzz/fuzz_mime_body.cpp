// A whole message from any sender: the MIME walk that keeps bodies, inline
// images and attachments, and the hand-written parser used when GMime refuses.
#include "fuzz_check.h"

#include "platform/mime/utf8.h"
#include "sync/mime_body.h"
#include "sync/mime_fallback.h"

using namespace quillmar;

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, std::size_t size) {
    const std::string_view raw = fuzzText(data, size);
    const sync::ParsedBody body = sync::parseEmailBody(raw);
    for (const sync::InlineImage& image : body.inlineImages) {
        FUZZ_CHECK(image.contentID.empty() || (image.contentID.front() != '<' && image.contentID.back() != '>'));
    }
    const sync::ManualBody manual = sync::parseEmailBodyManual(raw);
    FUZZ_CHECK(mime::isValidUtf8(manual.text));
    FUZZ_CHECK(mime::isValidUtf8(manual.html));
    return 0;
}
