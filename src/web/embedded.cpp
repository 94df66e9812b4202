/*
 * Finds files in a name-sorted table built into the program and makes versioned addresses for
 * static files. Exact lookups and prefix scans both start with a binary search, so they depend on
 * the table staying sorted by name. Results hold views into the table rather than copies. An
 * address is built by first checking the path's form, then taking the version from a file hashed
 * on disk when the override folder exists, and otherwise from the table's ETag.
 */
#include "web/embedded.h"

#include "platform/crypto.h"
#include "platform/fileutil.h"
#include "web/static_files.h"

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
    // The search above lands on the first name not less than prefix, and names sharing a prefix
    // sort together, so the first mismatch ends the run.
    auto last =
        std::find_if(first, entries.end(), [&](const detail::EmbeddedEntry& e) { return !e.name.starts_with(prefix); });
    return {first, last};
}

}  // namespace

std::optional<EmbeddedFile> findEmbedded(std::string_view name) {
    auto entries = detail::embeddedEntries;
    auto it = std::lower_bound(entries.begin(), entries.end(), name,
                               [](const detail::EmbeddedEntry& e, std::string_view n) { return e.name < n; });
    // For an unknown name the search stops at the next greater entry, so the name itself must
    // still be compared.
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
    // A name made only of slashes has also been trimmed to nothing here and counts as the top.
    if (folder.empty()) return !detail::embeddedEntries.empty();
    std::string prefix(folder);
    // The slash makes the match end at a whole folder name: "static/j" must not match
    // "static/js/shell.js".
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

namespace {

constexpr std::string_view kStaticPrefix = "/static/";
constexpr size_t kVersionLength = 8;

// The file's name below the static folder ("js/shell.js"), when urlPath names one plainly.
std::optional<std::string_view> staticName(std::string_view urlPath) {
    if (!urlPath.starts_with(kStaticPrefix)) return std::nullopt;
    std::string_view rest = urlPath.substr(kStaticPrefix.size());
    if (rest.empty() || rest.find_first_of("?#\\") != std::string_view::npos) return std::nullopt;
    // The bound includes rest.size() so that a trailing slash yields one last empty part: "js/" is
    // refused at position 3, while "js/shell.js" ends the loop at position 12.
    for (size_t at = 0; at <= rest.size();) {
        size_t end = std::min(rest.find('/', at), rest.size());
        std::string_view part = rest.substr(at, end - at);
        if (part.empty() || part == "." || part == "..") return std::nullopt;
        at = end + 1;
    }
    return rest;
}

}  // namespace

Result<std::string> assetURL(std::string_view urlPath, const std::filesystem::path& overrideDir) {
    auto name = staticName(urlPath);
    if (!name) return fail("asset " + std::string(urlPath) + ": not a file below " + std::string(kStaticPrefix));
    std::string version;
    std::error_code ec;
    // Once the folder exists it decides alone: a file missing from it is an error, with no
    // fallback to the built-in copy.
    if (!overrideDir.empty() && std::filesystem::exists(overrideDir, ec)) {
        auto data = readFile((overrideDir / std::string(*name)).string());
        if (!data) return failWith("asset " + std::string(urlPath) + ": ", data.error());
        version = crypto::sha256Hex(*data).substr(0, kVersionLength);
    } else {
        auto file = findEmbedded("static/" + std::string(*name));
        if (!file) return fail("asset " + std::string(urlPath) + ": file does not exist", ErrorKind::NotFound);
        // The ETag is the quoted start of the content's SHA-256.
        version = std::string(file->etag.substr(1, kVersionLength));
    }
    return std::string(urlPath) + "?v=" + version;
}

Result<std::string> assetURL(std::string_view urlPath) {
    // Set on the first call and kept, so a folder created later goes unnoticed until restart. The
    // absolute path survives a change of working directory, and an empty path selects the built-in
    // files.
    static const std::filesystem::path overrideDir = [] {
        std::error_code ec;
        std::filesystem::path dir(staticOverrideDir);
        return std::filesystem::exists(dir, ec) ? std::filesystem::absolute(dir, ec) : std::filesystem::path();
    }();
    return assetURL(urlPath, overrideDir);
}

}  // namespace quillmar::web
