// Decodes what the server gzip-coded, for tests that check its answers.
#pragma once

#include <zlib.h>

#include <optional>
#include <string>
#include <string_view>

namespace quillmar::test {

// One whole gzip member and nothing after it; nothing otherwise.
inline std::optional<std::string> gunzip(std::string_view coded) {
    z_stream z{};
    if (inflateInit2(&z, 15 + 16) != Z_OK) return std::nullopt;
    std::string out;
    char buf[16384];
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(coded.data()));
    z.avail_in = uInt(coded.size());
    int rc = Z_OK;
    while (rc == Z_OK) {
        z.next_out = reinterpret_cast<Bytef*>(buf);
        z.avail_out = sizeof buf;
        rc = inflate(&z, Z_NO_FLUSH);
        out.append(buf, sizeof buf - z.avail_out);
    }
    bool whole = rc == Z_STREAM_END && z.avail_in == 0;
    inflateEnd(&z);
    if (!whole) return std::nullopt;
    return out;
}

}  // namespace quillmar::test
