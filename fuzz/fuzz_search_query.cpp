// The search box's query language: parsing is a pure function of the text.
#include "fuzz_check.h"

#include "search/query.h"

using namespace quillmar::search;

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, std::size_t size) {
    const std::string_view text = fuzzText(data, size);
    const ParsedQuery q = parse(text);
    FUZZ_CHECK(q == parse(text));
    (void)hasFilters(q);
    return 0;
}
