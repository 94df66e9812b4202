// The spam verdict of one message.
#pragma once

#include "models/json_forms.h"

#include <cstdint>
#include <string>

namespace quillmar::models {

// The verdict as the new-message event sends it.
struct SpamScore {
    int64_t id = 0;
    std::string email;
    int64_t messageID = 0;
    int score = 0;
    bool isSpam = false;
    std::string reasons;  // the stored JSON list text, unparsed
    bool inJunkFolder = false;
};

void to_json(Json& j, const SpamScore& s);

// The same verdict as the message reads use it. No JSON form.
struct SpamScoreRow {
    int64_t id = 0;
    std::string email;
    int64_t messageID = 0;
    int score = 0;
    bool isSpam = false;
    std::string reasons;
    bool inJunkFolder = false;
};

}  // namespace quillmar::models
