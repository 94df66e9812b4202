// What a harness asserts about our code: a broken property is reported like
// a crash, with the input saved by the fuzzer.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <string_view>

#define FUZZ_CHECK(cond, ...)                                                                 \
    do {                                                                                      \
        if (!(cond)) {                                                                        \
            std::fprintf(stderr, "property failed: %s (%s:%d)\n", #cond, __FILE__, __LINE__); \
            std::abort();                                                                     \
        }                                                                                     \
    } while (0)

inline std::string_view fuzzText(const unsigned char* data, std::size_t size) {
    return {reinterpret_cast<const char*>(data), size};
}
