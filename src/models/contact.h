// An address-book entry and the contact labels that group entries; contact
// labels are separate from message labels.
#pragma once

#include "models/json_forms.h"

#include <cstdint>
#include <string>
#include <vector>

namespace quillmar::models {

struct ContactLabel {
    int64_t id = 0;
    std::string email;  // the owner
    std::string name;
    std::string slug;
    std::string color;
    int64_t contactCount = 0;  // filled by the label list only
};

void to_json(Json& j, const ContactLabel& l);

struct Contact {
    int64_t id = 0;
    std::string email;  // the owner
    std::string contactEmail;
    std::string contactName;
    std::string company;
    std::string phone;
    std::string notes;
    bool isUser = false;
    std::vector<ContactLabel> labels;  // `labels` is left out when empty
};

void to_json(Json& j, const Contact& c);

}  // namespace quillmar::models
