// Link and inline-image rewriting of message bodies, done on the parsed
// document so that only real attributes change, never text that merely
// looks like markup.
#pragma once

#include "models/attachment.h"
#include "platform/result.h"
#include "web/html_tree.h"

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace quillmar::web {

// Reads a message's inline images (with their content ids); bound by the
// caller to the mailbox it serves.
using InlineImageReader = std::function<Result<std::vector<models::Attachment>>(int64_t messageID)>;

// Content id (angle brackets trimmed) -> attachment id; a later image with
// the same content id wins, images without one are skipped.
std::map<std::string, int64_t> inlineImageMap(const std::vector<models::Attachment>& images);

// Every anchor that has attributes, sets no target and is not an in-page
// "#..." link gets target="_blank" and rel="noopener noreferrer". Returns
// whether anything changed.
bool addLinkTargets(HtmlNode& root);

// Whether any attribute (or inline style url()) refers to a cid: URL.
bool hasCIDRefs(const HtmlNode& root);

// A stored attachment's address; a message shown to a delegate names the
// mailbox it belongs to, which an empty `mailbox` leaves out.
std::string attachmentURL(int64_t id, std::string_view mailbox = {});

// Points cid: references of the known content ids at the attachments of
// `mailbox`; unknown content ids stay. Returns whether anything changed.
bool rewriteCIDRefs(HtmlNode& root, const std::map<std::string, int64_t>& byContentID, std::string_view mailbox = {});

// The text-level forms: the body comes back unchanged, byte for byte, when
// there is nothing to rewrite; otherwise it is written out from the parsed
// document (the rewriting does not sanitise).
std::string addLinkTarget(std::string_view html);
// Reads no images when the body refers to no cid: URL; a read failure or no
// images leave the body unchanged.
std::string rewriteCIDRefs(int64_t messageID, std::string_view html, const InlineImageReader& readImages,
                           std::string_view mailbox = {});

}  // namespace quillmar::web
