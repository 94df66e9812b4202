/*
 * Tells whether a parsed query sets at least one field; a label of all-mail counts too, since only
 * emptiness is tested.
 */
#include "search/query.h"

namespace quillmar::search {

bool hasFilters(const ParsedQuery& q) {
    return !q.fulltext.empty() || !q.from.empty() || !q.to.empty() || !q.subject.empty() || !q.label.empty() ||
           q.isUnread || q.isRead || q.isStarred || q.hasAttachment || q.after.has_value() || q.before.has_value();
}

}  // namespace quillmar::search
