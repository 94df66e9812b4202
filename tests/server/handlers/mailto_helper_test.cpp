/*
 * Checks the download of the mailto helper by laying out helper folders in a temporary directory,
 * calling the handler with a hand-built GET request and unpacking the zip it answers with. The
 * fixture points two environment variables at paths in that directory but creates neither, so what
 * a test writes or removes before the call decides between an archive and an error. A new handler
 * is built for each download. The last test leaves the fixture aside and holds the file lists
 * against the helper folders in the source tree.
 */
#include "server/handlers/mailto_helper.h"

#include "support/support.h"
#include "support/zip_reader.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

namespace quillmar::handlers {
namespace {

namespace fs = std::filesystem;

// Creates missing parent folders, so callers can name nested paths directly. The stream is a
// temporary that closes at the end of its statement, before the mode is set; setting the mode
// explicitly keeps it independent of the umask, which the archive's mode checks rely on.
void write(const fs::path& p, const std::string& text, fs::perms perms = fs::perms(0644)) {
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << text;
    fs::permissions(p, perms);
}

std::vector<std::string> names(const std::vector<test::ZipEntryRead>& entries) {
    std::vector<std::string> out;
    for (const auto& e : entries) out.push_back(e.name);
    return out;
}

class MailtoHelperDownload : public ::testing::Test {
protected:
    void SetUp() override {
        windows_ = fs::path(dir_.path()) / "win";
        app_ = fs::path(dir_.path()) / "Helper.app";
        env_.set("QUILLMAR_MAILTO_HELPER_DIR", windows_.string());
        env_.set("QUILLMAR_MAILTO_HELPER_APP", app_.string());
    }

