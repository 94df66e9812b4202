#include "sync/folder_names.h"

#include "platform/mime/utf8.h"

namespace quillmar::sync {
namespace {

bool isSlugChar(char32_t c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); }

}  // namespace

std::string mailboxSlug(std::string_view path) {
    for (const auto& [folder, slug] : imapFolderMap) {
        if (folder == path) return std::string(slug);
    }
    return slugify(path);
}

std::string slugify(std::string_view path) {
    // Each character, or each byte that is not valid UTF-8, gives one output
    // character. Lower-casing can map a non-ASCII letter into a-z (KELVIN SIGN
    // to k), so it runs per character before the test.
    std::string dashed;
    dashed.reserve(path.size());
    for (size_t pos = 0; pos < path.size();) {
        const mime::Utf8Char c = mime::readUtf8(path, pos);
        const char32_t lower = c.valid ? mime::lowerChar(c.code) : 0;
        dashed += isSlugChar(lower) ? static_cast<char>(lower) : '-';
        pos += c.length;
    }

    std::string slug;
    slug.reserve(dashed.size());
    for (size_t i = 0; i < dashed.size(); ++i) {
        slug += dashed[i];
        if (dashed[i] == '-' && i + 1 < dashed.size() && dashed[i + 1] == '-') ++i;
    }

    const size_t first = slug.find_first_not_of('-');
    if (first == std::string::npos) return "folder";
    return slug.substr(first, slug.find_last_not_of('-') - first + 1);
}

std::string parentMailboxSlug(std::string_view path) {
    size_t split = path.rfind('/');
    if (split == std::string_view::npos) split = path.rfind('.');
    if (split == std::string_view::npos || split == 0) return {};
    return mailboxSlug(path.substr(0, split));
}

bool filtersApplyToMailbox(std::string_view path) {
    const std::string slug = mailboxSlug(path);
    return slug != "sent" && slug != "spam" && slug != "trash" && slug != "drafts";
}

}  // namespace quillmar::sync
