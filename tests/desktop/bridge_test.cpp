// The event hub's tap in the desktop program, with the headless host standing
// in for the window and the real settings store deciding about notifications.
#include "desktop/bridge.h"
#include "db/db_fixture.h"
#include "db/user_settings.h"
#include "db/users.h"
#include "platform/webview/headless.h"
#include "support/current_db.h"

#include <gtest/gtest.h>

namespace quillmar::desktop {
namespace {

// Puts a hub, the bridge and a headless host together over a fresh SQLite store. Events go in
// through hub.broadcast, and the tests read what the host recorded as window events and
// notifications.
class Bridge : public ::testing::Test {
protected:
    void SetUp() override {
        cfg.jwtSecret = "bridge-test";
        test::connectFresh({"sqlite"}, cfg, dir);
        for (const char* u : {"ann@example.test", "off@example.test"})
            ASSERT_TRUE(db::createUser(quillmar::test::currentDb(), u, "", "", false));
        // The first read creates ann's default row, which has notifications on.
        ASSERT_TRUE(db::getUserSettings(quillmar::test::currentDb(), "ann@example.test"));
        // The last false turns notifications off for this account.
        ASSERT_TRUE(db::updateUserSettingsFull(quillmar::test::currentDb(), "off@example.test", false, "", false, false,
                                               false, "newest"));
        hub.setTap(bridge);
    }
    void TearDown() override {
        // Goes through the pool only if there is one, so it also works after a setup that stopped
        // early.
        if (auto p = db::poolIfConnected()) p->close();
    }
    // Kept out of SetUp, so that a test can send events before the bridge has a host.
    void attach() { bridge->attach(&host, &notify); }

    config::Config cfg;
    test::TempDir dir;
    sse::Hub hub;
    // Declared before notify, which is built from it: members are built in this order and
    // destroyed in reverse.
    webview::HeadlessApplication host{{}};
    NotifyService notify{host};
    std::shared_ptr<SseBridge> bridge = std::make_shared<SseBridge>(storedNotificationsSetting());
};

TEST_F(Bridge, NothingReachesTheWindowBeforeTheHostIsAttached) {
    hub.broadcast("ann@example.test", "new_message", {{"id", 1}, {"subject", "early"}});
    EXPECT_TRUE(host.events().empty());
    EXPECT_TRUE(host.sentNotifications().empty());
}

TEST_F(Bridge, EveryEventBecomesANativeEvent) {
    attach();
    hub.broadcast("ann@example.test", "labels_changed", {{"action", "star"}});
    // The data need not be an object; a bare number is passed on as it is.
    hub.broadcast("ann@example.test", "sync_progress", 7);
    auto events = host.events();
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[0].first, "qm:sse:labels_changed");
    EXPECT_EQ(nlohmann::json::parse(events[0].second),
              (nlohmann::json{{"email", "ann@example.test"}, {"data", {{"action", "star"}}}}));
    // Compared as text. nlohmann::json keeps its keys sorted, so data comes before email.
    EXPECT_EQ(events[1].second, R"({"data":7,"email":"ann@example.test"})");
    EXPECT_TRUE(host.sentNotifications().empty());
}

TEST_F(Bridge, NewMessageNotifiesOnlyForUnreadMailThatIsNotSpam) {
    attach();
    // One broadcast and what should follow. Title, body and url are checked only where a
    // notification is expected.
    struct Case {
        const char* name;
        std::string email;
        nlohmann::json data;
        bool notifies;
        // The url carries the address with @ written as %40 and the message id as a whole number:
        // 9.9 becomes 9, the text "17" becomes 17, and "4x" becomes 0. A missing isRead or isSpam
        // counts as false, so such a message still notifies.
        std::string title, body, url;
    } cases[] = {
        {"unread",
         "ann@example.test",
         {{"id", 42}, {"from", "x@example.test"}, {"fromName", "Xavier"}, {"subject", "Hi"}, {"isRead", false}},
         true,
         "Xavier",
         "Hi",
         "/mailbox/ann%40example.test/inbox/42"},
        {"no names, no subject, id as text",
         "ann@example.test",
         {{"id", "17"}},
         true,
         "New message",
         "(no subject)",
         "/mailbox/ann%40example.test/inbox/17"},
        {"address only, float id",
         "ann@example.test",
         {{"id", 9.9}, {"from", "x@example.test"}},
         true,
         "x@example.test",
         "(no subject)",
         "/mailbox/ann%40example.test/inbox/9"},
        {"unparsable id",
         "ann@example.test",
         {{"id", "4x"}, {"subject", "s"}},
         true,
         "New message",
         "s",
         "/mailbox/ann%40example.test/inbox/0"},
        {"read", "ann@example.test", {{"id", 1}, {"isRead", true}}, false, "", "", ""},
        {"spam", "ann@example.test", {{"id", 2}, {"isSpam", true}}, false, "", "", ""},
        {"notifications off", "off@example.test", {{"id", 3}}, false, "", "", ""},
        {"not an object", "ann@example.test", nlohmann::json::array({1}), false, "", "", ""},
    };
    for (const auto& c : cases) {
        // The host keeps what earlier cases sent, so each case is judged by the growth of the
        // lists.
        const auto before = host.sentNotifications().size();
        const auto eventsBefore = host.events().size();
        hub.broadcast(c.email, "new_message", c.data);
        auto sent = host.sentNotifications();
        // The page hears of the message either way.
        ASSERT_EQ(host.events().size(), eventsBefore + 1) << c.name;
        EXPECT_EQ(host.events().back().first, "qm:sse:new_message") << c.name;
        // Stops the test on a wrong count, because sent.back() below must be the notification of
        // this case.
        ASSERT_EQ(sent.size(), before + (c.notifies ? 1 : 0)) << c.name;
        if (!c.notifies) continue;
        const auto& n = sent.back();
        EXPECT_EQ(n.title, c.title) << c.name;
        EXPECT_EQ(n.body, c.body) << c.name;
        // The id contains the url, so two messages get two ids, while the shared threadId lets
        // them be grouped.
        EXPECT_EQ(n.id, "quillmar-newmail-" + c.url) << c.name;
        EXPECT_EQ(n.threadId, "quillmar-newmail") << c.name;
        EXPECT_EQ(n.data, (nlohmann::json{{"url", c.url}})) << c.name;
    }
}

TEST_F(Bridge, NewMailIsLoggedAndASettingsFailureCountsAsOn) {
    // A bridge of its own, whose settings lookup always fails. The message must be treated as if
    // notifications were on.
    SseBridge failing([](const std::string&) -> Result<bool> { return fail("db down"); });
    // Without a notification service nothing can be shown, so the log has to tell how far the
    // event got.
    failing.attach(&host, nullptr);
    test::LogCapture log;
    // Calls the bridge directly, past the hub, whose tap is the fixture's bridge.
    failing.event("ann@example.test", "new_message", {{"id", 5}, {"fromName", "Zed \"Z\""}, {"subject", "Yo"}});
    // The quotes inside the sender's name are escaped in the log line, so the end of the name
    // stays clear.
    EXPECT_TRUE(
        log.contains(R"([desktop] notify: new mail for ann@example.test from "Zed \"Z\"" subject "Yo" → toast)"));
    EXPECT_TRUE(log.contains("[desktop] notify: no NotifyService available"));
}

}  // namespace
}  // namespace quillmar::desktop
