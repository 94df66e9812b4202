/*
 * Nests a flat label list. One pass stores each label as a node by id, a second sorts the ids into
 * roots and child lists, and Builder copies the nodes out recursively from the roots. The second
 * pass needs the full map, since a parent may follow its child in the input.
 */
#include "web/label_tree.h"

#include <cstdint>
#include <unordered_map>
#include <unordered_set>

namespace quillmar::web {

namespace {

struct Builder {
    std::unordered_map<int64_t, LabelNode> nodes;
    std::unordered_map<int64_t, std::vector<int64_t>> childIDs;
    std::unordered_set<int64_t> visited;

    // Depth is bounded by the number of labels: a visited id is never entered again.
    LabelNode build(int64_t id) {
        visited.insert(id);
        LabelNode node = nodes.at(id);
        node.children.clear();
        if (auto it = childIDs.find(id); it != childIDs.end()) {
            for (int64_t child : it->second) {
                if (!visited.contains(child)) node.children.push_back(build(child));
            }
        }
        return node;
    }
};

}  // namespace

std::vector<LabelNode> buildLabelTree(const std::vector<models::Label>& labels) {
    Builder b;
    for (const models::Label& l : labels) {
        LabelNode node;
        static_cast<models::Label&>(node) = l;
        node.displayName = l.name;
        b.nodes.insert_or_assign(l.id, std::move(node));
    }
    std::vector<int64_t> roots;
    for (const models::Label& l : labels) {
        auto parent = l.parentID && *l.parentID > 0 ? b.nodes.find(*l.parentID) : b.nodes.end();
        if (parent == b.nodes.end()) {
            roots.push_back(l.id);
            continue;
        }
        // Uses the parent's full name, not its shortened one: "Work/Mail/Old" under "Work/Mail"
        // shows as "Old".
        const std::string prefix = parent->second.name + "/";
        LabelNode& node = b.nodes.at(l.id);
        if (node.displayName.starts_with(prefix)) node.displayName.erase(0, prefix.size());
        b.childIDs[*l.parentID].push_back(l.id);
    }
    std::vector<LabelNode> out;
    for (int64_t id : roots) {
        // An id given twice is listed twice in roots but built once, from the last label that has
        // it.
        if (!b.visited.contains(id)) out.push_back(b.build(id));
    }
    return out;
}

}  // namespace quillmar::web
