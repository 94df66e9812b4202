/*
 * Runs the static file handler in process: a request is built by hand, passed to the handler, and
 * the filled response is checked for status, headers and body. Two sources are covered, the files
 * built into the program and a web/static folder under the working directory, which wins if it
 * exists when the handler is made. Tests of the built-in source mostly share one handler, while
 * the folder tests change the working directory of the whole process and put it back, so they must
 * not run in parallel threads. Expected bodies come from the embedded files, so editing an asset
 * seldom means editing a test.
 */
#include "web/static_files.h"

#include "platform/http/request.h"
#include "platform/http/response.h"
#include "support/gunzip.h"
#include "web/embedded.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

namespace fs = std::filesystem;
using namespace quillmar;

namespace {

using test::gunzip;

// Nothing is percent-decoded here: "/static/js?v=1" gives "/static/js" as both path and rawPath,
// and "v=1" as rawQuery. Without a '?' the find gives npos, substr takes the whole target and
// rawQuery keeps its default. A test whose decoded and escaped paths differ must set one of them
// itself.
http::Request get(std::string_view target) {
    http::Request r;
    r.method = "GET";
    r.target = std::string(target);
    auto q = target.find('?');
    r.rawPath = std::string(target.substr(0, q));
    r.path = r.rawPath;
    if (q != std::string_view::npos) r.rawQuery = std::string(target.substr(q + 1));
    return r;
}

// Takes the request by value, so one request can be sent again and no change by the handler
// reaches the caller's copy. An answer from disk names its file in file(), which is where the
// folder tests look.
http::Response serve(const http::Handler& h, http::Request req) {
    http::Response res;
    h(req, res);
    return res;
}

// An unknown name gives an empty string, just as an empty file would. The table test below
// therefore asserts that the text is not empty before it compares, or a missing asset could match
// an empty body.
std::string embedded(std::string_view name) {
    auto f = web::findEmbedded(name);
    return f ? std::string(f->data) : std::string();
}

// Relative paths land in the current directory, which the fixture has moved to its own work
// folder. The stream is a temporary, so it is flushed and closed at the end of the statement and
// the handler can read the file at once.
void writeFile(const fs::path& p, std::string_view text) {
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << text;
}

// A temporary working directory; the previous one comes back afterwards.
class StaticFilesWorkDir : public ::testing::Test {
protected:
    // The process id and the test's name go into the folder name, so test processes running side
    // by side do not share one. A leftover of the same name is removed first, because a stale
    // web/static would change which source the handler picks.
    void SetUp() override {
        previous_ = fs::current_path();
        root_ = fs::temp_directory_path() / ("qm-static-" + std::to_string(::getpid()) + "-" +
                                             ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(root_);
        fs::create_directories(root_ / "work");
        fs::current_path(root_ / "work");
    }
    // The process must leave the folder before it is deleted; otherwise it would stand in a
    // directory that is gone, and relative paths in later tests would fail.
    void TearDown() override {
        fs::current_path(previous_);
        fs::remove_all(root_);
    }
    fs::path previous_, root_;
};

// The second argument is the folder looked for on disk. Naming one that does not exist makes the
// handler use the built-in files wherever the tests are started. It is made on first use and then
// shared, so what it keeps between requests carries over from test to test.
const http::Handler& builtIn() {
    static const http::Handler h = web::cacheStatic(web::staticHandler("/static/", "/nonexistent/qm/web/static"));
    return h;
}

}  // namespace

TEST(StaticFiles, ServesBuiltInFilesWithTypeAndCacheHeader) {
    struct Case {
        std::string target, name, type;
    };
    const Case cases[] = {
        {"/static/favicon.svg", "static/favicon.svg", "image/svg+xml"},
        {"/static/calendar-favicon.svg", "static/calendar-favicon.svg", "image/svg+xml"},
        {"/static/contacts-favicon.svg", "static/contacts-favicon.svg", "image/svg+xml"},
        {"/static/notes-favicon.svg", "static/notes-favicon.svg", "image/svg+xml"},
        {"/static/css/tailwind.css?v=3", "static/css/tailwind.css", "text/css; charset=utf-8"},
        {"/static/css/tailwind-source.css", "static/css/tailwind-source.css", "text/css; charset=utf-8"},
        {"/static/css/app.css", "static/css/app.css", "text/css; charset=utf-8"},
        {"/static/js/htmx.min.js?v=2.0.4", "static/js/htmx.min.js", "text/javascript; charset=utf-8"},
        {"/static/js/marked.min.js", "static/js/marked.min.js", "text/javascript; charset=utf-8"},
        {"/static/js/purify.js", "static/js/purify.js", "text/javascript; charset=utf-8"},
        {"/static/js/wake-watchdog.js?v=3", "static/js/wake-watchdog.js", "text/javascript; charset=utf-8"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.target);
        auto res = serve(builtIn(), get(c.target));
        EXPECT_EQ(res.status, 200);
        EXPECT_EQ(res.headers.get("Content-Type"), c.type);
        // 31536000 seconds are 365 days, and immutable tells a browser not to ask again in that
        // time. Changed content therefore reaches it only under a new address, which is what the
        // ?v= in some targets gives; the lookup itself ignores that query.
        EXPECT_EQ(res.headers.get("Cache-Control"), "public, max-age=31536000, immutable");
        ASSERT_FALSE(embedded(c.name).empty());
        EXPECT_EQ(res.body(), embedded(c.name));
    }
}

// Looks for the version text inside the scripts themselves, so swapping one for another release
// fails here until the expected text is changed with it.
TEST(StaticFiles, VendoredScriptsAreThePinnedReleases) {
    EXPECT_NE(embedded("static/js/htmx.min.js").find("version:\"2.0.4\""), std::string::npos);
    EXPECT_NE(embedded("static/js/marked.min.js").find("marked v12.0.2"), std::string::npos);
    EXPECT_NE(embedded("static/js/purify.js").find("DOMPurify 3.5.1"), std::string::npos);
}

TEST(StaticFiles, CompiledStylesheetCarriesUtilitiesAndOwnRules) {
    auto css = web::tailwindCSS();
    ASSERT_TRUE(css.has_value());
    EXPECT_EQ(*css, embedded("static/css/tailwind.css"));
    // The needles are matched byte for byte, so they follow the compact spacing of the compiled
    // sheet. The literal "hover\\:" is one backslash in the sheet, the CSS escape for a colon in a
    // class name, and the colour is left unclosed to match whatever follows its three numbers.
    for (std::string_view needle : {
             ".flex{display:flex}",  // the watchdog's probes
             ".hidden{display:none}",
             "hover\\:bg-green-600:hover",  // kept although no template names it
             "rgb(22 163 74",
             ".msg-selected",
             ".toast-visible",
             ".qm-raw",
             ".qm-filler",
             ".animate-scale-in",
         }) {
        EXPECT_NE(css->find(needle), std::string_view::npos) << needle;
    }
    // The stand-alone sheet's rules come into the compiled one by import, so
    // the two cannot drift apart; the notes editor's rules stay out of it.
    EXPECT_NE(embedded("static/css/tailwind-source.css").find("@import \"./app.css\";"), std::string::npos);
    EXPECT_NE(css->find(".email-body a{color:#03a9f4"), std::string_view::npos);
    EXPECT_EQ(embedded("static/css/app.css").find(".qm-block"), std::string::npos);
}

TEST(StaticFiles, MissingFilesAndPathsOutsideThePrefixAre404) {
    // "/static" is the near miss: without its last slash it does not start with "/static/", so it
    // is a 404 and not a redirect to the folder.
    const std::string targets[] = {"/static/nope.js", "/static/js/nope.js", "/elsewhere/favicon.svg", "/static"};
    for (const auto& t : targets) {
        SCOPED_TRACE(t);
        auto res = serve(builtIn(), get(t));
        EXPECT_EQ(res.status, 404);
        EXPECT_EQ(res.body(), "404 page not found\n");
        EXPECT_EQ(res.headers.get("Content-Type"), "text/plain; charset=utf-8");
        // The file may be there on the next try: no answer of a miss is kept.
        EXPECT_EQ(res.headers.get("Cache-Control"), "");
    }
    // The escaped path must carry the prefix as well.
    auto req = get("/static/favicon.svg");
    // Only the escaped form changes. %61 is "a", so path still starts with /static/ while rawPath
    // does not, and a check of the decoded path alone would let the request through.
    req.rawPath = "/st%61tic/favicon.svg";
    EXPECT_EQ(serve(builtIn(), req).status, 404);
}

TEST(StaticFiles, PrefixIsCutFromACopyOfTheRequest) {
    std::string seenPath, seenRaw, seenTarget;
    auto h = web::stripPrefix("/static/", [&](http::Request& r, http::Response&) {
        seenPath = r.path;
        seenRaw = r.rawPath;
        seenTarget = r.target;
    });
    // The decoded path is set by hand to go with the escaped one, a space against %20. Each form
    // loses the prefix on its own, and the target keeps its query. The request goes straight to h,
    // because serve() would pass a copy and the last check would then hold even if stripPrefix
    // changed its argument.
    auto req = get("/static/a%20b.txt?v=1");
    req.path = "/static/a b.txt";
    http::Response res;
    h(req, res);
    EXPECT_EQ(seenPath, "a b.txt");
    EXPECT_EQ(seenRaw, "a%20b.txt");
    EXPECT_EQ(seenTarget, "a%20b.txt?v=1");
    EXPECT_EQ(req.path, "/static/a b.txt");
}

TEST(StaticFiles, RangeAndConditionalRequests) {
    std::string css = embedded("static/css/tailwind.css");
    ASSERT_GT(css.size(), 100u);

    auto range = get("/static/css/tailwind.css");
    // Both ends of a byte range are included, so 10-19 is ten bytes, the same as substr(10, 10).
    // The number after the slash in Content-Range is the size of the whole file.
    range.headers.set("Range", "bytes=10-19");
    auto partial = serve(builtIn(), range);
    EXPECT_EQ(partial.status, 206);
    EXPECT_EQ(partial.body(), css.substr(10, 10));
    EXPECT_EQ(partial.headers.get("Content-Range"), "bytes 10-19/" + std::to_string(css.size()));

    auto first = serve(builtIn(), get("/static/css/tailwind.css"));
    std::string etag(first.headers.get("ETag"));
    std::string lastModified(first.headers.get("Last-Modified"));
    ASSERT_FALSE(etag.empty());
    ASSERT_FALSE(lastModified.empty());
    // Another file's tag differs: the tag follows the content.
    EXPECT_NE(serve(builtIn(), get("/static/favicon.svg")).headers.get("ETag"), etag);

    auto byTag = get("/static/css/tailwind.css");
    byTag.headers.set("If-None-Match", etag);
    auto cached = serve(builtIn(), byTag);
    EXPECT_EQ(cached.status, 304);
    EXPECT_TRUE(cached.body().empty());

    auto otherTag = get("/static/css/tailwind.css");
    otherTag.headers.set("If-None-Match", "\"stale\"");
    EXPECT_EQ(serve(builtIn(), otherTag).status, 200);

    auto byDate = get("/static/css/tailwind.css");
    // Sending back exactly the date the server gave counts as unchanged, so equal dates give 304.
    // The older date further down gets the whole file again.
    byDate.headers.set("If-Modified-Since", lastModified);
    EXPECT_EQ(serve(builtIn(), byDate).status, 304);

    auto older = get("/static/css/tailwind.css");
    older.headers.set("If-Modified-Since", "Sat, 01 Jan 2000 00:00:00 GMT");
    EXPECT_EQ(serve(builtIn(), older).status, 200);
}

TEST(StaticFiles, BuiltInFilesAreSentCodedToClientsThatTakeGzip) {
    const std::string css = embedded("static/css/tailwind.css");
    // An empty accept sets no header at all, which stands for a client that says nothing about
    // codings.
    auto ask = [](std::string_view accept) {
        auto req = get("/static/css/tailwind.css?v=1");
        if (!accept.empty()) req.headers.set("Accept-Encoding", accept);
        return req;
    };
    auto plain = serve(builtIn(), ask(""));
    auto coded = serve(builtIn(), ask("gzip, deflate, br"));
    ASSERT_EQ(coded.status, 200);
    EXPECT_EQ(coded.headers.get("Content-Encoding"), "gzip");
    EXPECT_EQ(coded.headers.get("Vary"), "Accept-Encoding");
    // The plain answer needs Vary too, or a shared cache that stored it first would not know that
    // the same address has another form.
    EXPECT_EQ(plain.headers.get("Vary"), "Accept-Encoding");
    EXPECT_FALSE(plain.headers.has("Content-Encoding"));
    EXPECT_EQ(plain.body(), css);
    EXPECT_LT(coded.body().size(), css.size() / 3);
    EXPECT_EQ(gunzip(coded.body()), css);
    // Coded once: the second client gets the same bytes.
    EXPECT_EQ(serve(builtIn(), ask("gzip")).body(), coded.body());
    // The coded answer's tag is weak and still matches for revalidation.
    EXPECT_EQ(coded.headers.get("ETag"), "W/" + std::string(plain.headers.get("ETag")));
    // If-None-Match is compared weakly, which ignores the W/ mark, so the tag of the coded answer
    // still matches the same content.
    auto again = ask("gzip");
    again.headers.set("If-None-Match", std::string(coded.headers.get("ETag")));
    EXPECT_EQ(serve(builtIn(), again).status, 304);
    // A range is cut from the plain bytes.
    auto range = ask("gzip");
    range.headers.set("Range", "bytes=0-9");
    auto partial = serve(builtIn(), range);
    EXPECT_EQ(partial.status, 206);
    EXPECT_EQ(partial.body(), css.substr(0, 10));
    EXPECT_FALSE(partial.headers.has("Content-Encoding"));
    // A small file is not worth it, an icon has its own format.
    auto icon = get("/static/favicon.svg");
    icon.headers.set("Accept-Encoding", "gzip");
    EXPECT_FALSE(serve(builtIn(), icon).headers.has("Content-Encoding"));
}

TEST(StaticFiles, FoldersRedirectAndList) {
    struct Case {
        std::string target;
        int status;
        std::string location;
    };
    // Locations are relative, so the browser resolves them against the address it asked for and
    // the cut prefix need not be known: "js/" from /static/js gives /static/js/, and
    // "../favicon.svg" from /static/favicon.svg/ gives /static/favicon.svg. A request for
    // index.html goes to its folder, although /static/ answers with a listing here.
    const Case cases[] = {
        {"/static/js", 301, "js/"},
        {"/static/js?v=1", 301, "js/?v=1"},
        {"/static/favicon.svg/", 301, "../favicon.svg"},
        {"/static/index.html", 301, "./"},
        {"/static/js/", 200, ""},
        {"/static/", 200, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.target);
        auto res = serve(builtIn(), get(c.target));
        EXPECT_EQ(res.status, c.status);
        EXPECT_EQ(res.headers.get("Location"), c.location);
        if (c.status == 301) {
            EXPECT_EQ(res.headers.get("Cache-Control"), "");
        }
    }
    auto listing = serve(builtIn(), get("/static/"));
    EXPECT_EQ(listing.headers.get("Content-Type"), "text/html; charset=utf-8");
    EXPECT_NE(listing.body().find("<a href=\"css/\">css/</a>\n"), std::string::npos);
    EXPECT_NE(listing.body().find("<a href=\"favicon.svg\">favicon.svg</a>\n"), std::string::npos);
    auto js = serve(builtIn(), get("/static/js/")).body();
    EXPECT_NE(js.find("<a href=\"wake-watchdog.js\">"), std::string::npos);
    EXPECT_EQ(js.find("favicon"), std::string::npos);
}

TEST_F(StaticFilesWorkDir, FolderInWorkingDirectoryReplacesBuiltInFiles) {
    writeFile("web/static/favicon.svg", "<svg>disk</svg>");
    writeFile("web/static/docs/index.html", "<p>index</p>");
    writeFile("web/static/docs/a&b.txt", "x");
    writeFile(root_ / "secret.txt", "secret");
    // The folder must exist before this line, since the choice between disk and built-in files is
    // made here and not on each request.
    auto h = web::cacheStatic(web::staticHandler("/static/"));

    auto icon = serve(h, get("/static/favicon.svg"));
    EXPECT_EQ(icon.status, 200);
    EXPECT_EQ(icon.headers.get("Content-Type"), "image/svg+xml");
    EXPECT_EQ(icon.headers.get("Cache-Control"), "public, max-age=31536000, immutable");
    ASSERT_TRUE(icon.file().has_value());
    // Both sides are made canonical because one file can be named by a relative, an absolute or a
    // symlinked path.
    EXPECT_EQ(fs::canonical(icon.file()->path), fs::canonical("web/static/favicon.svg"));

    // Only the folder's files: the built-in stylesheet is not served ...
    EXPECT_EQ(serve(h, get("/static/css/tailwind.css")).status, 404);
    // ... but pages still inline the built-in one.
    EXPECT_EQ(web::tailwindCSS().value(), embedded("static/css/tailwind.css"));

    auto index = serve(h, get("/static/docs/"));
    ASSERT_TRUE(index.file().has_value());
    EXPECT_EQ(index.file()->path.filename(), "index.html");
    EXPECT_EQ(index.headers.get("Content-Type"), "text/html; charset=utf-8");

    fs::remove("web/static/docs/index.html");
    auto listing = serve(h, get("/static/docs/"));
    EXPECT_EQ(listing.status, 200);
    // With index.html gone, the same handler lists the folder instead. The name is written in two
    // ways: the link keeps the bare & as part of a path, while the visible text has it escaped for
    // HTML.
    EXPECT_NE(listing.body().find("<a href=\"a&b.txt\">a&amp;b.txt</a>"), std::string::npos);

    // Files added later are seen; nothing above the folder is reachable.
    writeFile("web/static/later.js", "1");
    EXPECT_EQ(serve(h, get("/static/later.js")).status, 200);
    for (std::string t : {"/static/../../secret.txt", "/static/%2e%2e/%2e%2e/secret.txt"}) {
        auto req = get(t);
        req.path = "/static/../../secret.txt";
        auto res = serve(h, req);
        EXPECT_FALSE(res.file().has_value()) << t;
        EXPECT_EQ(res.status, 404) << t;
    }
}

TEST_F(StaticFilesWorkDir, NulControlBytesAndOverlongNamesFindNothing) {
    writeFile("web/static/sub/hello.txt", "hello");
    writeFile("web/static/top.txt", "top");
    auto h = web::cacheStatic(web::staticHandler("/static/"));
    // The system ends a name at NUL: "..\0" would list the folder above the
    // root, and "hello.txt\0.html" would serve a text file as a page.
    const std::string nul(1, '\0');
    // The pieces are joined as std::string, which keeps a NUL as an ordinary character; a plain
    // literal would end at it.
    for (std::string path : {"/static/sub/.." + nul + "/", "/static/sub/hello.txt" + nul + ".html",
                             std::string("/static/sub/hello.txt\n")}) {
        auto req = get("/static/x");
        req.path = path;
        auto res = serve(h, req);
        EXPECT_EQ(res.status, 404) << path;
        EXPECT_FALSE(res.file().has_value()) << path;
        // A listing of the folder above sub would name top.txt, so its absence shows that the ".."
        // was not followed.
        EXPECT_EQ(res.body().find("top.txt"), std::string::npos) << path;
    }
    // Common file systems allow 255 bytes in a name, so 300 makes the lookup fail in another way
    // than "no such file". The answer must still be an ordinary 404 that is not cached.
    auto longName = serve(h, get("/static/" + std::string(300, 'a')));
    EXPECT_EQ(longName.status, 404);
    EXPECT_EQ(longName.headers.get("Cache-Control"), "");
}

TEST_F(StaticFilesWorkDir, SourceIsChosenWhenTheHandlerIsMade) {
    // No web/static exists yet, so this handler settles on the built-in files and stays with them
    // after the icon is written.
    auto h = web::staticHandler("/static/");
    writeFile("web/static/favicon.svg", "<svg>disk</svg>");
    auto res = serve(h, get("/static/favicon.svg"));
    EXPECT_EQ(res.body(), embedded("static/favicon.svg"));

    // A plain file named web/static also replaces the tree, with nothing in it.
    fs::remove_all("web/static");
    writeFile("web/static", "not a folder");
    auto fileTree = web::staticHandler("/static/");
    EXPECT_EQ(serve(fileTree, get("/static/favicon.svg")).status, 404);
    EXPECT_EQ(serve(fileTree, get("/static/")).status, 404);
}

TEST(StaticFiles, EmptyPrefixServesPathsAsTheyAre) {
    auto h = web::staticHandler("", "/nonexistent/qm/web/static");
    auto res = serve(h, get("/favicon.svg"));
    EXPECT_EQ(res.status, 200);
    EXPECT_EQ(res.body(), embedded("static/favicon.svg"));
}

TEST(Embedded, LookupAndListing) {
    EXPECT_FALSE(web::findEmbedded("static/js").has_value());
    EXPECT_FALSE(web::findEmbedded("favicon.svg").has_value());
    EXPECT_TRUE(web::isEmbeddedFolder("static/js"));
    EXPECT_TRUE(web::isEmbeddedFolder("static/js/"));
    // "static/j" begins the text of "static/js/..." but is no whole folder name, so a bare prefix
    // comparison would wrongly accept it.
    EXPECT_FALSE(web::isEmbeddedFolder("static/j"));
    EXPECT_FALSE(web::isEmbeddedFolder("static/favicon.svg"));

    auto js = web::listEmbedded("static/js/");
    ASSERT_GE(js.size(), 4u);
    for (size_t i = 0; i < js.size(); ++i) {
        EXPECT_TRUE(js[i].name.starts_with("static/js/")) << js[i].name;
        if (i > 0) {
            // Strictly rising, so the listing is sorted and holds no name twice.
            EXPECT_LT(js[i - 1].name, js[i].name);
        }
    }
    auto tmpl = web::embeddedTemplate("no/such.html");
    ASSERT_FALSE(tmpl.has_value());
    EXPECT_EQ(tmpl.error().message, "open templates/no/such.html: file does not exist");
}