    // An empty os sends no query at all rather than "os=". With "macos" the target becomes
    // "/api/mailto-helper/download?os=macos".
    http::Response download(const std::string& os) {
        http::Request req;
        req.method = "GET";
        req.path = req.rawPath = "/api/mailto-helper/download";
        req.rawQuery = os.empty() ? "" : "os=" + os;
        req.target = req.path + (os.empty() ? "" : "?" + req.rawQuery);
        http::Response res;
        MailtoHelperHandler().download(req, res);
        return res;
    }

public:
    // The two writers are public because a test stores them as &MailtoHelperDownload:: pointers,
    // and a derived test class may not form such a pointer to a protected member of its base.
    void writeWindowsHelper() {
        // Each file holds its own name, so contents swapped between entries would show.
        for (auto name : windowsHelperFiles()) write(windows_ / name, "@echo " + std::string(name) + "\r\n");
    }
    void writeMacHelper() {
        write(app_ / "Contents/Info.plist", "<plist/>");
        write(app_ / "Contents/MacOS/quillmar-mailto-helper", "#!/usr/bin/osascript\n", fs::perms(0755));
    }

protected:
    test::TempDir dir_;
    test::ScopedEnv env_;
    fs::path windows_, app_;
};

// Only the helper's own files go into the archive: whatever else lies in its
// folder (a sub-folder, a stray file) stays out.
TEST_F(MailtoHelperDownload, TheWindowsArchiveIsTheHelpersFilesFlat) {
    writeWindowsHelper();
    write(windows_ / "secrets.txt", "not part of the helper");
    write(windows_ / "sub" / "nested.bat", "@echo nested");

    auto res = download("windows");
    ASSERT_EQ(res.status, 200) << res.body();
    EXPECT_EQ(res.headers.get("Content-Type"), "application/zip");
    EXPECT_EQ(res.headers.get("Content-Disposition"), "attachment; filename=\"Quillmar Mailto Helper (Windows).zip\"");
    auto entries = test::readZip(res.body());
    // The expected names keep the order of the list, so the comparison fixes the order of the
    // entries as well.
    std::vector<std::string> expected(windowsHelperFiles().begin(), windowsHelperFiles().end());
    EXPECT_EQ(names(entries), expected);
    for (const auto& e : entries) {
        EXPECT_EQ(e.method, ZIP_CM_DEFLATE) << e.name;
        EXPECT_EQ(e.data, "@echo " + e.name + "\r\n");
    }
}

TEST_F(MailtoHelperDownload, TheMacArchiveKeepsTheBundlePathsAndModes) {
    writeMacHelper();
    write(app_ / "Contents/Resources/extra.txt", "not part of the helper");
    // Two days back, so that the time of packing could not pass for the file's own time within the
    // tolerance below.
    const auto mtime = fs::file_time_type::clock::now() - std::chrono::hours(48);
    fs::last_write_time(app_ / "Contents/Info.plist", mtime);

    // Only exactly "windows" asks for the Windows helper.
    for (const std::string os : {"macos", "Windows", "win", ""}) {
        SCOPED_TRACE(os);
        auto res = download(os);
        ASSERT_EQ(res.status, 200) << res.body();
        EXPECT_EQ(res.headers.get("Content-Disposition"), "attachment; filename=\"Quillmar Mailto Helper.app.zip\"");
        auto entries = test::readZip(res.body());
        ASSERT_EQ(names(entries), (std::vector<std::string>{
                                      "Quillmar Mailto Helper.app/Contents/Info.plist",
                                      "Quillmar Mailto Helper.app/Contents/MacOS/quillmar-mailto-helper",
                                  }));
        EXPECT_EQ(entries[0].mode, 0644u);
        EXPECT_EQ(entries[1].mode, 0755u);
        EXPECT_EQ(entries[1].data, "#!/usr/bin/osascript\n");
        const auto expected = std::chrono::floor<std::chrono::seconds>(std::chrono::file_clock::to_sys(mtime));
        // Zip times are kept to two seconds.
        EXPECT_NEAR(static_cast<double>(entries[0].modified), static_cast<double>(expected.time_since_epoch().count()),
                    2.0);
    }
}

TEST_F(MailtoHelperDownload, MissingHelpersAreAnsweredWithTheirVariantsText) {
    struct Case {
        const char* os;
        void (MailtoHelperDownload::*prepare)();
        const char* missing;  // a helper file removed after preparing, or none
        int status;
        const char* body;
    } cases[] = {
        {"windows", nullptr, nullptr, 404, "{\"error\":\"windows helper bundle not found\"}\n"},
        {"windows", &MailtoHelperDownload::writeWindowsHelper, "install.bat", 500,
         "{\"error\":\"windows helper bundle not readable\"}\n"},
        {"macos", nullptr, nullptr, 404, "{\"error\":\"helper bundle not found\"}\n"},
        {"macos", &MailtoHelperDownload::writeMacHelper, "Contents/MacOS/quillmar-mailto-helper", 404,
         "{\"error\":\"helper bundle not found\"}\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.os) + " " + (c.missing ? c.missing : "no folder"));
        // The cases share one fixture, so both folders go before each; a null prepare then really
        // means no folder.
        fs::remove_all(windows_);
        fs::remove_all(app_);
        if (c.prepare) (this->*c.prepare)();
        if (c.missing) fs::remove((std::string(c.os) == "windows" ? windows_ : app_) / c.missing);
        auto res = download(c.os);
        EXPECT_EQ(res.status, c.status);
        EXPECT_EQ(res.body(), c.body);
        EXPECT_EQ(res.headers.get("Content-Type"), "text/plain; charset=utf-8");
    }
}

// The folders of the install are the ones the program packs.
TEST(MailtoHelperFiles, TheInstalledHelpersHoldEveryListedFile) {
    const fs::path root = fs::path(QM_SOURCE_DIR) / "scripts" / "mailto-helper";
    for (auto name : windowsHelperFiles()) EXPECT_TRUE(fs::is_regular_file(root / "windows" / name)) << name;
    for (auto name : macHelperFiles())
        EXPECT_TRUE(fs::is_regular_file(root / "Quillmar Mailto Helper.app" / name)) << name;
    // The archive carries over each file's mode, so a bundle program without its execute bit here
    // would reach the user without it.
    auto exe = fs::status(root / "Quillmar Mailto Helper.app" / "Contents/MacOS/quillmar-mailto-helper").permissions();
    EXPECT_NE(exe & fs::perms::owner_exec, fs::perms::none);
}

}  // namespace
}  // namespace quillmar::handlers
