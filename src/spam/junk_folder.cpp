/*
 * Compares the lower-cased path with each listed name, whole or after a '/' or '.'.
 */
#include "spam/junk_folder.h"

#include "platform/mime/utf8.h"

#include <string>

namespace quillmar::spam {

bool isJunkFolder(std::string_view path) {
    const std::string lower = mime::lowerUtf8(path);
    const std::string_view p = lower;
    for (std::string_view name : junkFolderNames) {
        if (p == name) return true;
        // The path must be longer, so that a character before the name exists: in "x.junk" it is
        // index 6 - 4 - 1 = 1.
        if (p.size() > name.size() && p.ends_with(name)) {
            const char before = p[p.size() - name.size() - 1];
            if (before == '/' || before == '.') return true;
        }
    }
    return false;
}

}  // namespace quillmar::spam
