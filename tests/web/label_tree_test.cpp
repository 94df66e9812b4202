/*
 * Checks how buildLabelTree turns a flat list of labels into nested nodes. label builds the input,
 * and shape writes a whole tree as one string, so a single comparison covers nesting, order and
 * display names. A second test looks at the other fields that the nodes carry over.
 */
#include "web/label_tree.h"

#include <gtest/gtest.h>

namespace quillmar::web {
namespace {

models::Label label(int64_t id, std::string name, std::optional<int64_t> parent = std::nullopt) {
    models::Label l;
    l.id = id;
    l.name = std::move(name);
    l.slug = "s" + std::to_string(id);
    l.parentID = parent;
    return l;
}

// "Name=Display[children]" for each node, in order.
std::string shape(const std::vector<LabelNode>& nodes) {
    std::string out;
    for (const LabelNode& n : nodes) {
        // The blank goes between siblings, so the first node gets none. A node without children
        // writes no brackets, which is where the recursion ends.
        if (!out.empty()) out += ' ';
        out += n.name + "=" + n.displayName;
        if (!n.children.empty()) out += "[" + shape(n.children) + "]";
    }
    return out;
}

TEST(BuildLabelTree, Shapes) {
    struct Case {
        std::string name;
        std::vector<models::Label> labels;
        std::string tree;
    };
    // A display name is the full name without the parent's full name and a slash:
    // "Work/Projects/Alpha" under "Work/Projects" gives "Alpha". "Workshop" begins with "Work" but
    // has no slash after it and stays whole. Ping and Pong name each other as parent, so no root
    // leads to them.
    const std::vector<Case> cases = {
        {"child under its parent, short name",
         {label(1, "Work"), label(2, "Work/Reports", 1)},
         "Work=Work[Work/Reports=Reports]"},
        {"cut by the parent's full name, not its display name",
         {label(1, "Work"), label(2, "Work/Projects", 1), label(3, "Work/Projects/Alpha", 2)},
         "Work=Work[Work/Projects=Projects[Work/Projects/Alpha=Alpha]]"},
        {"name not under the parent's keeps it whole",
         {label(1, "Work"), label(2, "Reports", 1), label(3, "Workshop", 1)},
         "Work=Work[Reports=Reports Workshop=Workshop]"},
        {"parent missing, zero or negative makes a root",
         {label(1, "A", 99), label(2, "B", 0), label(3, "C", -4), label(4, "D")},
         "A=A B=B C=C D=D"},
        {"child listed before its parent", {label(2, "P/C", 1), label(1, "P")}, "P=P[P/C=C]"},
        {"input order of roots and children",
         {label(5, "Z"), label(1, "A"), label(7, "A/y", 1), label(6, "A/x", 1)},
         "Z=Z A=A[A/y=y A/x=x]"},
        {"self-parent and mutual parents are left out",
         {label(1, "Self", 1), label(2, "Ping", 3), label(3, "Pong", 2), label(4, "Kept")},
         "Kept=Kept"},
        {"a later label with the same id replaces the earlier", {label(1, "Old"), label(1, "New")}, "New=New"},
        {"empty list", {}, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(shape(buildLabelTree(c.labels)), c.tree);
    }
}

TEST(BuildLabelTree, NodesCarryTheWholeLabel) {
    models::Label parent = label(1, "Work");
    parent.color = "#6b7280";
    parent.unreadCount = 3;
    parent.isSystem = false;
    parent.sortOrder = 7;
    models::Label child = label(2, "Work/Reports", 1);
    child.unreadCount = 5;
    auto tree = buildLabelTree({parent, child});
    // An assertion, because the lines below index tree[0], which an empty result does not have.
    ASSERT_EQ(tree.size(), 1u);
    EXPECT_EQ(tree[0].id, 1);
    EXPECT_EQ(tree[0].slug, "s1");
    EXPECT_EQ(tree[0].color, "#6b7280");
    EXPECT_EQ(tree[0].unreadCount, 3);
    EXPECT_EQ(tree[0].label().sortOrder, 7);
    ASSERT_EQ(tree[0].children.size(), 1u);
    // The label keeps its full name; shortening affects displayName alone.
    EXPECT_EQ(tree[0].children[0].label().name, "Work/Reports");
    EXPECT_EQ(tree[0].children[0].parentID, std::optional<int64_t>(1));
    EXPECT_EQ(tree[0].children[0].unreadCount, 5);
}

}  // namespace
}  // namespace quillmar::web
