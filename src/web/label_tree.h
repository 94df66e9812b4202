// The sidebar's nested view of a mailbox's flat label list.
#pragma once

#include "models/label.h"

#include <string>
#include <vector>

namespace quillmar::web {

// A label with the name the tree shows and its children. The label's own
// fields are reachable directly on the node and as a whole through label().
struct LabelNode : models::Label {
    // The name, less the parent's full name and "/" when it begins with them.
    std::string displayName;
    std::vector<LabelNode> children;  // in input order

    const models::Label& label() const { return *this; }
};

// The roots, in input order. A label counts as a child only when its parent
// id is above 0 and names a label of the list; labels that never hang from a
// root (self-parents, parent cycles) are left out.
std::vector<LabelNode> buildLabelTree(const std::vector<models::Label>& labels);

}  // namespace quillmar::web
