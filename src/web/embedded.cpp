#include "web/embedded.h"

#include <algorithm>

namespace quillmar::web {

namespace {

EmbeddedFile toFile(const detail::EmbeddedEntry& e) {
    return EmbeddedFile{
        .name = e.name,
        .data = e.data,
        .modified = std::chrono::system_clock::time_point{std::chrono::seconds{detail::embeddedModifiedSeconds}},
        .etag = e.etag,
    };
}

// The entries whose names begin with prefix: a contiguous run of the sorted table.
std::span<const detail::EmbeddedEntry> withPrefix(std::string_view prefix) {
    auto entries = detail::embeddedEntries;
    auto first = std::lower_bound(entries.begin(), entries.end(), prefix,
                                  [](const detail::EmbeddedEntry& e, std::string_view p) { return e.name < p; });
    auto last = std::find_if(first, entries.end(), [&](const detail::EmbeddedEntry& e) { return !e.name.starts_with(prefix); });
    return {first, last};
}

}  // namespace

std::optional<EmbeddedFile> findEmbedded(std::string_view name) {
    auto entries = detail::embeddedEntries;
    auto it = std::lower_bound(entries.begin(), entries.end(), name,
                               [](const detail::EmbeddedEntry& e, std::string_view n) { return e.name < n; });
    if (it == entries.end() || it->name != name) return std::nullopt;
    return toFile(*it);
}

std::vector<EmbeddedFile> listEmbedded(std::string_view prefix) {
    std::vector<EmbeddedFile> out;
    for (const auto& e : withPrefix(prefix)) out.push_back(toFile(e));
    return out;
}

bool isEmbeddedFolder(std::string_view folder) {
    while (folder.ends_with('/')) folder.remove_suffix(1);
    if (folder.empty()) return !detail::embeddedEntries.empty();
    std::string prefix(folder);
    prefix += '/';
    return !withPrefix(prefix).empty();
}

Result<std::string_view> embeddedTemplate(std::string_view name) {
    std::string full = "templates/";
    full += name;
    auto file = findEmbedded(full);
    if (!file) return fail("open " + full + ": file does not exist", ErrorKind::NotFound);
    return file->data;
}

Result<std::string_view> tailwindCSS() {
    auto file = findEmbedded("static/css/tailwind.css");
    if (!file) return fail("open css/tailwind.css: file does not exist", ErrorKind::NotFound);
    return file->data;
}

}  // namespace quillmar::web
