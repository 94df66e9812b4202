// The one form of the new_message event, and the sinks the engine publishes through.
#include "sync/events.h"

#include <gtest/gtest.h>

#include <chrono>
#include <vector>

namespace quillmar::sync {
namespace {

using nlohmann::json;
using namespace std::chrono;

// Builds the one message the payload tests share. It sets no email, because the payload takes that
// from its second argument, and it leaves isRead, isSpam and isArchived at their defaults, which
// the expected payload shows as false.
models::MessageListItem row() {
    models::MessageListItem r;
    r.id = 42;
    r.subject = "Fresh <b>news</b>";
    r.fromAddress = "zoe@fresh.example";
    r.fromName = "Zoë";
    // The arrival time and the Date header fall on different days, 5 and 4 March, so the expected
    // text shows which of the two was used.
    r.internalDate = sys_days{year{2024} / 3 / 5} + hours{7} + minutes{8} + seconds{9};
    r.date = sys_days{year{2024} / 3 / 4};
    r.isStarred = true;
    r.hasAttachments = true;
    r.spamScore = 45;
    models::Label inbox;
    inbox.id = 3;
    inbox.name = "Inbox";
    inbox.slug = "inbox";
    inbox.color = "#03a9f4";
    r.labels = {inbox};
    return r;
}

TEST(NewMessageEvent, PayloadHasTheFieldsThePagesAndTheNotificationRead) {
    json want = {{"id", 42},
                 {"subject", "Fresh <b>news</b>"},
                 {"from", "zoe@fresh.example"},
                 {"fromName", "Zoë"},
                 {"email", "ann@example.com"},
                 {"internalDate", "2024-03-05T07:08:09Z"},
                 {"isRead", false},
                 {"isStarred", true},
                 {"isSpam", false},
                 {"isArchived", false},
                 {"hasAttachments", true},
                 {"labels", json::array({{{"id", 3}, {"name", "Inbox"}, {"slug", "inbox"}, {"color", "#03a9f4"}}})},
                 {"spamScore", 45}};
    // Compares the whole object, so a missing, extra or renamed key fails here as well as a wrong
    // value.
    EXPECT_EQ(newMessagePayload(row(), "ann@example.com"), want);

    // Without an arrival time the Date header stands in; without either the text is empty.
    auto dated = row();
    // The fields are cleared step by step on one copy: first the arrival time, so the text falls
    // back to 4 March at midnight, then the Date header too, which leaves an empty string and not
    // null.
    dated.internalDate.reset();
    EXPECT_EQ(newMessagePayload(dated, "a")["internalDate"], "2024-03-04T00:00:00Z");
    dated.date.reset();
    dated.spamScore.reset();
    dated.labels.clear();
    auto bare = newMessagePayload(dated, "a");
    EXPECT_EQ(bare["internalDate"], "");
    EXPECT_TRUE(bare["spamScore"].is_null());
    EXPECT_EQ(bare["labels"], json::array());
}

TEST(NewMessageEvent, TheRowComesBackFromItsPayload) {
    // The round trip passes the email separately, so back->email is checked against that argument
    // and not against row(), which has none.
    auto back = newMessageRow(newMessagePayload(row(), "ann@example.com"));
    ASSERT_TRUE(back);
    const auto want = row();
    EXPECT_EQ(back->id, want.id);
    EXPECT_EQ(back->email, "ann@example.com");
    EXPECT_EQ(back->subject, want.subject);
    EXPECT_EQ(back->fromAddress, want.fromAddress);
    EXPECT_EQ(back->fromName, want.fromName);
    EXPECT_EQ(back->internalDate, want.internalDate);
    EXPECT_EQ(back->isRead, want.isRead);
    EXPECT_EQ(back->isStarred, want.isStarred);
    EXPECT_EQ(back->hasAttachments, want.hasAttachments);
    EXPECT_EQ(back->spamScore, want.spamScore);
    ASSERT_EQ(back->labels.size(), 1u);
    EXPECT_EQ(back->labels[0].slug, "inbox");
    EXPECT_EQ(back->labels[0].color, "#03a9f4");

    // A row needs a numeric id: null, an array, an object without id and an id given as the text
    // "7" each yield no row.
    for (const json& notOne : {json(nullptr), json::array(), json{{"subject", "no id"}}, json{{"id", "7"}}})
        EXPECT_FALSE(newMessageRow(notOne)) << notOne;
    // Fields of the wrong kind read as absent.
    auto odd = newMessageRow(json{{"id", 7}, {"isRead", "yes"}, {"labels", json{{"x", 1}}}, {"spamScore", "high"}});
    ASSERT_TRUE(odd);
    EXPECT_FALSE(odd->isRead);
    EXPECT_TRUE(odd->labels.empty());
    EXPECT_FALSE(odd->spamScore);
}

TEST(EventSinks, AWeakSinkPublishesWhileItsTargetLivesAndNothingAfter) {
    std::vector<std::string> seen;
    // The callback holds seen by reference, so seen is declared first and outlives the sink.
    EventSinkRef target = sinkOf(
        [&](const std::string& email, const std::string& type, const json&) { seen.push_back(email + " " + type); });
    auto weak = weakSink(target);
    weak->publish("ann", "labels_changed", json::object());
    // Drops the test's own reference to the target. The weak sink can still be called afterwards,
    // but "sync_progress" must not reach seen.
    target.reset();
    weak->publish("ann", "sync_progress", json::object());
    EXPECT_EQ(seen, std::vector<std::string>{"ann labels_changed"});

    sinkOf({})->publish("ann", "x", 1);  // an empty function publishes nothing
}

}  // namespace
}  // namespace quillmar::sync
