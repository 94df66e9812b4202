/*
 * Feeds GET and POST requests to serveFile and serveContent and checks status, headers and the
 * chosen bytes, with no server running. SetUp writes a 100-byte file with a fixed modification
 * time, so ranges and Last-Modified have exact expected values. A file answer holds an offset and
 * a length rather than bytes, and sent turns these back into text. Two plain tests cover the
 * lookup of content types and the reading and writing of HTTP dates.
 */
#include "platform/http/file_serve.h"
#include "platform/http/httpdate.h"
#include "support/support.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <utime.h>

namespace quillmar::http {
namespace {

using namespace std::chrono;

// Whole seconds, since an HTTP date holds nothing finer. kModifiedText must name the same instant:
// the tests compare the two with each other.
const auto kModified = sys_days(year(2024) / 3 / 5) + hours(7) + minutes(8) + seconds(9);
const std::string kModifiedText = "Tue, 05 Mar 2024 07:08:09 GMT";

Request request(std::string method, std::vector<std::pair<std::string, std::string>> headers = {}) {
    Request r;
    r.method = std::move(method);
    r.path = r.rawPath = r.target = "/f";
    for (auto& [k, v] : headers) r.headers.add(k, v);
    return r;
}

class FileServeTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The alphabet repeats, so a slice shows where it came from: bytes 95-99 are r to v, as 95
        // % 26 is 17.
        for (int i = 0; i < 100; ++i) content.push_back(char('a' + i % 26));
        path = dir.file("report.txt");
        test::writeFile(path, content);
        // The time is set after the write, because writing would move it to now.
        utimbuf times{system_clock::to_time_t(kModified), system_clock::to_time_t(kModified)};
        ASSERT_EQ(::utime(path.c_str(), &times), 0);
    }
    // The bytes a file answer would send.
    std::string sent(const Response& res) {
        if (!res.file()) return res.body();
        return content.substr(res.file()->offset, res.file()->length);
    }
    test::TempDir dir;
    std::string content;
    std::string path;
};

TEST_F(FileServeTest, RangesTable) {
    struct Case {
        std::string range;
        int status;
        std::string contentRange;
        std::uint64_t offset, length;
    };
    // Expected numbers follow from the 100 bytes: -5 starts at 100 - 5 = 95, -500 is cut to the
    // whole file, and an end of 5000 becomes 99. A well-formed range that selects no byte gives
    // 416, while one that cannot be used falls back to 200 with the whole file.
    for (const Case& c : std::vector<Case>{
             {"", 200, "", 0, 100},
             {"bytes=0-9", 206, "bytes 0-9/100", 0, 10},
             {"bytes=90-", 206, "bytes 90-99/100", 90, 10},
             {"bytes=-5", 206, "bytes 95-99/100", 95, 5},
             {"bytes=-500", 206, "bytes 0-99/100", 0, 100},
             {"bytes=50-5000", 206, "bytes 50-99/100", 50, 50},
             {"bytes=0-0", 206, "bytes 0-0/100", 0, 1},
             {"bytes=0-1,5-6", 200, "", 0, 100},  // several ranges: the whole file
             {"bytes=100-", 416, "bytes */100", 0, 0},
             {"bytes=200-300", 416, "bytes */100", 0, 0},
             {"bytes=-0", 416, "bytes */100", 0, 0},
             {"bytes=5-1", 200, "", 0, 100},  // malformed: ignored
             {"items=0-5", 200, "", 0, 100},
             {"bytes=x-5", 200, "", 0, 100},
         }) {
        std::vector<std::pair<std::string, std::string>> h;
        // An empty range in the table means no Range header at all, not an empty one.
        if (!c.range.empty()) h.emplace_back("Range", c.range);
        Request req = request("GET", h);
        Response res;
        serveFile(req, res, path);
        EXPECT_EQ(res.status, c.status) << c.range;
        EXPECT_EQ(res.headers.get("Content-Range"), c.contentRange) << c.range;
        EXPECT_EQ(res.headers.get("Accept-Ranges"), "bytes") << c.range;
        // A 416 answer carries no file, so the offset and length of such rows are not compared.
        if (c.status == 416) {
            EXPECT_FALSE(res.file()) << c.range;
            continue;
        }
        ASSERT_TRUE(res.file()) << c.range;
        EXPECT_EQ(res.file()->offset, c.offset) << c.range;
        EXPECT_EQ(res.file()->length, c.length) << c.range;
        EXPECT_EQ(res.headers.get("Content-Type"), "text/plain; charset=utf-8");
        EXPECT_EQ(res.headers.get("Last-Modified"), kModifiedText);
    }
}

TEST_F(FileServeTest, ConditionalRequests) {
    struct Case {
        std::vector<std::pair<std::string, std::string>> headers;
        int status;
    };
    // The file counts as unchanged when the given date is not before its own: 6 March gives 304, 4
    // March gives 200. A date that cannot be read is ignored. If-Range works the other way round:
    // a matching date keeps the range (206), an older one drops it (200).
    for (const Case& c : std::vector<Case>{
             {{{"If-Modified-Since", kModifiedText}}, 304},
             {{{"If-Modified-Since", "Wed, 06 Mar 2024 00:00:00 GMT"}}, 304},
             {{{"If-Modified-Since", "Mon, 04 Mar 2024 00:00:00 GMT"}}, 200},
             {{{"If-Modified-Since", "Tuesday, 05-Mar-24 07:08:09 GMT"}}, 304},
             {{{"If-Modified-Since", "Tue Mar  5 07:08:09 2024"}}, 304},
             {{{"If-Modified-Since", "garbage"}}, 200},
             // A file has no ETag: If-None-Match cannot match and wins over the date.
             {{{"If-None-Match", "\"x\""}, {"If-Modified-Since", kModifiedText}}, 200},
             {{{"If-Range", kModifiedText}, {"Range", "bytes=0-1"}}, 206},
             {{{"If-Range", "Mon, 04 Mar 2024 00:00:00 GMT"}, {"Range", "bytes=0-1"}}, 200},
         }) {
        Request req = request("GET", c.headers);
        Response res;
        serveFile(req, res, path);
        EXPECT_EQ(res.status, c.status) << c.headers.front().first << ": " << c.headers.front().second;
        if (c.status == 304) {
            EXPECT_FALSE(res.file());
            EXPECT_EQ(res.headers.get("Last-Modified"), kModifiedText);
        }
    }
}

