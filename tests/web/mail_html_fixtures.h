// What the mail-HTML tests share: the fixture bodies and a stand-in for the
// store's reader of a message's inline images.
#pragma once

#include "web/link_rewrite.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace quillmar::web::testing {

inline std::string fixture(const std::string& name) {
    std::ifstream in(std::string(QM_SOURCE_DIR) + "/tests/fixtures/mail-html/" + name, std::ios::binary);
    EXPECT_TRUE(in) << "missing fixture " << name;
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

inline models::Attachment image(int64_t id, std::string contentID) {
    models::Attachment a;
    a.id = id;
    a.contentID = std::move(contentID);
    return a;
}

// Answers its images (or fails) and counts the reads.
struct Reader {
    std::vector<models::Attachment> images;
    bool fails = false;
    int calls = 0;
    int64_t askedFor = 0;

    InlineImageReader fn() {
        return [this](int64_t messageID) -> Result<std::vector<models::Attachment>> {
            ++calls;
            askedFor = messageID;
            if (fails) return fail("read failed");
            return images;
        };
    }
};

}  // namespace quillmar::web::testing
