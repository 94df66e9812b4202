/*
 * Builds an archive from four entries and reads it back, comparing names, bytes and, where one was
 * set, the mode. The entries bring in NUL bytes, a name outside ASCII and an empty file. Results
 * are matched by index, so the order must survive as well.
 */
#include "platform/zip_writer.h"

#include "support/zip_reader.h"

#include <gtest/gtest.h>

namespace quillmar::zip {
namespace {

TEST(ZipWriter, EntriesComeBackAsWrittenAndDeflated) {
    using namespace std::chrono;
    const sys_seconds when = sys_days{2024y / March / 5} + hours{7} + minutes{8} + seconds{10};
    std::string binary("\0\x01\xff\r\n\0", 6);
    std::string large(200000, 'a');
    std::vector<Entry> entries = {
        {"Helper.app/Contents/MacOS/run", "#!/bin/sh\n", 0755u, when},
        {"data.bin", binary, std::nullopt, std::nullopt},
        {"caf\xc3\xa9/large.txt", large, 0644u, std::nullopt},
        {"empty.txt", "", std::nullopt, std::nullopt},
    };
    auto archive = build(entries);
    ASSERT_TRUE(archive) << archive.error().message;
    // The limit is 20000 bytes for the whole archive, which the large entry would exceed tenfold
    // if stored uncompressed.
    EXPECT_LT(archive->size(), large.size() / 10);

    auto read = test::readZip(*archive);
    // Must stop the test on a mismatch, since the loop indexes both lists.
    ASSERT_EQ(read.size(), entries.size());
    for (size_t i = 0; i < entries.size(); ++i) {
        SCOPED_TRACE(entries[i].name);
        EXPECT_EQ(read[i].name, entries[i].name);
        EXPECT_EQ(read[i].data, entries[i].data);
        if (!entries[i].data.empty()) {
            EXPECT_EQ(read[i].method, ZIP_CM_DEFLATE);
        }
        if (entries[i].mode) {
            EXPECT_EQ(read[i].mode, *entries[i].mode);
        }
    }
    // DOS times hold even seconds in local time; the reader gives them back the same way.
    EXPECT_NEAR(static_cast<double>(read[0].modified), static_cast<double>(when.time_since_epoch().count()), 2.0);
}

}  // namespace
}  // namespace quillmar::zip
