// Inline style filtering for mail bodies: the declarations that lay text
// and tables out stay; anything that can lift content out of the mail's box
// (positioning, stacking, transforms, negative margins), load from the
// network or run code goes.
#pragma once

#include <string>
#include <string_view>

namespace quillmar::web {

// The allowed declarations of a style attribute, as "name: value; ...";
// empty when none is left. url() survives only as a raster data: image and
// only when `allowDataImages` is set.
std::string filterStyle(std::string_view style, bool allowDataImages);

}  // namespace quillmar::web
