// The files built into the program: the page templates (names beginning
// "templates/") and the static files ("static/"), including the vendored
// scripts and the compiled stylesheet of the front-end build.
#pragma once

#include "platform/result.h"

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace quillmar::web {

struct EmbeddedFile {
    std::string_view name;  // e.g. "static/css/tailwind.css"
    std::string_view data;  // lives as long as the program
    std::chrono::system_clock::time_point modified;
    std::string_view etag;  // quoted, from the content
};

// The file of that name; none for a folder or an unknown name.
std::optional<EmbeddedFile> findEmbedded(std::string_view name);

// Every file whose name begins with `prefix`, sorted by name.
std::vector<EmbeddedFile> listEmbedded(std::string_view prefix = {});

// True when some file lies below `folder` ("static/js", "static/js/" or
// "static" alike; the empty name is the top).
bool isEmbeddedFolder(std::string_view folder);

// A template's text by its name below web/templates ("layouts/base.html").
Result<std::string_view> embeddedTemplate(std::string_view name);

// The compiled stylesheet, inlined into every full page. Always the built-in
// one, even when a folder on disk replaces the served static files.
Result<std::string_view> tailwindCSS();

// A static file's address with its content's version, for pages to name it
// by: "/static/js/shell.js" -> "/static/js/shell.js?v=<8 hex>", the start of
// the SHA-256 of the file served. Built-in files carry it from the build (the
// start of their ETag); where `overrideDir` exists on disk its file is read
// and hashed on every call, so an edited file gets a new address at once.
// A path outside /static/, with a query, "." or ".." parts, or of no file
// fails. The one-argument form uses the working directory's override folder,
// decided once, as the static file server decides it.
Result<std::string> assetURL(std::string_view urlPath, const std::filesystem::path& overrideDir);
Result<std::string> assetURL(std::string_view urlPath);

namespace detail {

struct EmbeddedEntry {
    std::string_view name;
    std::string_view data;
    std::string_view etag;
};

// Defined by the generated source, sorted by name.
extern const std::span<const EmbeddedEntry> embeddedEntries;
extern const std::int64_t embeddedModifiedSeconds;

}  // namespace detail

}  // namespace quillmar::web
