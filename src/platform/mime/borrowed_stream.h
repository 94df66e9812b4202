// A read-only GMime stream over bytes the caller keeps alive, so that a large
// message is parsed where it lies instead of being copied into GMime first.
// Only this folder's sources include it.
#pragma once

#include <gmime/gmime.h>

#include <optional>
#include <string_view>

namespace quillmar::mime {

// A new stream (one reference) over the bytes. It and every substream GMime
// makes of it must be released before the bytes go.
GMimeStream* borrowedStream(std::string_view bytes);

// The bytes between the stream's bounds when it is one of these streams (or
// a substream GMime made of one), so that they can be read in place.
std::optional<std::string_view> borrowedBytes(GMimeStream* stream);

}  // namespace quillmar::mime
