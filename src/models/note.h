// Markdown notes as one viewer sees them, their labels, shares, versions and images.
#pragma once

#include "models/json_forms.h"

#include <cstdint>
#include <string>
#include <vector>

namespace quillmar::models {

struct NoteLabel {
    int64_t id = 0;
    std::string email;  // the label's owner
    std::string name;
    std::string slug;
    std::string color;
    int64_t noteCount = 0;  // filled by the label list only
};

void to_json(Json& j, const NoteLabel& l);

struct Note {
    int64_t id = 0;
    std::string email;  // the owner
    std::string title;
    std::string body;
    std::vector<NoteLabel> labels;  // left out when empty
    Time createdAt{};
    Time updatedAt{};
    int64_t versionCount = 0;  // left out when 0
    bool shared = false;
    std::string ownerEmail;  // only for a viewer who is not the owner; left out when empty
    bool canEdit = false;
    bool isOwner = false;
};

void to_json(Json& j, const Note& n);
// The list as json::compact writes json(notes), without building that value:
// the notes page carries every note.
void appendJson(std::string& out, const std::vector<Note>& notes);

struct NoteShare {
    int64_t noteID = 0;
    std::string sharedWith;  // a lower-case address, or "*" for every user
    bool canEdit = false;
    Time createdAt{};
};

void to_json(Json& j, const NoteShare& s);

struct NoteVersion {
    int64_t id = 0;
    int64_t noteID = 0;
    std::string title;
    std::string body;
    std::string session;  // empty, an editing session, or "restore"
    Time createdAt{};
};

void to_json(Json& j, const NoteVersion& v);

struct NoteImage {
    int64_t id = 0;
    std::string filename;
    std::string contentType;
    std::string content;
};

}  // namespace quillmar::models
