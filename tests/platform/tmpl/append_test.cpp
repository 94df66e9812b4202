// Appending short runs by fixed-size copies: the same bytes as
// std::string::append for every length, at any spare capacity, and from
// the string itself.
#include "platform/tmpl/append.h"

#include <gtest/gtest.h>

#include <string>

namespace quillmar::tmpl {
namespace {

TEST(Append, EveryLengthAndSpareCapacityAsTheLibraryDoes) {
    std::string source;
    for (int i = 0; i < 110; ++i) source.push_back(char('!' + i % 90));
    for (size_t n = 0; n <= 100; ++n) {
        const char* from = source.data() + n % 3;  // runs at every alignment
        for (size_t prefix : {0, 1, 7, 15, 16, 31, 40}) {
            // Spare capacity from none to more than the run.
            for (size_t spare : {size_t(0), n / 2, n, n + 64}) {
                std::string out(prefix, '.');
                out.reserve(prefix + spare);
                std::string want = out;
                appendBytes(out, from, n);
                want.append(from, n);
                ASSERT_EQ(out, want) << "length " << n << " after " << prefix << " with " << spare << " spare";
                ASSERT_EQ(out.c_str()[out.size()], '\0');
            }
        }
    }
}

TEST(Append, FromTheStringItself) {
    for (size_t n = 0; n <= 80; ++n) {
        for (bool roomy : {false, true}) {
            std::string out;
            for (size_t i = 0; i < 90; ++i) out.push_back(char('a' + i % 26));
            if (roomy) out.reserve(out.size() + n);
            else out.shrink_to_fit();
            std::string want = out;
            want.append(want.data() + 5, n);
            appendBytes(out, out.data() + 5, n);
            ASSERT_EQ(out, want) << "length " << n << (roomy ? " with room" : " growing");
        }
    }
}

}  // namespace
}  // namespace quillmar::tmpl
