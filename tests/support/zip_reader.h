// Reads a zip archive back for tests: each entry's name, bytes, method,
// Unix mode and modification time, in archive order.
#pragma once

#include <zip.h>

#include <cstdint>
#include <ctime>
#include <string>
#include <string_view>
#include <vector>

namespace quillmar::test {

struct ZipEntryRead {
    std::string name;
    std::string data;
    uint16_t method = 0;
    uint32_t mode = 0;  // permission bits, 0 when the entry has no Unix attributes
    time_t modified = 0;
};

// Empty when the bytes are no archive.
inline std::vector<ZipEntryRead> readZip(std::string_view bytes) {
    std::vector<ZipEntryRead> out;
    zip_error_t err;
    zip_error_init(&err);
    zip_source_t* src = zip_source_buffer_create(bytes.data(), bytes.size(), 0, &err);
    if (!src) return out;
    zip_t* za = zip_open_from_source(src, ZIP_RDONLY | ZIP_CHECKCONS, &err);
    zip_error_fini(&err);
    if (!za) {
        zip_source_free(src);
        return out;
    }
    for (zip_int64_t i = 0; i < zip_get_num_entries(za, 0); ++i) {
        zip_stat_t st;
        if (zip_stat_index(za, i, 0, &st) != 0) continue;
        ZipEntryRead e;
        e.name = st.name;
        e.method = st.comp_method;
        e.modified = st.mtime;
        zip_uint8_t os = 0;
        zip_uint32_t attr = 0;
        if (zip_file_get_external_attributes(za, i, 0, &os, &attr) == 0 && os == ZIP_OPSYS_UNIX)
            e.mode = (attr >> 16) & 07777u;
        e.data.resize(st.size);
        if (zip_file_t* f = zip_fopen_index(za, i, 0)) {
            zip_fread(f, e.data.data(), st.size);
            zip_fclose(f);
        }
        out.push_back(std::move(e));
    }
    zip_discard(za);
    return out;
}

}  // namespace quillmar::test
