// The data folder, the log's rotation and the session secret.
#include "desktop/data_folder.h"
#include "platform/log.h"
#include "support/support.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

namespace quillmar::desktop {
namespace {

// The permission bits with setuid, setgid and sticky, but without the file type. A path that
// cannot be read gives 0, which matches none of the modes expected below.
unsigned modeOf(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 ? unsigned(st.st_mode & 07777) : 0u;
}

TEST(DataFolder, PathFollowsTheUsersConfigurationFolder) {
    test::ScopedEnv env;
    env.set("XDG_CONFIG_HOME", "/x/conf");
    EXPECT_EQ(dataFolderPath(), "/x/conf/Quillmar");
    // A relative base is passed over and HOME is used, so the folder does not depend on where the
    // program was started.
    env.set("XDG_CONFIG_HOME", "relative");  // not a usable base
    env.set("HOME", "/home/u");
    EXPECT_EQ(dataFolderPath(), "/home/u/.config/Quillmar");
    env.unset("XDG_CONFIG_HOME");
    env.unset("HOME");
    // With neither variable set, the folder falls back to the current directory.
    EXPECT_EQ(dataFolderPath(), "./Quillmar");
}

TEST(DataFolder, MadePrivateWithItsParents) {
    test::TempDir tmp;
    const std::string dir = tmp.file("a/b/Quillmar");
    ASSERT_TRUE(makeDataFolder(dir));
    EXPECT_EQ(modeOf(dir), 0700u);
    ::chmod(dir.c_str(), 0755);
    // The folder exists by now, with its mode loosened to 0755. A second call must tighten it
    // again, not just find it there.
    ASSERT_TRUE(makeDataFolder(dir));
    EXPECT_EQ(modeOf(dir), 0700u);
    test::writeFile(tmp.file("file"), "x");
    // A plain file in the folder's place is a failure and is not replaced.
    EXPECT_FALSE(makeDataFolder(tmp.file("file")));
}

TEST(DataFolder, LogRotatesOnlyAboveFiveMebibytes) {
    // The limit itself must stay and one byte more must move, which pins the comparison to
    // "greater than".
    for (std::uint64_t size : {kLogRotateBytes, kLogRotateBytes + 1}) {
        test::TempDir tmp;
        test::writeFile(tmp.file("quillmar.log.old"), "older");
        test::writeFile(tmp.file("quillmar.log"), std::string(size, 'x'));
        rotateLog(tmp.path());
        const bool moved = size > kLogRotateBytes;
        EXPECT_EQ(::access(tmp.file("quillmar.log").c_str(), F_OK) == 0, !moved) << size;
        // A rotation replaces the old log, whose size becomes that of the moved one. Otherwise
        // "older" remains with its 5 bytes.
        EXPECT_EQ(std::filesystem::file_size(tmp.file("quillmar.log.old")), moved ? size : 5u) << size;
    }
}

TEST(DataFolder, LogFileIsPrivate) {
    test::TempDir tmp;
    test::writeFile(tmp.file("quillmar.log"), "earlier\n");
    ::chmod(tmp.file("quillmar.log").c_str(), 0644);
    // The log is already there, readable by others. Opening must narrow its mode to 0600 and add
    // to its content, not empty it.
    ASSERT_TRUE(openLog(tmp.path()));
    log::line("[desktop] a line");
    EXPECT_EQ(modeOf(tmp.file("quillmar.log")), 0600u);
    EXPECT_NE(test::readFile(tmp.file("quillmar.log")).find("earlier\n"), std::string::npos);
    EXPECT_NE(test::readFile(tmp.file("quillmar.log")).find("[desktop] a line"), std::string::npos);
    log::openFile("");
}

TEST(SessionSecret, KeptFromThirtyTwoBytesReplacedBelow) {
    test::TempDir tmp;
    const std::string path = tmp.file("secret.key");
    // The shortest secret that is kept; the 31 bytes written further down are one too few.
    const std::string kept(32, 'k');
    test::writeFile(path, kept);
    EXPECT_EQ(loadOrCreateSecret(path).value(), kept);

    test::writeFile(path, std::string(31, 's'));
    auto fresh = loadOrCreateSecret(path);
    ASSERT_TRUE(fresh);
    // A new secret is 64 lowercase hex digits, well above the minimum, so the next load keeps it.
    EXPECT_EQ(fresh->size(), 64u);
    EXPECT_EQ(fresh->find_first_not_of("0123456789abcdef"), std::string::npos);
    EXPECT_EQ(test::readFile(path), *fresh);
    EXPECT_EQ(modeOf(path), 0600u);
    EXPECT_EQ(loadOrCreateSecret(path).value(), *fresh);

    // A line end belongs to the secret.
    test::writeFile(path, kept + "\n");
    // 33 bytes come back unchanged. Trimming the line end would give a different secret from the
    // one stored.
    EXPECT_EQ(loadOrCreateSecret(path).value(), kept + "\n");
}

TEST(SessionSecret, UnstorableSecretIsStillUsed) {
    test::LogCapture log;
    // The folder does not exist, so the secret cannot be written. The program still gets one, and
    // a warning in the log.
    auto s = loadOrCreateSecret("/nonexistent-folder/secret.key");
    ASSERT_TRUE(s);
    EXPECT_EQ(s->size(), 64u);
    EXPECT_TRUE(log.contains("[desktop] warning: could not persist secret: "));
}

TEST(DesktopEnvironment, ReplacesWhatWasThere) {
    test::ScopedEnv env;
    // Set beforehand, so the test fails if existing values are left in place.
    for (const char* n : {"DB_NAME", "SQLITE_PATH", "ATTACHMENT_DIR", "JWT_SECRET"}) env.set(n, "before");
    setDesktopEnvironment("/data", "s3cret");
    EXPECT_STREQ(std::getenv("DB_NAME"), "sqlite");
    EXPECT_STREQ(std::getenv("SQLITE_PATH"), "/data/quillmar.db");
    EXPECT_STREQ(std::getenv("ATTACHMENT_DIR"), "/data/attachments");
    EXPECT_STREQ(std::getenv("JWT_SECRET"), "s3cret");
}

TEST(WorkingDirectory, StaysWithWebStaticElseMovesToTheProgram) {
    // The working directory belongs to the whole process, so it is noted here and put back at the
    // end for the tests that follow.
    const auto start = std::filesystem::current_path();
    // On Linux this link names the running program, here the test binary itself.
    const auto exeDir = std::filesystem::read_symlink("/proc/self/exe").parent_path();
    test::TempDir with, without;
    // The folder web/static is the mark looked for; it may be empty.
    std::filesystem::create_directories(with.file("web/static"));

    std::filesystem::current_path(with.path());
    fixWorkingDirectory();
    EXPECT_EQ(std::filesystem::current_path(), std::filesystem::path(with.path()));

    std::filesystem::current_path(without.path());
    fixWorkingDirectory();
    EXPECT_EQ(std::filesystem::current_path(), exeDir);
    // Reached even when a check above has failed, since EXPECT does not leave the test.
    std::filesystem::current_path(start);
}

}  // namespace
}  // namespace quillmar::desktop
