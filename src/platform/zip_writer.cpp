/*
 * Builds a zip archive in a growing memory buffer and hands back its bytes. build() opens libzip
 * on an empty source, adds the entries with their attributes, closes the archive, which writes it,
 * and then lets readWhole() read the same source. When a step on the open archive fails, the error
 * text is taken before the archive is discarded.
 */
#include "platform/zip_writer.h"

#include <zip.h>

#include <memory>

namespace quillmar::zip {
namespace {

// Copies the text first, because zip_error_fini may free the string that zip_error_strerror
// returned.
std::string errorText(zip_error_t* e) {
    std::string text = zip_error_strerror(e);
    zip_error_fini(e);
    return text;
}

std::string archiveError(zip_t* za) { return zip_error_strerror(zip_get_error(za)); }

struct SourceRef {
    void operator()(zip_source_t* s) const { zip_source_free(s); }
};

Result<std::string> readWhole(zip_source_t* src) {
    if (zip_source_open(src) < 0)
        return fail("zip: reopen archive: " + std::string(zip_error_strerror(zip_source_error(src))));
    std::string out;
    char chunk[4096];
    for (;;) {
        zip_int64_t n = zip_source_read(src, chunk, sizeof chunk);
        if (n < 0) {
            std::string why = zip_error_strerror(zip_source_error(src));
            zip_source_close(src);
            return fail("zip: read archive: " + why);
        }
        if (n == 0) break;
        out.append(chunk, static_cast<size_t>(n));
    }
    zip_source_close(src);
    return out;
}

}  // namespace

Result<std::string> build(const std::vector<Entry>& entries) {
    zip_error_t err;
    zip_error_init(&err);
    std::unique_ptr<zip_source_t, SourceRef> buffer(zip_source_buffer_create(nullptr, 0, 0, &err));
    if (!buffer) return fail("zip: buffer: " + errorText(&err));
    // A successful open takes over one reference to the source, which zip_close or zip_discard
    // gives back; a failed one leaves it to buffer alone.
    zip_t* za = zip_open_from_source(buffer.get(), ZIP_TRUNCATE, &err);
    if (!za) return fail("zip: open: " + errorText(&err));
    zip_error_fini(&err);
    // The archive's close writes into the buffer; the buffer must outlive it.
    zip_source_keep(buffer.get());

    for (const auto& e : entries) {
        // The data lives in `entries` until zip_close has read it.
        zip_source_t* s = zip_source_buffer(za, e.data.data(), e.data.size(), 0);
        if (!s) {
            std::string why = archiveError(za);
            zip_discard(za);
            return fail("zip: entry " + e.name + ": " + why);
        }
        // Only a successful add takes ownership of s, hence the free below. A name that occurs
        // twice keeps the data of its later entry.
        zip_int64_t index = zip_file_add(za, e.name.c_str(), s, ZIP_FL_ENC_UTF_8 | ZIP_FL_OVERWRITE);
        if (index < 0) {
            zip_source_free(s);
            std::string why = archiveError(za);
            zip_discard(za);
            return fail("zip: entry " + e.name + ": " + why);
        }
        const auto i = static_cast<zip_uint64_t>(index);
        bool ok = zip_set_file_compression(za, i, ZIP_CM_DEFLATE, 0) == 0;
        // Unix keeps the mode in the upper 16 bits: 0755 becomes 0100755, a regular file, shifted
        // left by 16.
        if (ok && e.mode)
            ok = zip_file_set_external_attributes(za, i, 0, ZIP_OPSYS_UNIX, (0100000u | (*e.mode & 07777u)) << 16) == 0;
        if (ok && e.modified)
            ok = zip_file_set_mtime(za, i, static_cast<time_t>(e.modified->time_since_epoch().count()), 0) == 0;
        if (!ok) {
            std::string why = archiveError(za);
            zip_discard(za);
            return fail("zip: entry " + e.name + ": " + why);
        }
    }
    // A failed close leaves za open, so it still has to be discarded.
    if (zip_close(za) < 0) {
        std::string why = archiveError(za);
        zip_discard(za);
        return fail("zip: finish: " + why);
    }
    return readWhole(buffer.get());
}

}  // namespace quillmar::zip
