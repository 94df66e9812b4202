/*
 * Builds a Markdown guide from a table of lines and stores it once as a pinned, shared note. A
 * marker row in app_meta records that this was done and is checked before anything else. The steps
 * then run in order: choose an owner, create the note, share it, pin it, write the marker.
 * Failures go to the log and are not returned to the caller.
 */
#include "db/guide_note.h"

#include "db/notes.h"
#include "platform/log.h"

#include <array>
#include <string_view>

namespace quillmar::db {
namespace {

// "§" stands for a backtick, which a raw string of Markdown would be full of.
constexpr std::array<std::string_view, 70> kGuideLines = {
    "Welcome! This note shows the Markdown formatting you can use in every note.",
    "",
    "> **Tip:** this is a real note. Click any line to see its Markdown source; it renders again when the cursor "
    "leaves.",
    "",
    "## Text styling",
    "",
    "**bold** · *italic* · ***bold italic*** · ~~strikethrough~~ · §inline code§",
    "",
    "## Headings",
    "",
    "# Heading 1",
    "## Heading 2",
    "### Heading 3",
    "",
    "One to three §#§ signs and a space at the start of a line make a heading.",
    "",
    "## Lists",
    "",
    "- A bullet",
    "  - A nested bullet (Tab indents)",
    "",
    "1. First",
    "2. Second",
    "",
    "- [ ] An open task",
    "- [x] A done task",
    "",
    "Enter continues a list; Enter on an empty item leaves it.",
    "",
    "## Links",
    "",
    "[An example link](https://example.com)",
    "",
    "Square brackets hold the text, parentheses the address.",
    "",
    "## Quotes",
    "",
    "> A quoted line",
    "> and another one",
    "",
    "Every quoted line needs its own leading §>§.",
    "",
    "## Code blocks",
    "",
    "§§§",
    "Inside a fence, **Markdown** stays *literal*.",
    "§§§",
    "",
    "## Tables",
    "",
    "| You write | You get |",
    "| --- | --- |",
    "| §**bold**§ | **bold** |",
    "| §*italic*§ | *italic* |",
    "| §~~strike~~§ | ~~strike~~ |",
    "| §§ §code§ §§ | §code§ |",
    "",
    "The line of dashes between pipes marks the header row.",
    "",
    "## Dividers",
    "",
    "Three dashes on a line of their own draw a divider:",
    "",
    "---",
    "",
    "## Images",
    "",
    "Paste a screenshot from the clipboard (Ctrl+V or Cmd+V): it is uploaded and embedded at the cursor.",
    "Notes save as you type, and the History button keeps every version for rolling back.",
    "<!-- quillmar-seed:markdown-guide -->",
};

std::string buildGuideBody() {
    std::string body;
    for (size_t i = 0; i < kGuideLines.size(); ++i) {
        if (i) body += '\n';
        body += kGuideLines[i];
    }
    std::string out;
    // An upper bound: each replacement turns two bytes into one and nothing grows.
    out.reserve(body.size());
    constexpr std::string_view section = "\xC2\xA7";  // § in UTF-8
    for (size_t i = 0; i < body.size();) {
        // At the last byte, compare sees a shorter piece and reports a difference, so it does not
        // read past the end.
        if (body.compare(i, section.size(), section) == 0) {
            out += '`';
            i += section.size();
        } else {
            // Copying single bytes keeps other characters whole. The middle dot is C2 B7 in UTF-8:
            // it shares the first byte with the section sign but fails on the second, so both its
            // bytes are copied.
            out += body[i++];
        }
    }
    return out;
}

}  // namespace

// Built on the first call and kept until the program ends, so the reference stays valid; C++ makes
// this initialisation happen once even with several threads.
const std::string& markdownGuideBody() {
    static const std::string body = buildGuideBody();
    return body;
}

void seedMarkdownGuideNote(sql::Queryable& db) {
    auto marker = db.scalar<std::string>("SELECT v FROM app_meta WHERE k = ?", {std::string(kGuideSeedKey)});
    // A failed query is not the same as a missing marker. Going on here could create a second
    // guide.
    if (!marker) return log::line("[db] seed marker check failed: {}", marker.error().message);
    // Only the marker's presence counts, not its value or the note itself, so a guide that a user
    // deleted is not created again.
    if (*marker) return;

    // Administrators come first, then the earliest account; the address breaks ties, so the choice
    // does not depend on row order.
    auto owner = db.scalar<std::string>(
        "SELECT email FROM users ORDER BY CASE WHEN is_admin = 1 THEN 0 ELSE 1 END, created_at ASC, email ASC "
        "LIMIT 1");
    if (!owner) return log::line("[db] guide owner lookup failed: {}", owner.error().message);
    // Without users no marker is written, so a later call can still seed the note.
    if (!*owner) return;

    auto id = createNote(db, **owner, kGuideTitle, markdownGuideBody(), {});
    if (!id) return log::line("[db] guide note create failed: {}", id.error().message);
    // From here on the note exists. A failed share or pin is logged and the run continues to the
    // marker, because stopping would let the next call create another note.
    if (auto s = setNoteShares(db, **owner, *id, {{*id, "*", false, {}}}); !s)
        log::line("[db] guide note share failed: {}", s.error().message);
    if (auto p = db.exec("UPDATE notes SET pinned = 1 WHERE id = ?", {*id}); !p)
        log::line("[db] guide note pin failed: {}", p.error().message);
    // For note 7 the value starts with "note:7 owner:", followed by the owner's address.
    const std::string value = "note:" + std::to_string(*id) + " owner:" + **owner;
    if (auto m = db.exec("INSERT INTO app_meta (k, v) VALUES (?, ?)", {std::string(kGuideSeedKey), value}); !m)
        return log::line("[db] guide seed marker write failed: {}", m.error().message);
    log::line("[db] Seeded shared Markdown Formatting Guide (note {}, owner {})", *id, **owner);
}

}  // namespace quillmar::db
