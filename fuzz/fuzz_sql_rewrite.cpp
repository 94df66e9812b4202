// The MySQL-to-SQLite statement rewriter: never fails, and leaves alone what
// its pre-check says needs nothing.
#include "fuzz_check.h"

#include "sqlitedb/rewrite.h"

using namespace quillmar::sqlitedb;

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, std::size_t size) {
    const std::string_view sql = fuzzText(data, size);
    const std::string out = rewrite(sql);
    if (!mayNeedRewrite(sql)) FUZZ_CHECK(out == sql);
    (void)unitWords(sql);
    return 0;
}
