// The compose window and the notification services over the headless host.
#include "desktop/services.h"
#include "platform/webview/headless.h"
#include "support/support.h"

#include <gtest/gtest.h>

namespace quillmar::desktop {
namespace {

// Runs the window and notification services on a headless host that records windows, events and
// notifications for the tests to read back. SetUp attaches the host to the window service before
// any call can reach it, then shows the main window, so each test starts with exactly one window.
// Most tests call a service by name with JSON arguments, as a page would, then compare what the
// host recorded.
class Services : public ::testing::Test {
protected:
    void SetUp() override {
        windows.attach(&host);
        host.registerService(windows.service());
        host.registerService(notify.service());
        host.newWindow(mainWindowOptions())->show();
    }
    // The pointer leads into the list passed in, so it is valid only as long as that list is
    // neither destroyed nor reassigned.
    const webview::RecordedWindow* find(const std::vector<webview::RecordedWindow>& all, const std::string& name) {
        for (const auto& w : all)
            if (w.options.name == name) return &w;
        return nullptr;
    }

    // Must stay above notify, which takes the host in its constructor: members are built in the
    // order they are declared.
    webview::HeadlessApplication host{{}};
    WindowService windows;
    NotifyService notify{host};
};

// A path needs one leading slash that is not followed by a slash or backslash. Browsers read a
// backslash there as a slash, so "/\\evil.example" would lead to another host just as
// "//evil.example/x" does.
TEST(InAppPath, OnlyPathsOfThisApp) {
    struct Case {
        const char* url;
        bool ok;
    } cases[] = {{"/compose", true},
                 {"/compose?reply=4&replyall=1", true},
                 {"/", true},
                 {"//evil.example/x", false},
                 {"/\\evil.example", false},
                 {"https://evil.example", false},
                 {"compose", false},
                 {"", false},
                 {"javascript:alert(1)", false}};
    for (const auto& c : cases) EXPECT_EQ(isInAppPath(c.url), c.ok) << c.url;
}

TEST_F(Services, ComposeWindowIsReusedWhileVisibleAndRemadeAfterClosing) {
    test::LogCapture log;
    ASSERT_TRUE(host.call("WindowService", "OpenCompose", {"/compose"}));
    ASSERT_TRUE(host.call("WindowService", "OpenCompose", {"/compose?reply=7"}));
    auto all = host.windows();
    ASSERT_EQ(all.size(), 2u);
    const auto* c = find(all, "compose");
    ASSERT_NE(c, nullptr);
    // One creation together with the second call's address shows that the same window was reused
    // and only its page changed.
    EXPECT_EQ(c->created, 1);
    EXPECT_EQ(c->url, "/compose?reply=7");
    EXPECT_TRUE(c->visible);
    EXPECT_EQ(c->options.title, "Compose — Quillmar");
    EXPECT_EQ(c->options.width, 1100);
    EXPECT_EQ(c->options.height, 750);
    EXPECT_EQ(c->options.minWidth, 520);
    EXPECT_EQ(c->options.minHeight, 420);
    EXPECT_EQ(log.count("[desktop] compose window created"), 1u);

    // The compose page closes itself after sending; the main window stays.
    ASSERT_TRUE(host.call("WindowService", "CloseCurrent", nlohmann::json::array()));
    // Assigning the new list makes c invalid, so the windows are looked up again by name.
    all = host.windows();
    // A closed window stays in the record as not visible, so find() still returns it.
    EXPECT_FALSE(find(all, "compose")->visible);
    EXPECT_TRUE(find(all, "main")->visible);

    ASSERT_TRUE(host.call("WindowService", "OpenCompose", {"/compose"}));
    // The count goes up on the same record when a closed window is made again. The temporary list
    // lives until the end of this statement, long enough for the pointer into it.
    EXPECT_EQ(find(host.windows(), "compose")->created, 2);
    EXPECT_EQ(log.count("[desktop] compose window created"), 2u);
}

TEST_F(Services, CloseCurrentKeepsTheMainWindow) {
    ASSERT_TRUE(host.call("WindowService", "CloseCurrent", nlohmann::json::array()));
    EXPECT_TRUE(find(host.windows(), "main")->visible);
}

TEST_F(Services, OpenComposeRefusesPathsOutsideTheApp) {
    for (const char* url : {"//evil.example/", "/\\evil.example", "https://evil.example/"}) {
        auto r = host.call("WindowService", "OpenCompose", {url});
        EXPECT_FALSE(r) << url;
    }
    // An argument of the wrong type is refused like a bad path, and the window count shows that no
    // refused call left a window behind.
    EXPECT_FALSE(host.call("WindowService", "OpenCompose", {42}));
    EXPECT_EQ(host.windows().size(), 1u);
}

TEST_F(Services, MainWindowOptions) {
    const auto all = host.windows();
    const auto* m = find(all, "main");
    ASSERT_NE(m, nullptr);
    EXPECT_EQ(m->options.title, "Quillmar — Solo Edition");
    EXPECT_EQ(m->options.width, 1280);
    EXPECT_EQ(m->options.height, 800);
    EXPECT_EQ(m->options.minWidth, 960);
    EXPECT_EQ(m->options.minHeight, 600);
    EXPECT_EQ(m->url, "/");
}

TEST_F(Services, NotificationClicks) {
    ASSERT_TRUE(host.call("WindowService", "OpenCompose", {"/compose"}));  // compose has the focus now
    // Navigating and focusing are separate outcomes: a click without a url only brings the main
    // window forward. An error overrides even the default action, so its url is not used.
    struct Case {
        const char* name;
        webview::NotificationResponse response;
        bool navigates;
        bool focusesMain;
    } cases[] = {
        {"default action", {"DEFAULT_ACTION", {{"url", "/mailbox/a%40b/inbox/3"}}, std::nullopt}, true, true},
        {"empty action", {"", {{"url", "/mailbox/a%40b/inbox/4"}}, std::nullopt}, true, true},
        {"no url", {"DEFAULT_ACTION", nlohmann::json::object(), std::nullopt}, false, true},
        {"other action", {"reply", {{"url", "/x"}}, std::nullopt}, false, false},
        {"error", {"DEFAULT_ACTION", {{"url", "/x"}}, Error{"denied"}}, false, false},
    };
    for (const auto& c : cases) {
        // Gives the focus back to compose, since an earlier case may have moved it to main.
        // Otherwise "other action" would find main focused by the "no url" case before it.
        host.window("compose")->show();
        const auto before = host.events().size();
        test::LogCapture log;
        host.respond(c.response);
        auto events = host.events();
        // Stops the test on a wrong count, so back() below is never called on an empty list.
        ASSERT_EQ(events.size(), before + (c.navigates ? 1 : 0)) << c.name;
        if (c.navigates) {
            EXPECT_EQ(events.back().first, "quillmar:notification-click");
            // The event carries the url unchanged, with %40 still encoded.
            EXPECT_EQ(events.back().second, c.response.userData["url"]);
        }
        EXPECT_EQ(host.focusedWindow()->name(), c.focusesMain ? "main" : "compose") << c.name;
        if (c.response.error) {
            EXPECT_TRUE(log.contains("[desktop] notification response error: denied"));
        }
    }
}

TEST_F(Services, NotifyNewMailFromAPage) {
    ASSERT_TRUE(host.call("NotifyService", "NotifyNewMail", {"T", "B", "/mailbox/x/inbox/1"}));
    ASSERT_EQ(host.sentNotifications().size(), 1u);
    // The id is a fixed prefix plus the url, so it differs between messages with different urls.
    EXPECT_EQ(host.sentNotifications()[0].id, "quillmar-newmail-/mailbox/x/inbox/1");
    // The call needs all three arguments; the title alone is refused.
    EXPECT_FALSE(host.call("NotifyService", "NotifyNewMail", {"T"}));
    EXPECT_EQ(host.call("NotifyService", "RequestAuthorization", nlohmann::json::array()).value(), true);
    EXPECT_EQ(host.call("NotifyService", "CheckAuthorization", nlohmann::json::array()).value(), true);
}

}  // namespace
}  // namespace quillmar::desktop