TEST_F(FileServeTest, ContentWithETag) {
    std::string_view text = "body{color:red}";
    struct Case {
        std::vector<std::pair<std::string, std::string>> headers;
        int status;
        std::string body;
    };
    // If-None-Match compares weakly, so W/"v1" in a list matches, and a tag that differs wins over
    // a date that would give 304. In the text, bytes 5-9 are color, right after body and the
    // brace; an If-Range tag that differs drops the range and sends all 15 bytes.
    for (const Case& c : std::vector<Case>{
             {{}, 200, "body{color:red}"},
             {{{"If-None-Match", "\"v1\""}}, 304, ""},
             {{{"If-None-Match", "\"v0\", W/\"v1\""}}, 304, ""},
             {{{"If-None-Match", "*"}}, 304, ""},
             {{{"If-None-Match", "\"v2\""}, {"If-Modified-Since", kModifiedText}}, 200, "body{color:red}"},
             {{{"Range", "bytes=5-9"}}, 206, "color"},
             {{{"Range", "bytes=5-9"}, {"If-Range", "\"v1\""}}, 206, "color"},
             {{{"Range", "bytes=5-9"}, {"If-Range", "\"v2\""}}, 200, "body{color:red}"},
         }) {
        Request req = request("GET", c.headers);
        Response res;
        serveContent(req, res, text, kModified, "text/css; charset=utf-8", "\"v1\"");
        EXPECT_EQ(res.status, c.status);
        EXPECT_EQ(res.body(), c.body);
        EXPECT_EQ(res.headers.get("ETag"), "\"v1\"");
    }
}

TEST_F(FileServeTest, MissingFilesAndFoldersAre404AndPostIgnoresConditions) {
    for (std::string p : {dir.file("nope.txt"), dir.path()}) {
        Request req = request("GET");
        Response res;
        serveFile(req, res, p);
        EXPECT_EQ(res.status, 404) << p;
        EXPECT_EQ(res.body(), "404 page not found\n");
    }
    // Either header alone would change a GET, to 304 or to two bytes; a POST must get the full
    // 100.
    Request post = request("POST", {{"If-Modified-Since", kModifiedText}, {"Range", "bytes=0-1"}});
    Response res;
    serveFile(post, res, path);
    EXPECT_EQ(res.status, 200);
    EXPECT_EQ(sent(res), content);
}

TEST(ContentTypeTest, Table) {
    // The last extension decides, in any case of letters: js for htmx.min.js, JSON for data.JSON.
    // A dot in a folder name is no extension, so dir.d/file falls back to application/octet-stream
    // like an unknown one.
    for (auto [name, type] : std::vector<std::pair<std::string, std::string>>{
             {"index.html", "text/html; charset=utf-8"},
             {"css/tailwind.css", "text/css; charset=utf-8"},
             {"js/htmx.min.js", "text/javascript; charset=utf-8"},
             {"data.JSON", "application/json"},
             {"a.png", "image/png"},
             {"a.jpg", "image/jpeg"},
             {"a.jpeg", "image/jpeg"},
             {"a.gif", "image/gif"},
             {"favicon.svg", "image/svg+xml"},
             {"favicon.ico", "image/x-icon"},
             {"a.webp", "image/webp"},
             {"f.woff", "font/woff"},
             {"f.woff2", "font/woff2"},
             {"notes.txt", "text/plain; charset=utf-8"},
             {"helper.zip", "application/zip"},
             {"invite.ics", "text/calendar; charset=utf-8"},
             {"export.sqlite", "application/octet-stream"},
             {"export.db", "application/octet-stream"},
             {"README", "application/octet-stream"},
             {"dir.d/file", "application/octet-stream"},
             {"archive.unknown", "application/octet-stream"},
         }) {
        EXPECT_EQ(contentTypeFor(name), type) << name;
    }
}

TEST(HttpDateTest, FormatsAndReadsTheThreeForms) {
    EXPECT_EQ(formatHttpDate(kModified), kModifiedText);
    EXPECT_EQ(formatHttpDate(sys_days(year(1994) / 11 / 6) + hours(8) + minutes(49) + seconds(37)),
              "Sun, 06 Nov 1994 08:49:37 GMT");
    EXPECT_EQ(parseHttpDate(kModifiedText), kModified);
    // A day out of range, a zone other than GMT and an empty text give no value rather than a
    // guess.
    EXPECT_FALSE(parseHttpDate("Tue, 32 Mar 2024 07:08:09 GMT"));
    EXPECT_FALSE(parseHttpDate("Tue, 05 Mar 2024 07:08:09 UTC"));
    EXPECT_FALSE(parseHttpDate(""));
}

}  // namespace
}  // namespace quillmar::http
