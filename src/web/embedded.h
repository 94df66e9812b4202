// The files built into the program: the page templates (names beginning
// "templates/") and the static files ("static/"), including the vendored
// scripts and the compiled stylesheet of the front-end build.
#pragma once

#include "platform/result.h"

#include <chrono>
#include <cstdint>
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
