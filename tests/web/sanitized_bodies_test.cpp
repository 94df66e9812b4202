#include "web/sanitized_bodies.h"
#include "mail_html_fixtures.h"

#include "web/sanitize.h"

#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <sstream>
#include <thread>
#include <vector>

namespace quillmar::web {
namespace {

using testing::fixture;
using testing::image;
using testing::Reader;

const OwnOrigin kOwn("https://mail.example.com");

// Whatever the body, the kept form is the helper's own, made or found.
TEST(SanitizedBodies, GivesTheHelpersOwnFormsAgain) {
    struct Case {
        std::string name, html;
        bool readsImages;
    } cases[] = {
        {"newsletter", fixture("newsletter-weekly.html"), false},
        {"remote and inline images, script", fixture("remote-images.html") + fixture("script.html"), true},
        {"inline images", R"(<p>Logo <img src="cid:logo"> and <img src="cid:other"></p>)", true},
        {"own host and loopback", fixture("app-urls.html"), false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        SanitizedBodies bodies;
        Reader r{{image(12, "<logo>")}};
        const std::string wantCID = safeHTMLWithCID(7, c.html, r.fn(), kOwn, "ann@example.com");
        const std::string wantHeld = safeHTMLNoImages(c.html, kOwn);
        r.calls = 0;
        for (int view = 0; view < 3; ++view) {
            EXPECT_EQ(bodies.withCID("ann@example.com", 7, c.html, r.fn(), kOwn), wantCID) << view;
            EXPECT_EQ(bodies.noImages("ann@example.com", c.html, kOwn), wantHeld) << view;
        }
        EXPECT_EQ(bodies.entries(), 2u);
        // The images are read on each view of a body that names them (they
        // may have changed), never for one that does not.
        EXPECT_EQ(r.calls, c.readsImages ? 3 : 0);
    }
}

TEST(SanitizedBodies, AChangedBodyOrOtherImagesAreMadeAfresh) {
    SanitizedBodies bodies;
    const std::string html = R"(<p>see <img src="cid:logo"></p>)";
    Reader r{{image(12, "logo")}};
    EXPECT_NE(bodies.withCID("ann@example.com", 7, html, r.fn(), kOwn).find("/api/attachments/12"), std::string::npos);

    // The body changed (a refetch): the new one is shown.
    const std::string edited = R"(<p>now <b>bold</b> <img src="cid:logo"></p>)";
    EXPECT_EQ(bodies.withCID("ann@example.com", 7, edited, r.fn(), kOwn),
              safeHTMLWithCID(7, edited, r.fn(), kOwn, "ann@example.com"));

    // The inline image was stored again under another id, then gone, then
    // unreadable: each view follows what the reader says now.
    r.images = {image(40, "logo")};
    EXPECT_NE(bodies.withCID("ann@example.com", 7, html, r.fn(), kOwn).find("/api/attachments/40"), std::string::npos);
    r.images.clear();
    EXPECT_EQ(bodies.withCID("ann@example.com", 7, html, r.fn(), kOwn),
              safeHTMLWithCID(7, html, r.fn(), kOwn, "ann@example.com"));
    r.images = {image(41, "logo")};
    r.fails = true;
    EXPECT_EQ(bodies.withCID("ann@example.com", 7, html, r.fn(), kOwn),
              safeHTMLWithCID(7, html, r.fn(), kOwn, "ann@example.com"));
    r.fails = false;
    EXPECT_NE(bodies.withCID("ann@example.com", 7, html, r.fn(), kOwn).find("/api/attachments/41"), std::string::npos);

    // Another message, mailbox or origin with the same body is its own entry.
    const std::size_t before = bodies.entries();
    bodies.withCID("ann@example.com", 8, html, r.fn(), kOwn);
    bodies.withCID("bob@example.com", 7, html, r.fn(), kOwn);
    EXPECT_EQ(bodies.withCID("ann@example.com", 7, html, r.fn(), OwnOrigin("https://other.example")),
              safeHTMLWithCID(7, html, r.fn(), OwnOrigin("https://other.example"), "ann@example.com"));
    EXPECT_EQ(bodies.entries(), before + 3);
}

TEST(SanitizedBodies, StaysWithinItsBudget) {
    const std::string letter = fixture("newsletter-weekly.html");
    const std::size_t one = safeHTMLNoImages(letter, kOwn).size();
    SanitizedBodies bodies(3 * one + 1024);
    for (int m = 0; m < 10; ++m) bodies.noImages("box" + std::to_string(m), letter, kOwn);
    EXPECT_LE(bodies.bytes(), 3 * one + 1024);
    EXPECT_GE(bodies.entries(), 1u);
    EXPECT_LT(bodies.entries(), 4u);

    // The most recently used stay; a safe form above the largest kept is
    // answered but not held.
    EXPECT_EQ(bodies.noImages("box9", letter, kOwn), safeHTMLNoImages(letter, kOwn));
    std::string big;
    while (big.size() <= SanitizedBodies::kLargestKept) big += "<p>" + std::string(1000, 'x') + "</p>";
    SanitizedBodies roomy;
    EXPECT_EQ(roomy.noImages("box", big, kOwn), safeHTMLNoImages(big, kOwn));
    EXPECT_EQ(roomy.entries(), 0u);
}

TEST(SanitizedBodies, ViewsAtOnceShareIt) {
    SanitizedBodies bodies(64 * 1024);
    std::vector<std::string> html, want;
    for (int i = 0; i < 6; ++i) {
        html.push_back("<p>message " + std::to_string(i) + "</p>" + std::string(8000, 'y'));
        want.push_back(safeHTMLNoImages(html.back(), kOwn));
    }
    std::vector<std::thread> views;
    std::atomic<int> wrong = 0;
    for (int t = 0; t < 4; ++t)
        views.emplace_back([&, t] {
            for (int i = 0; i < 60; ++i) {
                const int k = (i + t) % 6;
                if (bodies.noImages("ann@example.com", html[k], kOwn) != want[k]) ++wrong;
            }
        });
    for (auto& v : views) v.join();
    EXPECT_EQ(wrong, 0);
    EXPECT_LE(bodies.bytes(), 64u * 1024);
}

}  // namespace
}  // namespace quillmar::web
