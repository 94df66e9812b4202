// A sender or subject reaches the notification daemon as text, never as the
// daemon's markup.
#include "platform/webview/notification_markup.h"

#include <gtest/gtest.h>

namespace quillmar::webview {
namespace {

TEST(NotificationMarkup, SendersAndSubjectsShowAsWritten) {
    struct Case {
        const char* text;
        const char* markup;
    } cases[] = {
        {"Alice: Lunch?", "Alice: Lunch?"},
        {"<b>Urgent</b>", "&lt;b&gt;Urgent&lt;/b&gt;"},
        {"<a href=\"http://x.test\">click</a>", "&lt;a href=&quot;http://x.test&quot;&gt;click&lt;/a&gt;"},
        {"Tom & Jerry's", "Tom &amp; Jerry&apos;s"},
        {"&amp; stays text", "&amp;amp; stays text"},
        {"Grüße – ☃", "Grüße – ☃"},
    };
    for (const auto& c : cases) EXPECT_EQ(notificationBodyMarkup(c.text), c.markup) << c.text;
}

}  // namespace
}  // namespace quillmar::webview
