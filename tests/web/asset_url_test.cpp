/*
 * Checks that a static file's address changes with its contents: the address is the path plus
 * "?v=" and the first eight hex digits of the SHA-256 of the bytes. The expected version is
 * recomputed here, either from the built-in copy or from what the test has just written to a
 * temporary folder. Later tests follow those addresses into template text, through resolveAssets
 * on small snippets and through prepareTemplate on the built-in templates.
 */
#include "platform/crypto.h"
#include "support/support.h"
#include "web/embedded.h"
#include "web/template_loader.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <regex>
#include <string>

namespace quillmar {
namespace {

namespace fs = std::filesystem;

std::string versionOf(std::string_view content) { return crypto::sha256Hex(content).substr(0, 8); }

// This folder must not exist, so that assetURL answers from the built-in files. An existing folder
// would replace them as a whole.
const fs::path kNoOverride = "/nonexistent/qm/web/static";

TEST(AssetURL, BuiltInFilesCarryTheStartOfTheirContentsHash) {
    for (const char* name : {"js/core.js", "js/shell.js", "js/htmx.min.js", "css/tailwind.css"}) {
        auto file = web::findEmbedded(std::string("static/") + name);
        ASSERT_TRUE(file) << name;
        auto url = web::assetURL(std::string("/static/") + name, kNoOverride);
        ASSERT_TRUE(url) << url.error().message;
        EXPECT_EQ(*url, std::string("/static/") + name + "?v=" + versionOf(file->data));
    }
}

TEST(AssetURL, AnOverrideFolderIsHashedAsItIsNow) {
    test::TempDir dir;
    fs::create_directories(dir.file("js"));
    test::writeFile(dir.file("js/core.js"), "one");
    auto first = web::assetURL("/static/js/core.js", dir.path());
    ASSERT_TRUE(first) << first.error().message;
    EXPECT_EQ(*first, "/static/js/core.js?v=" + versionOf("one"));

    // Same path, new contents: a hash remembered by path from the first call would still give the
    // version of "one" here.
    test::writeFile(dir.file("js/core.js"), "two");
    auto second = web::assetURL("/static/js/core.js", dir.path());
    ASSERT_TRUE(second) << second.error().message;
    EXPECT_EQ(*second, "/static/js/core.js?v=" + versionOf("two")) << "an edited file gets a new address";

    // The folder replaces the built-in files as a whole: one it lacks is missing.
    EXPECT_FALSE(web::assetURL("/static/js/shell.js", dir.path()));
}

TEST(AssetURL, RefusesWhatIsNotPlainlyAStaticFile) {
    // Several of these spell a file that does exist: "/static/../static/js/core.js" and
    // "/static/js//core.js" both reduce to js/core.js. They must fail on their spelling, not
    // because nothing is found.
    for (const char* path : {"/static/", "/static/js/nothing.js", "/other/js/core.js", "static/js/core.js",
                             "/static/js/core.js?v=1", "/static/js/core.js#x", "/static/../static/js/core.js",
                             "/static/js/./core.js", "/static/js//core.js", "/static/js/", "/static/js\\core.js"}) {
        auto url = web::assetURL(path, kNoOverride);
        EXPECT_FALSE(url) << path << " gave " << (url ? *url : "");
    }
}

TEST(ResolveAssets, ReplacesEveryExactReferenceAndFailsOnAMissingFile) {
    auto core = web::assetURL("/static/js/core.js", kNoOverride);
    auto shell = web::assetURL("/static/js/shell.js", kNoOverride);
    ASSERT_TRUE(core && shell);
    // The trailing {{.Email}} is not an asset reference and has to come through unchanged.
    auto out = web::resolveAssets(R"(<script src="{{asset "/static/js/core.js"}}"></script>)"
                                  R"(<script src="{{asset "/static/js/shell.js"}}"></script>{{.Email}})");
    ASSERT_TRUE(out) << out.error().message;
    EXPECT_EQ(*out, "<script src=\"" + *core + "\"></script><script src=\"" + *shell + "\"></script>{{.Email}}");

    auto missing = web::resolveAssets(R"(<script src="{{asset "/static/js/none.js"}}"></script>)");
    ASSERT_FALSE(missing);
    EXPECT_NE(missing.error().message.find("/static/js/none.js"), std::string::npos) << missing.error().message;
}

// Every page is served under a policy without 'unsafe-inline': an inline
// handler or script in a template would silently stop working, and a file
// named without its version would be kept by browsers after it changed.
TEST(PageTemplates, CarryNoInlineScriptAndNameFilesByVersion) {
    // Matches inside a tag, for example onclick= or hx-on:click=. The whitespace before the name
    // keeps data-on= from counting.
    const std::regex handler(R"(<[^>]*\s(on[a-z]+|hx-on[:\-a-z]*)\s*=)", std::regex::icase);
    const std::regex script(R"(<script\b([^>]*)>)", std::regex::icase);
    const std::regex handVersion(R"(\?v=)");
    // A reference through {{asset}} begins with src="{{, so this matches paths written out
    // directly.
    const std::regex staticScript(R"(<script[^>]*\ssrc="/static/)");
    // An empty list would let the loop pass without checking anything.
    auto files = web::listEmbedded("templates/");
    ASSERT_FALSE(files.empty());
    for (const auto& f : files) {
        std::string text(f.data);
        EXPECT_FALSE(std::regex_search(text, handler)) << f.name << " has an inline handler";
        EXPECT_FALSE(std::regex_search(text, handVersion)) << f.name << " writes a version by hand";
        EXPECT_FALSE(std::regex_search(text, staticScript)) << f.name << " names a script without {{asset}}";
        for (auto it = std::sregex_iterator(text.begin(), text.end(), script); it != std::sregex_iterator(); ++it) {
            std::string attrs = (*it)[1].str();
            // A script element may load a file or hold JSON data, which browsers do not run.
            // Anything else counts as inline.
            bool external = attrs.find("src=") != std::string::npos;
            bool data = attrs.find(R"(type="application/json")") != std::string::npos;
            EXPECT_TRUE(external || data) << f.name << " has an inline script: " << it->str();
        }
        auto prepared = web::prepareTemplate(text);
        ASSERT_TRUE(prepared) << f.name << ": " << prepared.error().message;
        EXPECT_EQ(prepared->find("{{asset"), std::string::npos) << f.name;
    }
}

}  // namespace
}  // namespace quillmar
