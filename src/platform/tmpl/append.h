// Appending the short runs of bytes a page is made of: the static text
// between actions, the runs between escaped characters, numbers. Runs up to
// 64 bytes are copied by fixed-size loads and stores, overlapping at the
// ends, rather than by a call into the library's copy, whose dispatch on the
// length costs more than copying most of these runs.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

namespace quillmar::tmpl {

// n bytes, at most 64, from src to dst; the ranges do not overlap.
inline void copyShort(char* dst, const char* src, std::size_t n) {
    auto move = [](char* d, const char* s, auto chunk) {
        std::memcpy(&chunk, s, sizeof chunk);
        std::memcpy(d, &chunk, sizeof chunk);
    };
    struct Sixteen {
        char b[16];
    };
    if (n >= 16) {
        if (n > 32) {
            move(dst + 16, src + 16, Sixteen{});
            move(dst + n - 32, src + n - 32, Sixteen{});
        }
        move(dst, src, Sixteen{});
        move(dst + n - 16, src + n - 16, Sixteen{});
    } else if (n >= 8) {
        move(dst, src, uint64_t{});
        move(dst + n - 8, src + n - 8, uint64_t{});
    } else if (n >= 4) {
        move(dst, src, uint32_t{});
        move(dst + n - 4, src + n - 4, uint32_t{});
    } else if (n > 0) {
        dst[0] = src[0];
        dst[n / 2] = src[n / 2];
        dst[n - 1] = src[n - 1];
    }
}

// out += [p, p + n); as std::string::append, p may point into out.
inline void appendBytes(std::string& out, const char* p, std::size_t n) {
    const std::size_t at = out.size();
    if (n > 64 || n > out.capacity() - at) {
        out.append(p, n);
        return;
    }
    // Within the capacity nothing moves, and the bytes written lie past
    // those that p can point at.
    out.resize_and_overwrite(at + n, [&](char* data, std::size_t) {
        copyShort(data + at, p, n);
        return at + n;
    });
}

}  // namespace quillmar::tmpl
