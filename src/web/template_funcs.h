// The function map every template set of the pages is made with.
//
// Values as the helpers read them:
// - date value: a Time; an RFC 3339 text; or a nullable time map
//   {"Time": Time or text, "Valid": bool} as records write it. It is set when
//   valid and not the zero time 0001-01-01T00:00:00Z; anything else is unset.
// - point in time of the calendar helpers (eventTimeStr ... dateOnly): a Time
//   (read in UTC); an RFC 3339 text (read at its own offset); or a map
//   {"Time": Time or text, "Zone": IANA name} (read in that zone; "Valid":
//   false makes it unusable).
// - Label: a map with the keys of the label's JSON form ("id", "name",
//   "slug", "color", "is_system", "is_hidden", "sort_order", "parent_id" as a
//   nullable integer map or an integer, "unread_count"); the field names
//   "ID", "Name", "Slug", "Color", "IsSystem", "IsHidden", "SortOrder",
//   "ParentID", "UnreadCount" are read when the JSON key is absent.
// - LabelNode (buildLabelTree's result): the label's JSON-form keys plus
//   "display_name", "children" (list of nodes) and "label" (the label alone).
// - spam score: an integer, a nullable integer map {"Int64", "Valid"}, or
//   null when absent.
// Unusable values give the helper's empty result (empty text, 0, false, an
// empty list). A wrong number of arguments fails, and so does weekdayShort
// outside 0..6.
#pragma once

#include "platform/tmpl/ast.h"
#include "web/link_rewrite.h"
#include "web/sanitized_bodies.h"
#include "web/url_policy.h"

#include <string>

namespace quillmar::web {

// A fresh map of the 49 helpers. safeHTMLWithCID reads a message's inline
// images through readImages; without one it leaves cid: references alone.
// The safe-HTML helpers drop links and images to this application's own host.
// safeHTMLWithCID and safeHTMLNoImages keep message bodies in the cache that
// `bodies` names at the time they run, when it names one.
tmpl::FuncMap templateFuncs(const OwnOrigin& own, InlineImageReader readImages = {}, BodyCacheLookup bodies = {});

// The same map without the three safe-HTML helpers, for templates that show
// no mail body (lists, rows, contacts, the sidebar): one that tried to would
// fail to parse rather than render a body without the own-origin rule.
tmpl::FuncMap templateFuncsWithoutBodies();

}  // namespace quillmar::web
